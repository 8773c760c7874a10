// The QUIC driver over a simulated network, on simulated time: what takes seconds of timers on
// real sockets (loss recovery, idle time-outs, a bottleneck's queue) runs here in milliseconds and
// the same way on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "transport/quic/QuicDetail.h"
#include "transport/quic/testing/SimQuicPair.h"

namespace Quorvane::Transport {
namespace {

using Testing::LinkConditions;
using Testing::SimQuicPair;

void Link(SimQuicPair& pair, LinkConditions both) {
  pair.network.SetLink("10.0.0.1", "10.0.0.2", both);
  pair.network.SetLink("10.0.0.2", "10.0.0.1", both);
}

bool Established(SimQuicPair& pair) {
  return pair.RunUntil([&] { return pair.client->IsEstablished() && pair.host->IsEstablished(); },
                       5000);
}

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  return data;
}

// Sends data on channel 0 and reads it at the host; false when it did not arrive whole in time.
bool Transfer(SimQuicPair& pair, const std::vector<uint8_t>& data, uint64_t limitMs) {
  if (pair.client->SendStream(0).Write(data.data(), data.size(), false) !=
      static_cast<int64_t>(data.size()))
    return false;
  std::vector<uint8_t> got;
  const bool whole = pair.RunUntil(
      [&] {
        pair.host->RecvStream(0).Read(got);
        return got.size() >= data.size();
      },
      limitMs);
  return whole && got == data;
}

// Lost and reordered packets both ways, the handshake's included: the loss timers resend until
// every byte is there, in order.
TEST(QuicSim, LossyReorderingPathDeliversEveryByteInOrder) {
  const struct {
    const char* name;
    LinkConditions link;
  } cases[] = {
      {"5% loss, 20 ms", {20, 0, 0.05, 0, 0, false}},
      {"jitter reorders", {10, 15, 0.01, 0, 0, false}},
      {"20% loss", {5, 0, 0.2, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimQuicPair pair(3);
    Link(pair, c.link);
    ASSERT_TRUE(Established(pair));
    EXPECT_TRUE(Transfer(pair, Pattern(1 << 20), 120000));
    EXPECT_GT(pair.network.Figures().lost, 0u);
  }
}

// Lost bytes are what the sender declared lost: lost datagrams by their length, lost stream
// packets as full packets (ngtcp2 0.12 names lost packets, not their sizes). They read 0 on every
// path before, lossy ones included.
TEST(QuicSim, LostBytesCountWhatTheSenderDeclaredLost) {
  constexpr size_t kDatagram = 700;
  const struct {
    const char* name;
    double loss;
    bool datagrams;
  } cases[] = {
      {"clean path, stream", 0, false},
      {"10% loss, stream", 0.1, false},
      {"10% loss, datagrams", 0.1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimQuicPair pair(11);
    Link(pair, {.delayMs = 10, .loss = c.loss});
    ASSERT_TRUE(Established(pair));
    if (c.datagrams) {
      const std::vector<uint8_t> d = Pattern(kDatagram);
      for (int i = 0; i < 400; ++i) {
        ASSERT_GT(pair.client->SendDatagram(d.data(), d.size()), 0);
        pair.RunUntil([] { return false; }, 5);
      }
      pair.RunUntil([] { return false; }, 2000);
    } else {
      ASSERT_TRUE(Transfer(pair, Pattern(1 << 20), 60000));
    }
    const uint64_t lost = pair.client->PathStats().lostBytes;
    if (c.loss == 0) {
      EXPECT_EQ(lost, 0u);
      continue;
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(lost % (c.datagrams ? kDatagram : QuicDetail::kUdpPayload), 0u) << lost;
  }
}

// What a send stream still holds for the peer follows its acknowledgements byte for byte: it
// reaches 0 once the peer has everything, whether the last 64 KiB block is full or not, on a
// clean path and a lossy one, and bytes written after a wholly acknowledged, partly filled block
// still arrive whole. (It went down a whole block at a time, so a written message that left a
// block part-filled read as unacknowledged for good.)
TEST(QuicSim, SendStreamHoldsWhatThePeerHasNotAcknowledged) {
  const struct {
    const char* name;
    double loss;
    std::vector<size_t> writes;
  } cases[] = {
      {"one small write", 0, {100}},
      {"a full block and a part", 0, {70000}},
      {"exactly one block", 0, {65536}},
      {"part, then more after it was acknowledged", 0, {100, 70000}},
      {"10% loss, blocks and parts", 0.1, {100, 200000, 31}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimQuicPair pair(9);
    Link(pair, {.delayMs = 10, .loss = c.loss});
    ASSERT_TRUE(Established(pair));
    QuicStream& stream = pair.client->SendStream(0);
    const std::vector<uint8_t> all = Pattern(1 << 20);
    size_t sent = 0;
    std::vector<uint8_t> got;
    for (size_t size : c.writes) {
      ASSERT_EQ(stream.Write(all.data() + sent, size, false), static_cast<int64_t>(size));
      EXPECT_EQ(stream.Buffered(), size) << "nothing acknowledged yet";
      sent += size;
      EXPECT_TRUE(pair.RunUntil(
          [&] {
            pair.host->RecvStream(0).Read(got);
            return got.size() >= sent && stream.Buffered() == 0;
          },
          30000))
          << "still held " << stream.Buffered();
    }
    EXPECT_EQ(got, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<ptrdiff_t>(sent)));
  }
}

// A send stream reuses the blocks its acknowledged bytes free: a transfer written piece by piece,
// each piece acknowledged before the next, takes a piece's worth of blocks from the allocator
// rather than one per 64 KiB written, and every byte still arrives in order, on a lossy path too.
TEST(QuicSim, SendStreamReusesAcknowledgedBlocks) {
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    SimQuicPair pair(13);
    Link(pair, {.delayMs = 5, .loss = loss});
    ASSERT_TRUE(Established(pair));
    QuicStream& stream = pair.client->SendStream(0);
    constexpr size_t kPiece = 256 * 1024, kPieces = 24;
    const std::vector<uint8_t> all = Pattern(kPiece * kPieces);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < kPieces; ++i) {
      ASSERT_EQ(stream.Write(all.data() + i * kPiece, kPiece, false), static_cast<int64_t>(kPiece));
      ASSERT_TRUE(pair.RunUntil(
          [&] {
            pair.host->RecvStream(0).Read(got);
            return stream.Buffered() == 0;
          },
          30000));
    }
    pair.RunUntil(
        [&] {
          pair.host->RecvStream(0).Read(got);
          return got.size() >= all.size();
        },
        5000);
    EXPECT_EQ(got, all);
    // A piece spans five blocks when it starts inside one; the spares carry the rest.
    EXPECT_LE(stream.BlocksAllocated(), 2 * kPiece / 65536 + 2)
        << "of " << kPiece * kPieces / 65536 << " written";
  }
}

// Pieces handed over to a send stream (WriteOwned) are sent from the caller's own buffer: a large
// one takes no block, and handed-over pieces between copied writes keep the stream's bytes in
// order, on a lossy path too. The blocks the copied writes cut short before each piece are still
// acknowledged and reused, so round after round takes no more blocks than the first.
TEST(QuicSim, HandedOverPiecesGoOutUncopiedAndInOrder) {
  const struct {
    size_t size;
    bool handed;
  } round[] = {{100, false}, {20000, true},  {300, false}, {70000, true},
               {5000, true}, {65536, false}, {16384, true}};
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    SimQuicPair pair(17);
    Link(pair, {.delayMs = 5, .loss = loss});
    ASSERT_TRUE(Established(pair));
    QuicStream& stream = pair.client->SendStream(0);
    const std::vector<uint8_t> all = Pattern(4 << 20);
    size_t sent = 0;
    auto write = [&](size_t size, bool handed) {
      const auto* from = all.data() + sent;
      sent += size;
      return handed ? stream.WriteOwned(std::vector<uint8_t>(from, from + size), false)
                    : stream.Write(from, size, false);
    };
    ASSERT_EQ(write(1 << 20, true), 1 << 20);
    EXPECT_EQ(stream.BlocksAllocated(), 0u) << "a large piece is sent from its own buffer";
    std::vector<uint8_t> got;
    for (int r = 0; r < 12; ++r) {
      for (const auto& w : round)
        ASSERT_EQ(write(w.size, w.handed), static_cast<int64_t>(w.size));
      ASSERT_TRUE(pair.RunUntil(
          [&] {
            pair.host->RecvStream(0).Read(got);
            return got.size() >= sent && stream.Buffered() == 0;
          },
          30000))
          << "round " << r << " still held " << stream.Buffered();
    }
    EXPECT_EQ(got, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<ptrdiff_t>(sent)));
    // A round copies into four blocks (the 5000-byte piece is small enough to be copied), and
    // all four come back as spares once acknowledged.
    EXPECT_LE(stream.BlocksAllocated(), 4u);
  }
}

// A loop stays awake for a message's answer from a near peer (see AwakeUs), and only then:
// not with nothing in flight, not once the answer is late, not for a bulk transfer's flight, not
// for a far peer.
TEST(QuicSim, AwakeOnlyWhileAMessagesAnswerFromANearPeerIsDue) {
  auto sendNow = [](SimQuicPair& pair, size_t size) {
    const std::vector<uint8_t> data = Pattern(size);
    pair.client->SendStream(0).Write(data.data(), data.size(), false);
    (void)pair.client->Flush(pair.NowMs());
  };
  auto settle = [](SimQuicPair& pair) { pair.RunUntil([] { return false; }, 200); };
  {
    SimQuicPair near(3);
    ASSERT_TRUE(Established(near));
    settle(near);
    EXPECT_EQ(near.client->AwakeUs(), 0u) << "nothing in flight";
    sendNow(near, 64);
    EXPECT_GT(near.client->AwakeUs(), 0u) << "a message's answer is due";
    EXPECT_LE(near.client->AwakeUs(), QuicConnection::kAwakeUs);
    near.clock.AdvanceNs((QuicConnection::kAwakeUs + 1) * 1000);
    EXPECT_EQ(near.client->AwakeUs(), 0u) << "the answer is late";
    settle(near);
    EXPECT_EQ(near.client->AwakeUs(), 0u) << "answered";
    sendNow(near, 1 << 20);
    EXPECT_EQ(near.client->AwakeUs(), 0u) << "a bulk transfer's flight";
  }
  SimQuicPair far(4);
  Link(far, {.delayMs = 5});
  ASSERT_TRUE(Established(far));
  settle(far);
  sendNow(far, 64);
  EXPECT_EQ(far.client->AwakeUs(), 0u) << "the answer takes longer than a wake-up";
}

// Awake only where the peer's answer comes: a loop sleeps between a near peer's pictures (one
// each 16 ms) that it only acknowledges, even with the library's PINGs among its
// acknowledgements in flight, and after kAwakeMissesMax receipts it sends for them that nothing
// answers; an exchange whose every message the peer answers at once stays awake for each.
TEST(QuicSim, AwakeOnlyForSendsThePeerAnswers) {
  const struct {
    const char* name;
    bool receipts;                         // the client sends a small message for each picture
    bool exchange;                         // the host answers each of the client's messages
    uint64_t awakeSendsMax, awakeSendsMin; // of 30 sends, how many may and must leave it awake
  } cases[] = {
      {"pictures acknowledged", false, false, 0, 0},
      {"pictures with receipts", true, false, QuicConnection::kAwakeMissesMax,
       QuicConnection::kAwakeMissesMax},
      {"an exchange", true, true, 30, 30},
  };
  const std::vector<uint8_t> picture = Pattern(40000);
  const std::vector<uint8_t> message = Pattern(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimQuicPair pair(5);
    ASSERT_TRUE(Established(pair));
    std::vector<uint8_t> pictures, answers, asked;
    uint64_t awakeBetween = 0, awakeSends = 0;
    auto runFor = [&](uint64_t ms, const std::function<bool()>& done) {
      return pair.RunUntil(
          [&] {
            pair.client->RecvStream(1).Read(pictures);
            awakeBetween = std::max(awakeBetween, pair.client->AwakeUs());
            return done();
          },
          ms);
    };
    for (size_t i = 1; i <= 30; ++i) {
      if (!c.exchange) {
        pair.host->SendStream(1).Write(picture.data(), picture.size(), false);
        ASSERT_TRUE(runFor(16, [&] { return pictures.size() == i * picture.size(); }));
      }
      if (c.receipts) {
        pair.client->SendStream(0).Write(message.data(), message.size(), false);
        (void)pair.client->Flush(pair.NowMs());
        awakeSends += pair.client->AwakeUs() > 0 ? 1 : 0;
      }
      if (c.exchange) {
        ASSERT_TRUE(pair.RunUntil([&] { return pair.host->RecvStream(0).Read(asked) > 0; }, 1));
        pair.host->SendStream(0).Write(message.data(), message.size(), false);
        ASSERT_TRUE(pair.RunUntil([&] { return pair.client->RecvStream(0).Read(answers) > 0; }, 1));
      }
      runFor(8, [] { return false; }); // until the next picture
    }
    if (!c.receipts) {
      EXPECT_EQ(awakeBetween, 0u) << "awake after an acknowledgement";
    }
    EXPECT_GE(awakeSends, c.awakeSendsMin);
    EXPECT_LE(awakeSends, c.awakeSendsMax);
  }
}

// A path that goes dead ends both ends by the idle time-out, ten seconds of simulated time.
TEST(QuicSim, DeadPathEndsBothEndsAtTheIdleTimeOut) {
  SimQuicPair pair;
  Link(pair, {10, 0, 0, 0, 0, false});
  ASSERT_TRUE(Established(pair));
  const uint64_t cutAt = pair.NowMs();
  Link(pair, {10, 0, 0, 0, 0, true});
  EXPECT_FALSE(pair.RunUntil([&] { return pair.client->IsClosed(); }, 9000));
  ASSERT_TRUE(
      pair.RunUntil([&] { return pair.client->IsClosed() && pair.host->IsClosed(); }, 5000));
  EXPECT_GE(pair.NowMs() - cutAt, 9500u);
}

// Paced, the sender lets at most one send quantum leave at one instant and waits for the pacing
// time before the next; unpaced, whole batches of the window go out back to back.
TEST(QuicSim, PacedBurstsStayWithinTheSendQuantum) {
  uint64_t bursts[2] = {};
  for (int paced = 0; paced < 2; ++paced) {
    QuicSettings settings;
    settings.pacing = paced == 1;
    SimQuicPair pair(5, settings);
    Link(pair, {20, 0, 0, 0, 0, false});
    ASSERT_TRUE(Established(pair));
    ASSERT_TRUE(Transfer(pair, Pattern(4 << 20), 60000));
    bursts[paced] = pair.network.Figures().largestBurst;
  }
  EXPECT_LE(bursts[1], 64u) << "paced";
  EXPECT_GT(bursts[0], bursts[1]) << "unpaced " << bursts[0];
}

// At a 50 Mbit/s bottleneck a millisecond of sending is five packets: a paced burst must stay a
// fraction of a 20-packet queue. The library's own quantum (up to 64 KiB, 54 packets) overran it
// on every burst, and the paced sender lost more, and moved less, than the unpaced one.
TEST(QuicSim, PacedBurstsFitASmallBottleneckQueue) {
  QuicSettings settings;
  settings.pacing = true;
  SimQuicPair pair(5, settings);
  Link(pair, {.delayMs = 10, .rateBps = 50000000, .queuePackets = 20});
  ASSERT_TRUE(Established(pair));
  const uint64_t afterHandshake = pair.network.Figures().largestBurst;
  ASSERT_TRUE(Transfer(pair, Pattern(2 << 20), 60000));
  const uint64_t burst = pair.network.Figures().largestBurst;
  EXPECT_LE(burst, std::max<uint64_t>(afterHandshake, 10u)) << "no burst beyond the first flight";
  EXPECT_LT(burst, 20u);
}

// The I/O loop wakes for arrivals and otherwise at its timer, whose steps are whole
// milliseconds. When the peer's packets come in bunches (a relay forwards what it read in one go,
// or a clean path returns a whole flight's ACKs at once), the paced sender is woken mostly by its
// timer, so a pump must carry what the pacing rate earned since the last one. Capped at one
// 64-packet batch, a paced sender moved at most 64 packets a millisecond (77 MB/s) whatever the
// window allowed, and fell far behind an unpaced one on a clean fast path.
TEST(QuicSim, PacedSenderKeepsUpOnAFastPathWithBunchedArrivals) {
  double mbps[2] = {};
  for (int paced = 0; paced < 2; ++paced) {
    QuicSettings settings;
    settings.pacing = paced == 1;
    SimQuicPair pair(7, settings);
    Link(pair, {.delayMs = 1});
    ASSERT_TRUE(Established(pair));
    const uint64_t start = pair.clock.NowNs();
    ASSERT_TRUE(Transfer(pair, Pattern(8 << 20), 60000));
    mbps[paced] = (8 << 20) * 1e3 / static_cast<double>(pair.clock.NowNs() - start);
  }
  EXPECT_GT(mbps[1], 0.5 * mbps[0])
      << "simulated MB/s, unpaced " << mbps[0] << ", paced " << mbps[1];
}

// A thread that waits for a processor wakes late, on a busy machine often by milliseconds. The
// paced sender must make up that time, or it runs below its pacing rate: each late pump gave up
// all but a millisecond of it, and BBR, seeing less delivered, lowered the rate further. Also
// told to the microsecond, the next quantum is due within the millisecond.
TEST(QuicSim, PacedSenderMakesUpForALateLoop) {
  double mbps[2] = {};
  for (int paced = 0; paced < 2; ++paced) {
    QuicSettings settings;
    settings.pacing = paced == 1;
    SimQuicPair pair(7, settings);
    Link(pair, {.delayMs = 1});
    ASSERT_TRUE(Established(pair));
    pair.wakeLateNs = 2000000;
    const uint64_t start = pair.clock.NowNs();
    ASSERT_TRUE(Transfer(pair, Pattern(16 << 20), 60000));
    mbps[paced] = (16 << 20) * 1e3 / static_cast<double>(pair.clock.NowNs() - start);
    if (paced == 1) {
      EXPECT_EQ(pair.client->Figures().pacingForfeitNs, 0u);
    }
  }
  EXPECT_GT(mbps[1], 0.9 * mbps[0])
      << "simulated MB/s, unpaced " << mbps[0] << ", paced " << mbps[1];
}

// The library keeps its last pacing time after the last send, so an idle connection's expiry
// stays in the past. The I/O loops wait to the microsecond: read as zero, that expiry would spin
// them for as long as the connection is idle.
TEST(QuicSim, AnIdlePacedConnectionNeverAsksForAZeroWait) {
  QuicSettings settings;
  settings.pacing = true;
  SimQuicPair pair(7, settings);
  Link(pair, {.delayMs = 1});
  ASSERT_TRUE(Established(pair));
  ASSERT_TRUE(Transfer(pair, Pattern(1 << 20), 60000));
  pair.RunUntil([] { return false; }, 200);
  for (int pass = 0; pass < 20; ++pass) {
    for (QuicConnection* c : {pair.client.get(), pair.host.get()}) {
      if (c->TimeoutMs() == 0)
        c->OnTimeout();
      ASSERT_TRUE(c->Flush(pair.NowMs()).IsOk());
      EXPECT_GT(c->TimeoutUs(), 0u);
    }
    pair.RunUntil([] { return false; }, 1);
  }
}

// The acknowledgement of a lone packet (a sound-only stream's every other datagram) waits for
// the library's delay, an eighth of the RTT; on a near path that runs out while the loop still
// handles what it read. An expiry that came due after the pump that found nothing to send reads
// as 0, for the next pass at once, and that pass sends the acknowledgement: read as the
// millisecond kept for an expiry the pump had nothing for, it held each of them back a
// millisecond and woke the loop for it.
TEST(QuicSim, AnExpiryDueSinceThePumpIsForTheNextPass) {
  for (const uint64_t delayMs : {0u, 10u}) {
    SCOPED_TRACE(delayMs);
    SimQuicPair pair(7);
    Link(pair, {.delayMs = delayMs});
    ASSERT_TRUE(Established(pair));
    pair.RunUntil([] { return false; }, 200);
    const std::vector<uint8_t> sound = Pattern(200);
    int delayed = 0;
    for (int i = 0; i < 6; ++i) {
      ASSERT_GE(pair.host->SendDatagram(sound.data(), sound.size()), 0);
      // Until the client has read it, then its pass: timers, pump.
      ASSERT_TRUE(pair.RunUntil(
          [&] { return pair.client->ReceiveDatagrams([](const uint8_t*, size_t) {}) > 0; }, 100));
      uint64_t sent = pair.client->Figures().packets;
      if (pair.client->TimeoutMs() == 0)
        pair.client->OnTimeout();
      ASSERT_TRUE(pair.client->Flush(pair.NowMs()).IsOk());
      if (pair.client->Figures().packets == sent) {
        ++delayed;
        const uint64_t delayUs = pair.client->TimeoutUs();
        ASSERT_GT(delayUs, 0u);
        pair.clock.AdvanceNs((delayUs + 1) * 1000); // the rest of the pass
        EXPECT_EQ(pair.client->TimeoutUs(), 0u) << "datagram " << i;
        pair.client->OnTimeout();
        ASSERT_TRUE(pair.client->Flush(pair.NowMs()).IsOk());
        EXPECT_GT(pair.client->Figures().packets, sent) << "datagram " << i;
      }
      pair.RunUntil([] { return false; }, 20);
    }
    EXPECT_GE(delayed, 2);
  }
}

} // namespace
} // namespace Quorvane::Transport
