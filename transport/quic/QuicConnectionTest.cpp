/*
 * Exercises QUIC connections end to end, mostly through a client and host joined in one process
 * over loopback sockets. A typical test builds a pair, starts both ends, then calls PumpUntil with
 * a condition; the connections make progress during those calls, so conditions often read streams,
 * datagrams or path events themselves. Counters and captured packets on the pair, such as
 * seenByHost and relayForwarded, let a test check what crossed the wire as well as what the API
 * reports. The tests cover handshake, channels, datagrams, close, relay, restart and path
 * migration.
 */
#include "transport/quic/QuicConnection.h"

#include <gtest/gtest.h>

#include <cstring>

#include "transport/base/Clock.h"
#include "transport/quic/testing/QuicTestPeer.h"

namespace Quorvane::Transport {
namespace {

using Testing::LoopbackPair;
using Testing::PairOptions;

// A pair whose client accepts exactly the host's leaf certificate.
std::unique_ptr<LoopbackPair> MakePair(PairOptions options = {}) {
  auto pair = std::make_unique<LoopbackPair>(std::move(options));
  return pair;
}

// Replaces whatever verifier the caller put in the options, so a test that needs its own hook has
// to call MakePair and start the ends itself. The remaining options, such as viaRelay, pass
// through unchanged.
std::unique_ptr<LoopbackPair> EstablishedPair(PairOptions options = {}) {
  // The options need a verifier before the pair exists, but the host's certificate can be read
  // only once it does. An empty shared hook goes in first and is filled through the same pointer
  // before either end starts.
  auto holder = std::make_shared<QuicVerifyHook>();
  options.verifier = holder;
  auto pair = MakePair(std::move(options));
  *holder = *Testing::AcceptLeaf(pair->hostCertDer);
  EXPECT_TRUE(pair->host->Start().IsOk());
  EXPECT_TRUE(pair->client->Start().IsOk());
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one. A failed handshake is therefore recorded, and the caller still gets
  // the pair.
  EXPECT_TRUE(pair->PumpUntil(
      [&] { return pair->client->IsEstablished() && pair->host->IsEstablished(); }));
  return pair;
}

// The iterator pair selects the vector's range constructor, so the result holds the characters
// alone, without a terminating zero.
std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(QuicHandshake, VerifyHookAcceptsAndBothEndsAgreeOnProtocolAndExporter) {
  auto pair = EstablishedPair();
  EXPECT_TRUE(pair->client->IsPeerVerified());
  EXPECT_EQ(pair->client->VerifyError(), ErrorCode::ok);
  EXPECT_TRUE(pair->host->IsPeerVerified());
  EXPECT_EQ(pair->client->NegotiatedAlpn(), "quorvane-stream/1");
  EXPECT_EQ(pair->host->NegotiatedAlpn(), "quorvane-stream/1");
  auto a = pair->client->ExportKeyingMaterial();
  auto b = pair->host->ExportKeyingMaterial();
  // Both results must be good before they are dereferenced below, so a failure here ends the test.
  ASSERT_TRUE(a.Ok());
  ASSERT_TRUE(b.Ok());
  EXPECT_EQ(a->size(), 32u);
  // Neither end sends this value to the other. Equality shows that both derived it from the same
  // TLS session.
  EXPECT_EQ(*a, *b);
}

TEST(QuicHandshake, RefusedCertificateFailsTheHandshakeAndRecordsTheCode) {
  struct Case {
    const char* name;
    // A null hook is a case of its own: with nobody to judge the certificate, the client refuses
    // it with cert_untrusted instead of letting it through.
    std::shared_ptr<QuicVerifyHook> hook;
    ErrorCode expected;
  };
  Case cases[] = {
      {"hook refuses", std::make_shared<QuicVerifyHook>([](const PeerCertChain&) {
         return ErrorCode::cert_cn_mismatch;
       }),
       ErrorCode::cert_cn_mismatch},
      {"no verifier", nullptr, ErrorCode::cert_untrusted},
  };
  for (const Case& c : cases) {
    // Both rows run the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    PairOptions options;
    options.verifier = c.hook;
    auto pair = MakePair(std::move(options));
    ASSERT_TRUE(pair->host->Start().IsOk());
    ASSERT_TRUE(pair->client->Start().IsOk());
    EXPECT_TRUE(pair->PumpUntil([&] { return pair->client->IsClosed(); }));
    EXPECT_FALSE(pair->client->IsEstablished());
    EXPECT_FALSE(pair->client->IsPeerVerified());
    EXPECT_EQ(pair->client->VerifyError(), c.expected);
    // The host learns of the refusal from the client's close, not from its idle time-out.
    EXPECT_TRUE(pair->PumpUntil([&] { return pair->host->IsClosed(); }, 3000));
  }
}

// QUIC numbers bidirectional streams in steps of four, with the low bit set for those the server
// opens. Channel 3 is thus 3 * 4 = 12 when the client sends and 13 when the host sends. Each end
// sends on streams it opens and receives on the other's, so the client's receive stream carries
// the host's send id. Channel 200 is out of range and shares the stream of channel 0.
TEST(QuicChannels, ChannelToStreamRule) {
  auto pair = MakePair();
  EXPECT_EQ(&pair->client->SendStream(0), &pair->client->SendStream(200));
  EXPECT_EQ(pair->client->SendStream(3).StreamId(), 12);
  EXPECT_EQ(pair->host->SendStream(3).StreamId(), 13);
  EXPECT_EQ(pair->client->RecvStream(3).StreamId(), 13);
  EXPECT_EQ(pair->host->RecvStream(3).StreamId(), 12);
  EXPECT_EQ(pair->client->SendStream(0).StreamId(), 0);
  EXPECT_EQ(pair->client->RecvStream(0).StreamId(), 1);
  // Not started: nothing to write to.
  uint8_t b = 1;
  EXPECT_EQ(pair->client->SendStream(2).Write(&b, 1, false), -1);
}

TEST(QuicChannels, AllEightChannelsCarryFramesInOrderBothWays) {
  auto pair = EstablishedPair();
  constexpr int kFrames = 40;
  // Writes interleaved across channels; each channel must come out in its own order.
  for (int i = 0; i < kFrames; ++i) {
    // A full round over the channels happens before the next frame number, so neighbouring writes
    // belong to different streams. Nothing is pumped meanwhile, so each write must be accepted
    // whole into the send buffer.
    for (uint8_t c = 0; c < 8; ++c) {
      auto msg = Bytes("c" + std::to_string(c) + "f" + std::to_string(i) + ";");
      ASSERT_EQ(pair->client->SendStream(c).Write(msg.data(), msg.size(), false),
                static_cast<int64_t>(msg.size()));
      auto back = Bytes("h" + std::to_string(c) + "f" + std::to_string(i) + ";");
      ASSERT_EQ(pair->host->SendStream(c).Write(back.data(), back.size(), false),
                static_cast<int64_t>(back.size()));
    }
  }
  std::vector<uint8_t> atHost[8], atClient[8];
  // Rebuilds the full byte string for one channel. Frames 0 to 9 take 5 bytes and 10 to 39 take 6,
  // so each channel carries 10 * 5 + 30 * 6 = 230 bytes each way.
  auto expected = [&](char who, int c) {
    std::string s;
    for (int i = 0; i < kFrames; ++i)
      s += who + std::to_string(c) + "f" + std::to_string(i) + ";";
    return Bytes(s);
  };
  // Read appends to the vector, so partial arrivals add up over repeated calls. The size test is
  // "at least", which lets surplus bytes end the wait and show up in the exact comparison
  // afterwards.
  auto drain = [&]() {
    for (uint8_t c : pair->host->ReadableChannels())
      pair->host->RecvStream(c).Read(atHost[c]);
    for (uint8_t c : pair->client->ReadableChannels())
      pair->client->RecvStream(c).Read(atClient[c]);
    for (int c = 0; c < 8; ++c) {
      if (atHost[c].size() < expected('c', c).size())
        return false;
      if (atClient[c].size() < expected('h', c).size())
        return false;
    }
    return true;
  };
  ASSERT_TRUE(pair->PumpUntil(drain));
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(atHost[c], expected('c', c)) << "channel " << c;
    EXPECT_EQ(atClient[c], expected('h', c)) << "channel " << c;
  }
  // All eight are still listed although drain has read everything that was sent. A channel in this
  // list may therefore have no bytes waiting.
  auto channels = pair->host->ReadableChannels();
  EXPECT_EQ(channels, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(QuicChannels, BulkBeyondTheStreamWindowArrivesWhole) {
  auto pair = EstablishedPair();
  // 3 MiB is more than one stream's initial window: credit must be given back as it is read.
  std::vector<uint8_t> data(3 * 1024 * 1024);
  // The low byte of i * 31 repeats every 256 bytes, so the shifted term adds one per 4096-byte
  // block: byte 0 is 0, byte 4096 is 1. A swapped or repeated neighbouring block then changes the
  // data. The whole pattern recurs after 1 MiB.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  // The entire 3145728 bytes are accepted in one call, before any credit has come back. Write
  // buffers what the window does not yet allow and does not return a short count.
  ASSERT_EQ(pair->client->SendStream(0).Write(data.data(), data.size(), false),
            static_cast<int64_t>(data.size()));
  std::vector<uint8_t> got;
  ASSERT_TRUE(pair->PumpUntil(
      [&] {
        // Reading inside the condition is what keeps the transfer moving. Waiting first and
        // reading afterwards would stall once the window was full.
        pair->host->RecvStream(0).Read(got);
        return got.size() >= data.size();
      },
      15000));
  EXPECT_TRUE(got == data);
  // Everything acknowledged: the sender holds at most the last partial chunk.
  EXPECT_TRUE(pair->PumpUntil([&] { return pair->client->SendStream(0).Buffered() < 65536; }));
}

TEST(QuicDatagrams, BothWaysAndHandlerMayCallBack) {
  auto pair = EstablishedPair();
  for (int i = 0; i < 10; ++i) {
    // Each datagram is filled with its own index.
    std::vector<uint8_t> d(1100, static_cast<uint8_t>(i));
    ASSERT_EQ(pair->client->SendDatagram(d.data(), d.size()), 1100);
  }
  std::vector<std::vector<uint8_t>> atHost, atClient;
  // The condition runs many times, and both vectors live outside it so that datagrams from
  // separate passes add up. Exactly ten are required on each side, so a lost or duplicated one
  // makes the wait fail.
  ASSERT_TRUE(pair->PumpUntil([&] {
    pair->host->ReceiveDatagrams([&](const uint8_t* p, size_t n) {
      atHost.emplace_back(p, p + n);
      pair->host->SendDatagram(p, n); // echo from inside the handler
    });
    pair->client->ReceiveDatagrams(
        [&](const uint8_t* p, size_t n) { atClient.emplace_back(p, p + n); });
    return atHost.size() == 10 && atClient.size() == 10;
  }));
  for (const auto& d : atClient)
    EXPECT_EQ(d.size(), 1100u);
  // An empty datagram is refused with ngtcp2's own negative error code, where a successful send
  // returns the byte count.
  EXPECT_EQ(pair->client->SendDatagram(nullptr, 0), NGTCP2_ERR_INVALID_ARGUMENT);
  // A keep-alive is acknowledged by the peer but never handed to its app as a datagram.
  uint64_t received = pair->client->PathStats().recvBytes;
  // Both baselines are taken before the keep-alive. Growth at the host shows that it arrived, and
  // growth in the client's received bytes shows that something came back.
  size_t seen = pair->seenByHost.size();
  pair->client->SendKeepalive(SteadyNowMs());
  ASSERT_TRUE(pair->PumpUntil([&] {
    return pair->seenByHost.size() > seen && pair->client->PathStats().recvBytes > received;
  }));
  // With a null handler the call still returns how many datagrams were pending. Zero means the
  // keep-alive did not surface as one.
  EXPECT_EQ(pair->host->ReceiveDatagrams(nullptr), 0u);
}

TEST(QuicClose, CodeAndReasonSeenByThePeer) {
  auto pair = EstablishedPair();
  QuicPeerError none;
  EXPECT_FALSE(pair->host->PeerError(&none));
  ASSERT_TRUE(pair->client->CloseWithCode(kCloseClientLeft, "user left", SteadyNowMs()));
  // The first close wins. A second call returns false, and the peer still reads "user left" below,
  // not "again".
  EXPECT_FALSE(pair->client->CloseWithCode(kCloseClientLeft, "again", SteadyNowMs()));
  QuicPeerError err;
  ASSERT_TRUE(pair->PumpUntil([&] { return pair->host->PeerError(&err); }));
  EXPECT_TRUE(err.isApplication);
  EXPECT_EQ(err.code, kCloseClientLeft);
  EXPECT_EQ(err.reason, "user left");
  EXPECT_TRUE(pair->host->IsClosed());
  EXPECT_TRUE(pair->client->IsClosed());
  // The stored close packet goes out again, byte for byte.
  size_t before = pair->seenByHost.size();
  pair->client->RepeatClose(SteadyNowMs());
  pair->PumpUntil([&] { return pair->seenByHost.size() > before; }, 1000);
  ASSERT_GT(pair->seenByHost.size(), before);
  EXPECT_EQ(pair->seenByHost.back(), pair->seenByHost[before - 1]);
}

TEST(QuicFirstFlight, ResentWhenTheFirstClientPacketsAreLost) {
  PairOptions options;
  std::vector<std::vector<uint8_t>> lost;
  // Returning true drops the packet. Once one packet is stored, the filter lets everything
  // through, so exactly the first is lost. It captures the vector by reference, and the vector is
  // declared ahead of the pair so that it outlives it.
  options.dropToHost = [&lost](const uint8_t* p, size_t n) {
    if (!lost.empty())
      return false;
    lost.emplace_back(p, p + n);
    return true;
  };
  // Repeats the set-up of EstablishedPair, which cannot be used here because it pumps until the
  // handshake is complete, leaving no point at which to look at the loss.
  auto holder = std::make_shared<QuicVerifyHook>();
  options.verifier = holder;
  auto pair = MakePair(std::move(options));
  *holder = *Testing::AcceptLeaf(pair->hostCertDer);
  ASSERT_TRUE(pair->host->Start().IsOk());
  ASSERT_TRUE(pair->client->Start().IsOk());
  // Puts the first packet on the wire now, so the drop can be observed before the handshake is
  // pumped any further.
  ASSERT_TRUE(pair->client->Flush(SteadyNowMs()).IsOk());
  ASSERT_TRUE(pair->PumpUntil([&] { return pair->droppedToHost == 1; }, 1000));
  EXPECT_TRUE(pair->seenByHost.empty());
  pair->client->ResendFirstFlight(SteadyNowMs());
  ASSERT_TRUE(pair->PumpUntil(
      [&] { return pair->client->IsEstablished() && pair->host->IsEstablished(); }));
  // The host's first packet is the captured copy, not a library retransmission.
  ASSERT_FALSE(pair->seenByHost.empty());
  EXPECT_EQ(pair->seenByHost.front(), lost.front());
  // Once anything was received, there is nothing left to resend.
  size_t before = pair->seenByHost.size();
  pair->client->ResendFirstFlight(SteadyNowMs());
  // The condition is never true, so this just runs the loop until its limit. The result is ignored
  // on purpose.
  pair->PumpUntil([] { return false; }, 50);
  // Other packets may still arrive in that interval, so the check is that none equals the captured
  // one, not that nothing came.
  for (size_t i = before; i < pair->seenByHost.size(); ++i)
    EXPECT_NE(pair->seenByHost[i], lost.front());
}

TEST(QuicRelay, WrappedThroughAForwardingStub) {
  PairOptions options;
  options.viaRelay = true;
  auto pair = EstablishedPair(std::move(options));
  EXPECT_TRUE(pair->client->IsOnRelayPath());
  EXPECT_EQ(pair->client->RelayAddress().Port(), pair->relaySocket.LocalPort());
  auto msg = Bytes("through the relay");
  pair->client->SendStream(5).Write(msg.data(), msg.size(), false);
  std::vector<uint8_t> d(300, 7);
  pair->host->SendDatagram(d.data(), d.size());
  std::vector<uint8_t> got;
  size_t datagrams = 0;
  ASSERT_TRUE(pair->PumpUntil([&] {
    pair->host->RecvStream(5).Read(got);
    // Passing no handler discards the pending datagrams and returns their number, which is all
    // this test needs.
    datagrams += pair->client->ReceiveDatagrams(nullptr);
    return got.size() == msg.size() && datagrams == 1;
  }));
  EXPECT_EQ(got, msg);
  EXPECT_GT(pair->relayWrapper.sealed, 0u);
  EXPECT_GT(pair->relayWrapper.opened, 0u);
  EXPECT_GT(pair->relayForwarded, 0u);
  // A relay control packet is consumed without reaching QUIC; junk from the relay is refused.
  Net::Address relay = pair->client->RelayAddress();
  EXPECT_TRUE(pair->client->AcceptsSource(relay));
  // True means the packet was dealt with, even though it carried no QUIC data. The junk below
  // comes from the same accepted address and returns false, so the source alone is not enough.
  EXPECT_TRUE(pair->client->Receive(Testing::StubRelayWrapper::kControl, 4, relay, SteadyNowMs()));
  const uint8_t junk[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(pair->client->Receive(junk, sizeof(junk), relay, SteadyNowMs()));
}

TEST(QuicLifecycle, StartErrorsAndAbort) {
  QuicContext uninitialised;
  QuicContext ready;
  ASSERT_TRUE(ready.Init(QuicSettings{}).IsOk());
  Net::UdpSocket open;
  Net::Address loop;
  // Port 0 lets the system pick a free port.
  loop.Parse("127.0.0.1", 0);
  ASSERT_TRUE(open.Open(false).IsOk());
  ASSERT_TRUE(open.BindTo(loop).IsOk());
  Net::UdpSocket closed;
  Net::Address peer;
  peer.Parse("127.0.0.1", 9);
  struct Case {
    QuicContext* context;
    Net::UdpSocket* socket;
    Net::Address peer;
    ErrorCode code;
    const char* detail;
  };
  Case cases[] = {
      {&uninitialised, &open, peer, ErrorCode::invalid_arg, "QUIC context not initialised"},
      {&ready, &closed, peer, ErrorCode::invalid_arg, "media socket not open"},
      {&ready, nullptr, peer, ErrorCode::invalid_arg, "media socket not open"},
      {&ready, &open, Net::Address(), ErrorCode::invalid_arg, "peer address invalid"},
  };
  for (const Case& c : cases) {
    QuicConnectionParams p;
    p.context = c.context;
    p.socket = c.socket;
    p.peer = c.peer;
    QuicConnection conn(std::move(p));
    Status s = conn.Start();
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.detail, c.detail);
    // A failed Start leaves the connection unstarted, not closed, and no bytes have been sent.
    EXPECT_FALSE(conn.IsClosed());
    EXPECT_EQ(conn.PathStats().sentBytes, 0u);
  }

  QuicConnectionParams p;
  p.context = &ready;
  p.socket = &open;
  p.peer = peer;
  // The connection is given raw pointers to the context and socket. Declared after them, it is
  // destroyed before them.
  QuicConnection conn(std::move(p));
  ASSERT_TRUE(conn.Start().IsOk());
  auto scids = conn.KnownScids();
  // Starting again while running succeeds and changes nothing: the connection ids stay the same.
  ASSERT_TRUE(conn.Start().IsOk());
  EXPECT_EQ(conn.KnownScids(), scids);
  EXPECT_EQ(conn.ExportKeyingMaterial().Detail(), "handshake not complete");
  conn.Abort("test");
  EXPECT_TRUE(conn.IsClosed());
  Status flushed = conn.Flush(SteadyNowMs());
  EXPECT_EQ(flushed.code, ErrorCode::closed);
  EXPECT_EQ(flushed.detail, "connection closed");
  // The same call failed with "handshake not complete" before the abort, so the error
  // distinguishes a connection that is not ready yet from one that has ended.
  EXPECT_EQ(conn.ExportKeyingMaterial().Code(), ErrorCode::closed);
  // Restartable with a fresh connection id.
  ASSERT_TRUE(conn.Start().IsOk());
  EXPECT_FALSE(conn.IsClosed());
  EXPECT_NE(conn.KnownScids().front(), scids.front());
}

TEST(QuicPaths, OwnsPacketByKnownConnectionIdsAndHostsDoNotMigrate) {
  auto pair = EstablishedPair();
  auto scids = pair->client->KnownScids();
  ASSERT_GE(scids.size(), 1u);
  // ngtcp2 issues spare ids to the peer on its own once established.
  EXPECT_TRUE(pair->PumpUntil([&] { return pair->client->KnownScids().size() > 1; }, 2000));
  for (const auto& id : pair->client->KnownScids()) {
    // A first byte of 0x40 has the long-header bit clear and the fixed bit set, which makes a QUIC
    // short header. The destination id follows directly with no length byte, so the receiver must
    // match it against ids it issued.
    std::vector<uint8_t> shortHeader{0x40};
    shortHeader.insert(shortHeader.end(), id.begin(), id.end());
    shortHeader.resize(40, 0xAA);
    EXPECT_TRUE(pair->client->OwnsPacket(shortHeader.data(), shortHeader.size()));
  }
  std::vector<uint8_t> stranger(40, 0x5C);
  // Gives the stranger the same first byte as the accepted packets, so it is the unknown id that
  // gets it refused.
  stranger[0] = 0x40;
  EXPECT_FALSE(pair->client->OwnsPacket(stranger.data(), stranger.size()));
  EXPECT_FALSE(pair->client->OwnsPacket(nullptr, 0));
  Net::Address somewhere;
  somewhere.Parse("127.0.0.1", 9);
  // In QUIC the client is the end that migrates. The host refuses both to probe and to move, even
  // on an established connection.
  EXPECT_FALSE(pair->host->ProbePath(somewhere));
  EXPECT_FALSE(pair->host->MigrateTo(somewhere));
  EXPECT_FALSE(pair->host->CanMigrate());
  EXPECT_FALSE(pair->client->AcceptsSource(somewhere));
  auto stats = pair->client->PathStats();
  EXPECT_GT(stats.sentBytes, 0u);
  EXPECT_GT(stats.recvBytes, 0u);
  EXPECT_GT(stats.cwndBytes, 0u);
}

TEST(QuicFrames, ApplicationFrameNeedsMagicAndTwentyBytes) {
  uint8_t frame[20] = {0x79, 0x79, 0xDA, 0x07};
  // Exactly 20 bytes is the shortest accepted length. The same bytes with length 19 fail, as does
  // a change to the fourth byte alone.
  EXPECT_TRUE(IsApplicationFrame(frame, 20));
  EXPECT_FALSE(IsApplicationFrame(frame, 19));
  frame[3] = 0x08;
  EXPECT_FALSE(IsApplicationFrame(frame, 20));
}

} // namespace
} // namespace Quorvane::Transport

namespace Quorvane::Transport {
namespace {

TEST(QuicPaths, RelayToDirectAndBackOnOneSocket) {
  PairOptions options;
  options.viaRelay = true;
  auto pair = EstablishedPair(std::move(options));
  Net::Address direct;
  direct.Parse("127.0.0.1", pair->hostSocket.LocalPort());
  Net::Address clientAddress;
  clientAddress.Parse("127.0.0.1", pair->clientSocket.LocalPort());
  // Being established is not enough to migrate, so the test waits for this separately before
  // probing.
  ASSERT_TRUE(pair->PumpUntil([&] { return pair->client->CanMigrate(); }, 3000));

  // The library's own check of the path (PATH_CHALLENGE, PATH_RESPONSE), answered as an event.
  ASSERT_TRUE(pair->client->ProbePath(direct));
  // ProbePath only begins the check. Nothing has been pumped since, so no answer can have been
  // processed.
  EXPECT_FALSE(pair->client->IsPathValidated(direct));
  bool validated = false;
  ASSERT_TRUE(pair->PumpUntil(
      [&] {
        // Events are taken in batches over several passes. The flag lives outside the condition
        // and is or-ed, so a later event cannot clear an earlier match.
        for (const auto& e : pair->client->TakePathEvents())
          validated |= e.kind == QuicPathEvent::validated && e.peer == direct;
        return validated;
      },
      3000));
  EXPECT_TRUE(pair->client->IsPathValidated(direct));
  ASSERT_TRUE(pair->client->MigrateTo(direct));
  EXPECT_FALSE(pair->client->IsOnRelayPath());
  EXPECT_EQ(pair->client->CurrentPeer(), direct);

  auto roundTrip = [&](uint8_t channel) {
    std::vector<uint8_t> msg(50, channel), atHost, atClient;
    pair->client->SendStream(channel).Write(msg.data(), msg.size(), false);
    bool ok = pair->PumpUntil([&] {
      pair->host->RecvStream(channel).Read(atHost);
      if (atHost.size() == msg.size()) {
        pair->host->SendStream(channel).Write(atHost.data(), atHost.size(), false);
        // The extra byte takes the size from 50 to 51, so the equality above cannot hold again and
        // the echo is sent once, not on every pass.
        atHost.push_back(0);
      }
      pair->client->RecvStream(channel).Read(atClient);
      return atClient.size() == msg.size();
    });
    return ok && atClient == msg;
  };
  // The client's packets bypass the relay at once; the host follows at the first one (it still
  // checks the path it left, through the relay, so the relay's count is not frozen).
  size_t relayed = pair->relayForwarded;
  // Counts packets wrapped for the relay. It must stay the same over the direct round trip, which
  // shows that the client's wrapping stopped along with the move.
  size_t sealedBefore = pair->relayWrapper.sealed;
  ASSERT_TRUE(roundTrip(1));
  EXPECT_EQ(pair->relayWrapper.sealed, sealedBefore);
  EXPECT_EQ(pair->host->CurrentPeer(), clientAddress);
  bool hostSawMigration = false;
  // The host never called MigrateTo. It changed its peer address on seeing the client's packets
  // arrive from there, and reports that as an event.
  for (const auto& e : pair->host->TakePathEvents()) {
    if (e.kind == QuicPathEvent::migrated && e.peer == clientAddress)
      hostSawMigration = true;
  }
  EXPECT_TRUE(hostSawMigration);

  // Fall back to the relay: framing follows the destination again.
  ASSERT_TRUE(pair->client->MigrateTo(pair->client->RelayAddress()));
  EXPECT_TRUE(pair->client->IsOnRelayPath());
  // Taken again after the switch back, so the increase checked below comes from the second round
  // trip.
  size_t sealed = pair->relayWrapper.sealed;
  ASSERT_TRUE(roundTrip(2));
  EXPECT_GT(pair->relayWrapper.sealed, sealed);
  EXPECT_GT(pair->relayForwarded, relayed);
}

// A path nobody answers on: the library's check fails after its own time-out, reported as an
// event, and the connection stays on the relay.
TEST(QuicPaths, ACheckOfAPathNobodyAnswersFailsAndTheConnectionStays) {
  PairOptions options;
  options.viaRelay = true;
  auto pair = EstablishedPair(std::move(options));
  ASSERT_TRUE(pair->PumpUntil([&] { return pair->client->CanMigrate(); }, 3000));
  Net::Address nowhere;
  // The test relies on nothing answering at this loopback port.
  nowhere.Parse("127.0.0.1", 9);
  ASSERT_TRUE(pair->client->ProbePath(nowhere));
  bool failed = false;
  // The limit is longer than for the successful probe because the failure is reported only after
  // the library's own time-out has run out.
  ASSERT_TRUE(pair->PumpUntil(
      [&] {
        for (const auto& e : pair->client->TakePathEvents())
          failed |= e.kind == QuicPathEvent::validationFailed && e.peer == nowhere;
        return failed;
      },
      10000));
  EXPECT_FALSE(pair->client->IsPathValidated(nowhere));
  EXPECT_TRUE(pair->client->IsOnRelayPath());
  EXPECT_EQ(pair->client->CurrentPeer(), pair->client->RelayAddress());
}

} // namespace
} // namespace Quorvane::Transport
