// The QUIC driver over a simulated network, on simulated time: what takes seconds of timers on
// real sockets (loss recovery, idle time-outs, a bottleneck's queue) runs here in milliseconds and
// the same way on every run.
#include <gtest/gtest.h>

#include <vector>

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

} // namespace
} // namespace Quorvane::Transport
