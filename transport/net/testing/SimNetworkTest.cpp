#include "transport/net/testing/SimNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Quorvane::Transport::Testing {
namespace {

struct Net2 {
  SimClock clock;
  SimNetwork network{clock, 7};
  std::unique_ptr<SimSocket> a = network.Open("10.0.0.1");
  std::unique_ptr<SimSocket> b = network.Open("10.0.0.2");

  void SendNumbered(int count, size_t size = 100) {
    std::vector<uint8_t> bytes(size);
    for (int i = 0; i < count; ++i) {
      bytes[0] = static_cast<uint8_t>(i);
      a->SendTo(bytes.data(), bytes.size(), b->Local());
    }
  }
  // Numbers of what b holds, in arrival order.
  std::vector<int> Drain() {
    std::vector<int> got;
    uint8_t buffer[2048];
    Net::Address from;
    while (b->RecvFrom(buffer, sizeof buffer, from, 0) > 0)
      got.push_back(buffer[0]);
    return got;
  }
  void RunMs(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      clock.AdvanceMs(1);
      network.Deliver();
    }
  }
};

TEST(SimNetworkTest, DelayJitterLossAndCutsPerLink) {
  const struct {
    const char* name;
    LinkConditions link;
    uint64_t notBeforeMs, allByMs;
    size_t minDelivered, maxDelivered;
    bool reordered;
  } cases[] = {
      {"clean", {}, 0, 1, 100, 100, false},
      {"delay", {40, 0, 0, 0, 0, false}, 40, 41, 100, 100, false},
      {"jitter reorders", {10, 30, 0, 0, 0, false}, 10, 41, 100, 100, true},
      {"loss", {5, 0, 0.2, 0, 0, false}, 5, 6, 65, 95, false},
      {"cut", {5, 0, 0, 0, 0, true}, 5, 6, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Net2 n;
    n.network.SetLink("10.0.0.1", "10.0.0.2", c.link);
    n.SendNumbered(100);
    if (c.notBeforeMs > 0) {
      n.RunMs(c.notBeforeMs - 1);
      EXPECT_TRUE(n.Drain().empty());
    }
    n.RunMs(c.allByMs - (c.notBeforeMs > 0 ? c.notBeforeMs - 1 : 0));
    std::vector<int> got = n.Drain();
    n.RunMs(100);
    EXPECT_TRUE(n.Drain().empty()); // nothing late
    EXPECT_GE(got.size(), c.minDelivered);
    EXPECT_LE(got.size(), c.maxDelivered);
    EXPECT_EQ(!std::is_sorted(got.begin(), got.end()), c.reordered);
    EXPECT_EQ(n.network.Figures().lost, 100 - got.size());
  }
}

TEST(SimNetworkTest, TheDefaultHoldsForPairsWithoutTheirOwn) {
  Net2 n;
  n.SendNumbered(1);
  n.network.SetDefaultLink({30, 0, 0, 0, 0, false}); // changed after the pair was first used
  n.SendNumbered(1);
  n.RunMs(29);
  EXPECT_EQ(n.Drain().size(), 1u); // only the one sent before the change
  n.RunMs(1);
  EXPECT_EQ(n.Drain().size(), 1u);
}

TEST(SimNetworkTest, OneSeedGivesOneRun) {
  std::vector<int> runs[2];
  for (auto& run : runs) {
    Net2 n;
    n.network.SetLink("10.0.0.1", "10.0.0.2", {3, 20, 0.3, 0, 0, false});
    n.SendNumbered(200);
    n.RunMs(30);
    run = n.Drain();
  }
  EXPECT_EQ(runs[0], runs[1]);
}

// 1000-byte datagrams through 8 Mbit/s leave one per millisecond; a queue of ten takes ten of a
// burst and drops the rest at the tail.
TEST(SimNetworkTest, BottleneckSpacesDatagramsAndDropsAtTheTail) {
  Net2 n;
  n.network.SetLink("10.0.0.1", "10.0.0.2", {5, 0, 0, 8000000, 10, false});
  n.SendNumbered(30, 1000);
  EXPECT_EQ(n.network.Figures().queueDrops, 20u);
  n.RunMs(6);
  EXPECT_EQ(n.Drain(), (std::vector<int>{0}));
  n.RunMs(4);
  EXPECT_EQ(n.Drain().size(), 4u);
  n.RunMs(5);
  EXPECT_EQ(n.Drain(), (std::vector<int>{5, 6, 7, 8, 9}));
  // Drained queue: the next burst is taken again.
  n.SendNumbered(3, 1000);
  n.RunMs(10);
  EXPECT_EQ(n.Drain().size(), 3u);
}

TEST(SimNetworkTest, NatMapsOnePortAndLetsInOnlyHostsItSentTo) {
  SimClock clock;
  SimNetwork network(clock);
  network.AddNat("192.168.1.10", "203.0.113.5");
  auto inside = network.Open("192.168.1.10", 5000);
  auto server = network.Open("198.51.100.1", 3478);
  auto stranger = network.Open("198.51.100.9", 9999);
  auto neighbour = network.Open("192.168.1.10", 5001);
  const uint8_t ping = 1;
  uint8_t buffer[16];
  Net::Address from;

  // Nothing mapped yet: an outside host cannot reach the private address or guess a port.
  stranger->SendTo(&ping, 1, inside->Local());
  network.Deliver();
  EXPECT_EQ(inside->Queued(), 0u);

  inside->SendTo(&ping, 1, server->Local());
  network.Deliver();
  ASSERT_EQ(server->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  const Net::Address mapped = network.MappedAddress(inside->Local());
  EXPECT_EQ(from, mapped);
  EXPECT_EQ(from.IpText(), "203.0.113.5");

  // The server answers on the mapping; the stranger, never sent to, is filtered.
  server->SendTo(&ping, 1, mapped);
  stranger->SendTo(&ping, 1, mapped);
  network.Deliver();
  ASSERT_EQ(inside->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, server->Local());
  EXPECT_EQ(inside->Queued(), 0u);
  EXPECT_EQ(network.Figures().filtered, 2u); // with the first try at the private address

  // Once the inside socket sent to the stranger (a punch), the same mapping lets it in.
  inside->SendTo(&ping, 1, stranger->Local());
  stranger->SendTo(&ping, 1, mapped);
  network.Deliver();
  ASSERT_EQ(stranger->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, mapped);
  EXPECT_EQ(inside->RecvFrom(buffer, sizeof buffer, from, 0), 1);

  // Inside the private network, addresses stay untranslated.
  neighbour->SendTo(&ping, 1, inside->Local());
  network.Deliver();
  ASSERT_EQ(inside->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, neighbour->Local());
}

TEST(SimNetworkTest, SymmetricNatMapsEveryDestinationApart) {
  SimClock clock;
  SimNetwork network(clock);
  network.AddNat("192.168.1.10", "203.0.113.5", SimNetwork::NatKind::symmetric);
  auto inside = network.Open("192.168.1.10", 5000);
  auto stun = network.Open("198.51.100.1", 3478);
  auto peer = network.Open("198.51.100.9", 9999);
  auto peerOther = network.Open("198.51.100.9", 9998);
  const uint8_t ping = 1;
  uint8_t buffer[16];
  Net::Address from;

  inside->SendTo(&ping, 1, stun->Local());
  inside->SendTo(&ping, 1, peer->Local());
  network.Deliver();
  const Net::Address toStun = network.MappedAddress(inside->Local(), stun->Local());
  const Net::Address toPeer = network.MappedAddress(inside->Local(), peer->Local());
  ASSERT_EQ(stun->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, toStun);
  ASSERT_EQ(peer->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, toPeer);
  EXPECT_NE(toStun.Port(), toPeer.Port());

  // What the STUN server saw lets nobody else in, not even the peer; the peer's own mapping lets
  // in the peer's socket alone, not another port of the same host.
  peer->SendTo(&ping, 1, toStun);
  peerOther->SendTo(&ping, 1, toPeer);
  network.Deliver();
  EXPECT_EQ(inside->Queued(), 0u);
  peer->SendTo(&ping, 1, toPeer);
  network.Deliver();
  ASSERT_EQ(inside->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, peer->Local());
}

// A blocking receive on a network that drives time moves the clock to the arrival, or to the
// time-out, and lets the other ends act on the way.
TEST(SimNetworkTest, AWaitingReceiveMovesSimulatedTime) {
  SimClock clock;
  SimNetwork network(clock);
  network.SetDefaultLink({.delayMs = 30});
  auto a = network.Open("10.0.0.1", 1);
  auto b = network.Open("10.0.0.2", 2);
  int steps = 0;
  network.DriveTimeOnWait(clock, [&] { ++steps; });
  const uint8_t ping = 1;
  uint8_t buffer[16];
  Net::Address from;
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(b->RecvFrom(buffer, sizeof buffer, from, 20), 0);
  EXPECT_EQ(clock.NowMs() - t0, 20u);
  EXPECT_GT(steps, 0);
  a->SendTo(&ping, 1, b->Local());
  EXPECT_EQ(b->RecvFrom(buffer, sizeof buffer, from, 100), 1);
  EXPECT_EQ(clock.NowMs() - t0, 50u);
  // A look (no time-out) never moves time.
  EXPECT_EQ(b->RecvFrom(buffer, sizeof buffer, from, 0), 0);
  EXPECT_EQ(clock.NowMs() - t0, 50u);
}

// The wait a session's I/O thread sleeps in: on a network that drives time it ends at the
// arrival, at the time-out or at once when the pipe was woken, without waiting in real time;
// otherwise it waits in real time for the pipe only and reports what arrived meanwhile.
TEST(SimNetworkTest, AWaitForReadingEndsOnArrivalTimeOutOrWakeUp) {
  SimClock clock;
  SimNetwork network(clock);
  network.SetDefaultLink({.delayMs = 30});
  auto a = network.Open("10.0.0.1", 1);
  auto b = network.Open("10.0.0.2", 2);
  Net::WakePipe wake;
  const uint8_t ping = 1;
  a->SendTo(&ping, 1, b->Local());
  // Not driven: a time-out that is all real time, and a datagram still in flight is not seen.
  EXPECT_EQ(b->WaitReadable(&wake, 1), 0);
  wake.Wake();
  EXPECT_EQ(b->WaitReadable(&wake, 60000), Net::kPipeWoken);
  clock.AdvanceMs(30);
  EXPECT_EQ(b->WaitReadable(&wake, 60000), Net::kSocketReadable);
  uint8_t buffer[16];
  Net::Address from;
  ASSERT_EQ(b->RecvFrom(buffer, sizeof buffer, from, 0), 1);

  network.DriveTimeOnWait(clock);
  const uint64_t t0 = clock.NowMs();
  EXPECT_EQ(b->WaitReadable(&wake, 20), 0);
  EXPECT_EQ(clock.NowMs() - t0, 20u);
  a->SendTo(&ping, 1, b->Local());
  EXPECT_EQ(b->WaitReadable(&wake, 100), Net::kSocketReadable);
  EXPECT_EQ(clock.NowMs() - t0, 50u);
  ASSERT_EQ(b->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  wake.Wake();
  EXPECT_EQ(b->WaitReadable(&wake, 100), Net::kPipeWoken);
  EXPECT_EQ(clock.NowMs() - t0, 50u);
}

// A socket that reads a datagram at a time still fills a batch like recvmmsg, in arrival order
// with each source, and never reports a coalesced run.
TEST(SimNetworkTest, BatchReadsTakeWhatArrivedOneDatagramPerSlot) {
  Net2 n;
  n.SendNumbered(3, 40);
  n.RunMs(1);
  uint8_t memory[2][64];
  Net::RecvSlot slots[2];
  uint16_t segments[2] = {7, 7};
  for (int i = 0; i < 2; ++i) {
    slots[i].data = memory[i];
    slots[i].capacity = sizeof memory[i];
  }
  EXPECT_FALSE(n.b->EnableReceiveCoalescing());
  ASSERT_EQ(n.b->RecvBatch(slots, 2, segments), 2);
  EXPECT_EQ(memory[0][0], 0);
  EXPECT_EQ(memory[1][0], 1);
  EXPECT_EQ(slots[1].length, 40u);
  EXPECT_EQ(slots[1].from, n.a->Local());
  EXPECT_EQ(segments[0], 0);
  EXPECT_EQ(n.b->RecvBatch(slots, 2, segments), 1);
  EXPECT_EQ(n.b->RecvBatch(slots, 2, segments), 0);
}

// Without a wake-up pipe a wait that is not driven still takes its time-out in real time, as a
// poll on the socket alone would: a caller that loops on it never spins.
TEST(SimNetworkTest, AnUndrivenWaitWithoutAPipeStillWaitsItsTimeOut) {
  Net2 n;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(n.b->WaitReadable(nullptr, 30), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

// Two threads wait on one driven network at once, as a client's and a host's I/O threads would.
// The first is held up in its step (a thread the machine did not schedule) while the second
// starts waiting: the second moves no time past the first's time-out meanwhile, and the far ends
// are never run on both threads at once.
TEST(SimNetworkTest, TwoDrivenWaitersNeitherOvershootsTheOthersTimeOut) {
  Net2 n;
  std::atomic<int> inStep{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> stalled{false};
  std::thread second;
  std::atomic<int> secondWaits{0};
  std::mutex m;
  std::condition_variable cv;
  const std::thread::id firstId = std::this_thread::get_id();
  n.network.DriveTimeOnWait(n.clock, [&] {
    if (++inStep > 1)
      overlapped = true;
    if (std::this_thread::get_id() == firstId && !stalled.exchange(true)) {
      second = std::thread([&] {
        for (int i = 0; i < 20; ++i) {
          EXPECT_EQ(n.b->WaitReadable(nullptr, 7), 0);
          ++secondWaits;
          cv.notify_all();
        }
      });
      // Until the second moved time well past this wait's time-out, or a while.
      const uint64_t past = n.clock.NowNs() + 50'000'000;
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, std::chrono::milliseconds(300), [&] { return n.clock.NowNs() > past; });
    }
    --inStep;
  });
  const uint64_t start = n.clock.NowNs();
  EXPECT_EQ(n.a->WaitReadable(nullptr, 5), 0);
  // The clock as the wait ran out: the second waiter may have moved it on since.
  EXPECT_EQ(SimNetwork::LastTimeOutNs() - start, 5'000'000u);
  second.join();
  EXPECT_EQ(secondWaits.load(), 20);
  EXPECT_FALSE(overlapped.load());
}

// Two hosts behind two different NATs share no private network: neither reaches the other's
// private address, and they meet only on their public mappings once both have sent (a punch).
TEST(SimNetworkTest, HostsBehindDifferentNatsMeetOnlyOnTheirMappings) {
  SimClock clock;
  SimNetwork network(clock);
  network.AddNat("192.168.1.10", "203.0.113.5");
  network.AddNat("10.1.0.20", "198.51.100.7");
  auto a = network.Open("192.168.1.10", 5000);
  auto b = network.Open("10.1.0.20", 6000);
  const uint8_t ping = 1;
  uint8_t buffer[16];
  Net::Address from;

  a->SendTo(&ping, 1, b->Local());
  b->SendTo(&ping, 1, a->Local());
  network.Deliver();
  EXPECT_EQ(a->Queued(), 0u);
  EXPECT_EQ(b->Queued(), 0u);
  EXPECT_EQ(network.Figures().filtered, 2u);

  const Net::Address aPublic = network.MappedAddress(a->Local());
  const Net::Address bPublic = network.MappedAddress(b->Local());
  ASSERT_EQ(aPublic.IpText(), "203.0.113.5");
  ASSERT_EQ(bPublic.IpText(), "198.51.100.7");
  a->SendTo(&ping, 1, bPublic); // filtered: b has not sent to a's public host yet
  network.Deliver();
  EXPECT_EQ(b->Queued(), 0u);
  b->SendTo(&ping, 1, aPublic);
  network.Deliver();
  ASSERT_EQ(a->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, bPublic);
  a->SendTo(&ping, 1, bPublic);
  network.Deliver();
  ASSERT_EQ(b->RecvFrom(buffer, sizeof buffer, from, 0), 1);
  EXPECT_EQ(from, aPublic);
}

} // namespace
} // namespace Quorvane::Transport::Testing
