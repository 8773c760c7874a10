/*
 * Runs impaired links between real loopback sockets and checks the outcome twice, from what the
 * endpoints received and from the link's own counters. Datagrams carry their sequence number and
 * send time, so the receiving side can work out loss, order and delay without other bookkeeping. A
 * Peer's thread records arrivals under a lock while the test thread sends, and the test calls
 * WaitFor or Settle before it looks at them. The link adds a turn's counts only at the end of that
 * turn, so tests poll Stats for a count they can predict. The parameterised tests run over IPv4
 * and IPv6; the last two drive the command through its arguments and stdin.
 */
#include "lab/impair/ImpairedLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lab/relay/RelayServer.h"
#include "transport/ice/RelayPath.h"

namespace Quorvane::Lab {
namespace {

using Transport::Net::Address;
using Transport::Net::UdpSocket;

// Monotonic, so a change of the wall clock cannot distort a delay. Sender and receiver are threads
// of one process and read the same clock, which makes their stamps directly comparable.
int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Datagrams carry a sequence number and the time they were sent.
struct Stamp {
  // Copied to and from the datagram as raw bytes, padding included; that works because both ends
  // are this same program with the same layout.
  uint32_t sequence;
  int64_t sentUs;
};

// A size smaller than a Stamp is raised to fit one, so this cannot build an empty datagram. The
// time is taken here, before the send, so a measured delay includes the send call and can only
// come out longer than the link's own.
std::vector<uint8_t> Datagram(uint32_t sequence, size_t size = 64) {
  std::vector<uint8_t> d(std::max(size, sizeof(Stamp)), 0x5A);
  Stamp s{sequence, NowUs()};
  std::memcpy(d.data(), &s, sizeof s);
  return d;
}

// The sender recorded here is the socket the datagram last left, which for forwarded traffic is
// the link's and not the original endpoint's.
struct Arrival {
  Stamp stamp;
  int64_t arrivedUs;
  Address from;
};

// A loopback endpoint whose thread records everything that reaches it.
class Peer {
public:
  // Binds to port 0 and then parses the host again with the port the kernel chose, so that
  // address_ is one others can send to. The thread starts last, once the socket and address it
  // shares with the test are ready. The checks are EXPECT because ASSERT returns from the
  // function, which a constructor does not allow.
  explicit Peer(const char* host) {
    Address local;
    local.Parse(host, 0);
    EXPECT_TRUE(socket_.Open(local.IsV6()).IsOk());
    EXPECT_TRUE(socket_.BindTo(local).IsOk());
    address_.Parse(host, socket_.LocalPort());
    thread_ = std::thread([this] {
      uint8_t buffer[2048];
      while (!stop_) {
        Address from;
        ptrdiff_t n = socket_.RecvFrom(buffer, sizeof buffer, from, 20);
        // The cast keeps the comparison signed: a negative result compared with an unsigned size
        // would turn into a huge value and pass. Errors, time-outs and datagrams too short for a
        // Stamp are all skipped here and never counted.
        if (n < static_cast<ptrdiff_t>(sizeof(Stamp)))
          continue;
        // The time is read before the lock is taken, so waiting for a test thread inside Count
        // does not lengthen the measured delay.
        Arrival a{{}, NowUs(), from};
        std::memcpy(&a.stamp, buffer, sizeof(Stamp));
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(a);
      }
    });
  }
  // Nothing wakes the thread, so it sees the flag when its current RecvFrom returns. The join must
  // come before the members are destroyed, since the thread uses the socket, the mutex and the
  // list.
  ~Peer() {
    stop_ = true;
    thread_.join();
  }

  bool Send(const std::vector<uint8_t>& d, const Address& to) {
    return socket_.SendTo(d.data(), d.size(), to);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }
  // Waits until at least count datagrams arrived (true) or the time-out passed.
  bool WaitFor(size_t count, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      if (Count() >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look after the last sleep, for a datagram that came during it. With timeoutMs 150
    // the loop sleeps 30 times for 5 ms, then checks here.
    return Count() >= count;
  }
  // Gives stragglers time to arrive, then returns everything seen.
  std::vector<Arrival> Settle(int quietMs = 150) {
    // Ends only when a whole quietMs passes with no new arrival, so quietMs must be longer than
    // the longest gap the link can leave between two datagrams. Settle(0) merely takes a copy,
    // which suits callers that have already used WaitFor.
    size_t last = Count();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));
      size_t now = Count();
      if (now == last)
        break;
      last = now;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  const Address& GetAddress() const { return address_; }

private:
  UdpSocket socket_;
  Address address_;
  std::atomic<bool> stop_{false};
  // Guards arrivals_, which the receiving thread appends to while the test reads it.
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

// The count is the total since the link started, not since this call. The link adds all of a
// turn's counts under one lock after sending, so once received reaches the count, the losses,
// drops and copies decided for those datagrams are visible too. Gives up after 10000 sleeps of 1
// ms.
bool WaitReceived(const ImpairedLink& link, LinkDirection d, uint64_t count) {
  for (int waited = 0; waited < 10000; waited += 1) {
    if (link.Stats(d).received >= count)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Sends sequence numbers [0, count) in bursts the link has taken in before the next, so that no
// socket buffer overflows and the link's draws see exactly these datagrams.
void SendPaced(Peer& from, const Address& to, const ImpairedLink& link, LinkDirection d,
               uint32_t count, size_t size = 64) {
  // Earlier datagrams stay in the counter, so the waits below are relative to this. From base 0,
  // the send with i = 31 waits for 32 received and the one with i = 63 for 64. A failed ASSERT
  // here leaves only this helper; the calling test goes on.
  uint64_t base = link.Stats(d).received;
  for (uint32_t i = 0; i < count; ++i) {
    ASSERT_TRUE(from.Send(Datagram(i, size), to));
    if (i % 32 == 31) {
      ASSERT_TRUE(WaitReceived(link, d, base + i + 1));
    }
  }
  // Covers a last burst of fewer than 32: 2000 datagrams are 62 full bursts and 16 more, which
  // only this line waits for.
  ASSERT_TRUE(WaitReceived(link, d, base + count));
}

// Members are destroyed in reverse order, so link_ stops its thread before the two peers it
// forwards between go away.
class ImpairedLinkTest : public ::testing::TestWithParam<const char*> {
protected:
  const char* Host() const { return GetParam(); }
  void StartLink(const LinkProfile& profile) {
    // No listen host is given, so the link must pick the loopback of the target's family, which
    // the next line checks.
    ASSERT_TRUE(link_.Start(target_.GetAddress(), profile).IsOk());
    EXPECT_EQ(link_.ListenAddress().IsV6(), std::string(Host()) == "::1");
  }

  Peer source_{GetParam()};
  Peer target_{GetParam()};
  ImpairedLink link_;
};

TEST_P(ImpairedLinkTest, ForwardsBothWaysAndAnswersFromTheListenAddress) {
  StartLink(LinkProfile{});
  ASSERT_TRUE(source_.Send(Datagram(1), link_.ListenAddress()));
  ASSERT_TRUE(target_.WaitFor(1));
  Address linkBack = target_.Settle(0)[0].from;
  EXPECT_NE(linkBack, link_.ListenAddress()) << "the target sees the link's own socket";
  // No wait is needed: the link stores the source's address when it receives the datagram, before
  // forwarding it, and the target already has it.
  EXPECT_EQ(link_.SourceAddress(), source_.GetAddress());

  ASSERT_TRUE(target_.Send(Datagram(2), linkBack));
  ASSERT_TRUE(source_.WaitFor(1));
  std::vector<Arrival> back = source_.Settle(0);
  EXPECT_EQ(back[0].stamp.sequence, 2u);
  EXPECT_EQ(back[0].from, link_.ListenAddress());

  // Only the target may speak on its side.
  Peer stranger(Host());
  // A datagram from a stranger is refused before it is admitted, so it raises failed but not
  // received. The received count of 1 below is the target's own answer; the stranger has to be
  // waited for through failed.
  ASSERT_TRUE(stranger.Send(Datagram(3), linkBack));
  ASSERT_TRUE(WaitReceived(link_, LinkDirection::toSource, 1));
  for (int i = 0; i < 200 && link_.Stats(LinkDirection::toSource).failed == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(link_.Stats(LinkDirection::toSource).failed, 1u);
  EXPECT_EQ(source_.Settle(50).size(), 1u);
  EXPECT_EQ(link_.Stats(LinkDirection::toTarget).forwarded, 1u);

  // The smallest and largest datagrams pass whole.
  UdpSocket raw;
  // A bare socket is used because Peer ignores anything shorter than a Stamp and reads into 2048
  // bytes, so neither extreme size would show up there.
  Address local;
  local.Parse(Host(), 0);
  ASSERT_TRUE(raw.Open(local.IsV6()).IsOk());
  ASSERT_TRUE(raw.BindTo(local).IsOk());
  Address rawAddress;
  rawAddress.Parse(Host(), raw.LocalPort());
  ImpairedLink edge;
  ASSERT_TRUE(edge.Start(rawAddress, LinkProfile{}).IsOk());
  // The 16-bit length field allows 65535 bytes. In IPv4 it covers the 20-byte IP header and the
  // 8-byte UDP header, leaving 65507; in IPv6 it leaves out the IP header, so 65535 - 8 = 65527
  // remain.
  const size_t largest = local.IsV6() ? 65527 : 65507;
  for (size_t size : {size_t{0}, largest}) {
    std::vector<uint8_t> sent(size, 0xC3);
    ASSERT_TRUE(source_.Send(sent, edge.ListenAddress())) << size;
    std::vector<uint8_t> got(70000);
    Address from;
    ptrdiff_t n = -1;
    // A result of 0 does not end this loop, so an empty datagram looks the same as a try that
    // brought nothing. That is why the empty case is judged by the link's forwarded count below.
    for (int i = 0; i < 100 && n <= 0; ++i)
      n = raw.RecvFrom(got.data(), got.size(), from, 20);
    if (size == 0) {
      EXPECT_EQ(edge.Stats(LinkDirection::toTarget).forwarded, 1u);
    } else {
      ASSERT_EQ(n, static_cast<ptrdiff_t>(size));
      got.resize(size);
      EXPECT_EQ(got, sent);
    }
  }
  EXPECT_EQ(edge.Stats(LinkDirection::toTarget).failed, 0u);
  EXPECT_EQ(link_.Stats(LinkDirection::toSource).forwarded, 1u);
}

TEST_P(ImpairedLinkTest, LossFollowsTheRateAndTheSeed) {
  constexpr uint32_t kCount = 4000;
  LinkProfile profile;
  profile.lossPercent = 10;
  profile.seed = 42;
  StartLink(profile);
  SendPaced(source_, link_.ListenAddress(), link_, LinkDirection::toTarget, kCount);
  std::vector<Arrival> got = target_.Settle();
  ImpairedLink::Counters c = link_.Stats(LinkDirection::toTarget);
  EXPECT_EQ(c.received, kCount);
  // 400 expected, standard deviation 19: the bounds are over five deviations wide.
  EXPECT_GT(c.lost, 300u);
  EXPECT_LT(c.lost, 500u);
  EXPECT_EQ(c.forwarded, kCount - c.lost);
  EXPECT_EQ(got.size(), c.forwarded);

  // The same seed drops the same datagrams; another seed does not.
  auto droppedSet = [](const std::vector<Arrival>& arrivals) {
    // True marks a sequence that arrived; the dropped ones are those left false. A sequence of
    // kCount or more makes at() throw.
    std::vector<bool> seen(kCount, false);
    for (const Arrival& a : arrivals)
      seen.at(a.stamp.sequence) = true;
    return seen;
  };
  std::vector<bool> first = droppedSet(got);
  // Each new link starts its random stream afresh from the seed and uses the same number of draws
  // for every datagram it admits, so the n-th datagram meets the same loss draw on each run with
  // seed 42. SendPaced matters here: a datagram lost in a socket buffer would shift all later
  // draws.
  for (uint64_t seed : {42ull, 43ull}) {
    Peer target(Host());
    ImpairedLink again;
    profile.seed = seed;
    ASSERT_TRUE(again.Start(target.GetAddress(), profile).IsOk());
    SendPaced(source_, again.ListenAddress(), again, LinkDirection::toTarget, kCount);
    std::vector<bool> second = droppedSet(target.Settle());
    if (seed == 42)
      EXPECT_EQ(second, first);
    else
      EXPECT_NE(second, first);
  }
}

TEST_P(ImpairedLinkTest, DelayAndJitterShapeTheArrivalTimes) {
  constexpr uint32_t kCount = 2000;
  LinkProfile profile;
  profile.delayMs = 20;
  profile.jitterMs = 5;
  StartLink(profile);
  // This waits until the link has taken the datagrams in, not until they arrive, so the 20 ms
  // delay does not slow the sending.
  SendPaced(source_, link_.ListenAddress(), link_, LinkDirection::toTarget, kCount);
  ASSERT_TRUE(target_.WaitFor(kCount));
  std::vector<Arrival> got = target_.Settle();
  ASSERT_EQ(got.size(), kCount);
  std::vector<double> delays;
  for (const Arrival& a : got)
    delays.push_back((a.arrivedUs - a.stamp.sentUs) / 1000.0);
  std::sort(delays.begin(), delays.end());
  // Picks the element at q of the way through the sorted list, rounding down: with 2000 delays,
  // 0.5 gives index 999 and 0.9 gives index 1799.
  auto at = [&delays](double q) { return delays[static_cast<size_t>(q * (delays.size() - 1))]; };
  // Nothing leaves before delay - jitter, the middle is not early, and the jitter spreads arrivals
  // (a uniform +-5 ms draw puts 8 ms between the 10th and 90th percentiles). Only lower bounds:
  // a loaded machine (sanitizers, parallel tests) can only add delay, so upper bounds would flake.
  EXPECT_GE(delays.front(), 14.9);
  EXPECT_GT(at(0.5), 18.0);
  EXPECT_GT(at(0.9) - at(0.1), 5.0);
}

// A 10 Mbit/s bottleneck lets a 1250-byte datagram out every millisecond; a burst fills its
// drop-tail queue and the rest is dropped, while an unbounded queue keeps everything and spreads
// it out. Only lower bounds on times: a loaded machine can only add delay.
TEST_P(ImpairedLinkTest, BottleneckSpacesDatagramsAndDropsAtTheTail) {
  constexpr uint32_t kBurst = 100;
  constexpr uint32_t kQueue = 20;
  for (const uint32_t queue : {kQueue, 0u}) {
    SCOPED_TRACE(queue == 0 ? "unbounded queue" : "20-packet queue");
    Peer source(Host());
    Peer target(Host());
    ImpairedLink link;
    LinkProfile profile;
    profile.rateMbps = 10;
    profile.queuePackets = queue;
    ASSERT_TRUE(link.Start(target.GetAddress(), profile).IsOk());
    // Not SendPaced: waiting for the link between bursts would give the bottleneck time to drain,
    // and the queue has to overflow.
    for (uint32_t i = 0; i < kBurst; ++i)
      ASSERT_TRUE(source.Send(Datagram(i, 1250), link.ListenAddress()));
    // A datagram counts as received before the bottleneck may drop it, so all 100 are expected
    // here even with the short queue.
    ASSERT_TRUE(WaitReceived(link, LinkDirection::toTarget, kBurst));
    std::vector<Arrival> got = target.Settle(100);
    const ImpairedLink::Counters c = link.Stats(LinkDirection::toTarget);
    EXPECT_EQ(c.forwarded + c.queueDrops, kBurst);
    EXPECT_EQ(got.size(), c.forwarded);
    if (queue != 0) {
      // The first 20 always find room. More may pass, because the queue drains by one each
      // millisecond while the burst is still coming in.
      EXPECT_GE(c.forwarded, kQueue);
      EXPECT_GT(c.queueDrops, kBurst / 2); // the burst came far faster than the queue drains
    } else {
      EXPECT_EQ(c.queueDrops, 0u);
    }
    ASSERT_GE(got.size(), 2u);
    // Every datagram waits for those ahead of it: the n-th to leave arrives n milliseconds after
    // the burst began, at the earliest.
    const int64_t began = got.front().stamp.sentUs;
    for (size_t i = 0; i < got.size(); ++i) {
      // The bound is 950 µs per datagram rather than the 1000 µs that 1250 * 8 / 10 gives, a
      // margin of 5%. For i = 19 that asks for 19 ms where the model gives 20. The start is the
      // first datagram's send stamp, which is earlier than its arrival at the link, so the real
      // gap can only be larger.
      EXPECT_GE(got[i].arrivedUs - began, static_cast<int64_t>(950 * (i + 1))) << i;
      if (i > 0) {
        EXPECT_GT(got[i].stamp.sequence, got[i - 1].stamp.sequence) << "a FIFO keeps the order";
      }
    }
  }
}

TEST_P(ImpairedLinkTest, ReordersAndDuplicatesWithoutLosing) {
  constexpr uint32_t kCount = 2000;
  LinkProfile profile;
  profile.reorderPercent = 10;
  profile.duplicatePercent = 5;
  profile.seed = 9;
  StartLink(profile);
  SendPaced(source_, link_.ListenAddress(), link_, LinkDirection::toTarget, kCount);
  // Holding back and copying are counted on arrival, so both counts are final here, even if the
  // last datagram is still parked.
  ImpairedLink::Counters c = link_.Stats(LinkDirection::toTarget);
  // The quiet time is twice the hold: a datagram parked at the very end has no successor and
  // leaves only when its 50 ms have run out.
  std::vector<Arrival> got = target_.Settle(2 * ImpairedLink::kReorderHoldMs);
  // About 182 are expected, not 200: while one datagram is parked, the next is queued normally
  // whatever its draw, which gives 2000 * 0.1 / 1.1. Copies have no such limit, so about 100 are
  // expected.
  EXPECT_GT(c.reordered, 120u);
  EXPECT_LT(c.reordered, 280u);
  EXPECT_GT(c.duplicated, 50u);
  EXPECT_LT(c.duplicated, 150u);
  ASSERT_EQ(got.size(), kCount + c.duplicated);

  std::map<uint32_t, int> copies;
  uint32_t highest = 0;
  size_t late = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    uint32_t s = got[i].stamp.sequence;
    // Counts a datagram as late when its first copy comes after a higher sequence. Arrivals 0, 1,
    // 3, 2 give one late datagram, 2. A second copy is not counted.
    if (++copies[s] == 1 && i > 0 && s < highest)
      ++late;
    highest = std::max(highest, s);
  }
  EXPECT_EQ(copies.size(), kCount) << "every datagram arrives";
  // The tenth of slack is for held datagrams that were also duplicated, about 5% of them. The copy
  // is not parked, so it arrives ahead of the next datagram and the sequence is not late.
  EXPECT_GE(late, c.reordered * 9 / 10) << "held-back datagrams arrive after a later one";
}

TEST_P(ImpairedLinkTest, CutsAndRestoresEachDirection) {
  LinkProfile profile;
  StartLink(profile);
  ASSERT_TRUE(source_.Send(Datagram(0), link_.ListenAddress()));
  ASSERT_TRUE(target_.WaitFor(1));
  const Address linkBack = target_.Settle(0)[0].from;

  struct Case {
    bool cutToTarget;
    bool cutToSource;
  };
  uint32_t sequence = 1;
  for (Case k : {Case{true, false}, Case{false, true}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(k.cutToTarget) + "/" + std::to_string(k.cutToSource));
    if (k.cutToTarget && k.cutToSource) {
      link_.Cut();
    } else {
      // Cut flags stay set until restored, so the previous case's cut is cleared before this case
      // sets its own.
      link_.Restore();
      if (k.cutToTarget)
        link_.Cut(LinkDirection::toTarget);
      if (k.cutToSource)
        link_.Cut(LinkDirection::toSource);
    }
    EXPECT_EQ(link_.IsCut(LinkDirection::toTarget), k.cutToTarget);
    EXPECT_EQ(link_.IsCut(LinkDirection::toSource), k.cutToSource);
    size_t toTargetBefore = target_.Count();
    size_t toSourceBefore = source_.Count();
    ASSERT_TRUE(source_.Send(Datagram(sequence++), link_.ListenAddress()));
    ASSERT_TRUE(target_.Send(Datagram(sequence++), linkBack));
    // A cut direction is given 150 ms to prove that nothing comes; an open one may take up to 5 s
    // but returns as soon as the datagram is there.
    EXPECT_EQ(target_.WaitFor(toTargetBefore + 1, k.cutToTarget ? 150 : 5000), !k.cutToTarget);
    EXPECT_EQ(source_.WaitFor(toSourceBefore + 1, k.cutToSource ? 150 : 5000), !k.cutToSource);
  }
  // Each direction is cut in two of the four cases, on its own once and together with the other
  // once, with one datagram sent each time.
  EXPECT_EQ(link_.Stats(LinkDirection::toTarget).cut, 2u);
  EXPECT_EQ(link_.Stats(LinkDirection::toSource).cut, 2u);

  // A cut also loses what was already on its way.
  profile.delayMs = 300;
  // A turn takes up a changed profile before it receives, so the datagram that wakes the idle link
  // already gets the 300 ms.
  link_.SetProfile(profile);
  size_t before = target_.Count();
  ASSERT_TRUE(source_.Send(Datagram(sequence++), link_.ListenAddress()));
  // Six is one opening datagram, four from the cases and this one. The cut must wait for it, or
  // the datagram would be dropped on arrival and the drop on release would go untested.
  ASSERT_TRUE(WaitReceived(link_, LinkDirection::toTarget, 6));
  link_.Cut(LinkDirection::toTarget);
  // The link drops it when it comes due (300 ms on): the link stays cut until it has.
  bool dropped = false;
  for (int waited = 0; waited < 10000 && !dropped; waited += 1) {
    dropped = link_.Stats(LinkDirection::toTarget).cut >= 3;
    if (!dropped)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  link_.Restore();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(target_.Count(), before);
  EXPECT_EQ(link_.Stats(LinkDirection::toTarget).cut, 3u);
}

// A rebinding moves the source's traffic to a new outward port: the target sees the new address,
// answers to it reach the source, and answers to the old one are lost.
TEST_P(ImpairedLinkTest, RebindMovesTheOutwardPortAndAnswersFollowIt) {
  StartLink(LinkProfile{});
  ASSERT_TRUE(source_.Send(Datagram(0), link_.ListenAddress()));
  ASSERT_TRUE(target_.WaitFor(1));
  const Address before = target_.Settle(0)[0].from;
  EXPECT_EQ(before.Port(), link_.OutwardPort());

  link_.Rebind();
  // Taken up on the forwarder's next turn: the next datagram leaves from the new port.
  ASSERT_TRUE(source_.Send(Datagram(1), link_.ListenAddress()));
  ASSERT_TRUE(target_.WaitFor(2));
  const Address after = target_.Settle(0)[1].from;
  EXPECT_NE(after, before);
  EXPECT_EQ(after.Port(), link_.OutwardPort());

  // The answer to the old port goes first, so if it did get through it would be among the arrivals
  // that Settle collects after the second one.
  ASSERT_TRUE(target_.Send(Datagram(2), before));
  ASSERT_TRUE(target_.Send(Datagram(3), after));
  ASSERT_TRUE(source_.WaitFor(1));
  const std::vector<Arrival> back = source_.Settle(100);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].stamp.sequence, 3u);
}

TEST_P(ImpairedLinkTest, BoundsWhatItHolds) {
  LinkProfile profile;
  profile.delayMs = 30000;
  StartLink(profile);
  constexpr size_t kSize = 60000;
  constexpr uint32_t kCount = 1200;
  SendPaced(source_, link_.ListenAddress(), link_, LinkDirection::toTarget, kCount, kSize);
  // 64 MiB is 67108864 bytes, which holds 1118 datagrams of 60000, so 82 of the 1200 must fail.
  // The byte limit decides, as 1200 is far below the limit on datagrams, and the 30 s delay keeps
  // any from leaving meanwhile.
  const uint64_t fits = ImpairedLink::kMaxQueuedBytes / kSize;
  EXPECT_EQ(link_.Stats(LinkDirection::toTarget).failed, kCount - fits);
  link_.Stop(); // drops what waits, at once
  EXPECT_EQ(target_.Count(), 0u);
}

TEST_P(ImpairedLinkTest, RefusesWhatIsNotLoopbackAndStopsTwice) {
  Address outside;
  // Addresses reserved for documentation. The port is not zero, because Start also refuses a zero
  // port and the test is about the address.
  outside.Parse(std::string(Host()) == "::1" ? "2001:db8::1" : "192.0.2.1", 9);
  EXPECT_FALSE(link_.Start(outside, LinkProfile{}).IsOk());
  EXPECT_FALSE(link_.Start(target_.GetAddress(), LinkProfile{}, "0.0.0.0").IsOk());
  // Both refusals come before Start opens a socket or a thread, so the same link can still be
  // started.
  StartLink(LinkProfile{});
  EXPECT_FALSE(link_.Start(target_.GetAddress(), LinkProfile{}).IsOk()) << "already running";
  link_.Stop();
  link_.Stop();
}

// Two relay ends each reach the lab relay through their own impaired link, as a client and a
// machine would; the relay learns the links' addresses and carries data across both.
TEST_P(ImpairedLinkTest, CarriesRelayTrafficBetweenTwoEnds) {
  namespace Ice = Transport::Ice;
  // Fixed patterns, given alike to the relay and to both paths.
  uint8_t session[16];
  uint8_t secret[32];
  for (int i = 0; i < 16; ++i)
    session[i] = static_cast<uint8_t>(0x30 + i);
  for (int i = 0; i < 32; ++i)
    secret[i] = static_cast<uint8_t>(i * 11);
  RelayServer relay;
  ASSERT_TRUE(relay.Start(Host()).IsOk());
  relay.AddSession(session, secret);

  LinkProfile profile;
  profile.delayMs = 5;
  profile.jitterMs = 2;
  ImpairedLink links[2];
  UdpSocket sockets[2];
  std::unique_ptr<Ice::RelayPath> paths[2];
  for (uint8_t role = 0; role < 2; ++role) {
    // Different seeds, so the two links do not jitter in step.
    profile.seed = role + 1;
    ASSERT_TRUE(links[role].Start(relay.ListenAddress(), profile).IsOk());
    Address local;
    local.Parse(Host(), 0);
    ASSERT_TRUE(sockets[role].Open(local.IsV6()).IsOk());
    ASSERT_TRUE(sockets[role].BindTo(local).IsOk());
    // The path is given the link's port where the relay's would go, so all of its traffic passes
    // through the link.
    paths[role] =
        std::make_unique<Ice::RelayPath>(session, secret, role, Host(), links[role].Port(), "", "");
  }
  auto receive = [&](uint8_t role, Ice::RelayPacketType& type, std::string& payload) {
    uint8_t buffer[2048];
    Address from;
    ptrdiff_t n = sockets[role].RecvFrom(buffer, sizeof buffer, from, 2000);
    const uint8_t* p = nullptr;
    size_t length = 0;
    // The test on n comes first, so a negative result is never cast to a size. The payload is
    // copied out below because the buffer ends with this call.
    if (n <= 0 || !paths[role]->Open(buffer, static_cast<size_t>(n), p, length, type, 7))
      return false;
    payload.assign(reinterpret_cast<const char*>(p), length);
    return true;
  };
  auto sendData = [&](uint8_t role, const std::string& text) {
    uint8_t buffer[1564];
    size_t length = 0;
    return paths[role]->SealData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), buffer,
                                 sizeof buffer, length, 3) &&
           sockets[role].SendTo(buffer, length, links[role].ListenAddress());
  };

  // Both ends exchange hellos before any data is sent, so that the relay knows an address for each
  // of them.
  for (uint8_t role = 0; role < 2; ++role) {
    std::vector<uint8_t> hello;
    ASSERT_TRUE(paths[role]->SealHello(hello, 1));
    ASSERT_TRUE(sockets[role].SendTo(hello.data(), hello.size(), links[role].ListenAddress()));
    Ice::RelayPacketType type;
    std::string payload;
    ASSERT_TRUE(receive(role, type, payload));
    EXPECT_EQ(type, Ice::RelayPacketType::hello);
    // The relay knows the link, not the end behind it.
    EXPECT_NE(relay.EndAddress(session, role).Port(), sockets[role].LocalPort());
    // Goes with the check above: an end the relay had not learnt could also have a port different
    // from the socket's.
    EXPECT_FALSE(relay.EndAddress(session, role).Empty());
  }
  Ice::RelayPacketType type;
  std::string payload;
  for (uint8_t from = 0; from < 2; ++from) {
    ASSERT_TRUE(sendData(from, "through " + std::to_string(from)));
    ASSERT_TRUE(receive(from ^ 1, type, payload));
    EXPECT_EQ(type, Ice::RelayPacketType::data);
    EXPECT_EQ(payload, "through " + std::to_string(from));
  }

  // Cutting the machine's side silences the relay path towards it; restoring brings it back.
  links[1].Cut();
  // This still crosses the first link and the relay; it is dropped on the second link's way back
  // to its source, which is the one cut counted at the end.
  ASSERT_TRUE(sendData(0, "lost"));
  uint8_t scratch[2048];
  Address ignored;
  EXPECT_LE(sockets[1].RecvFrom(scratch, sizeof scratch, ignored, 200), 0);
  links[1].Restore();
  ASSERT_TRUE(sendData(0, "after restore"));
  ASSERT_TRUE(receive(1, type, payload));
  EXPECT_EQ(payload, "after restore");
  EXPECT_EQ(links[1].Stats(LinkDirection::toSource).cut, 1u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, ImpairedLinkTest, ::testing::Values("127.0.0.1", "::1"));

int RunImpair(std::vector<const char*> args) {
  // Puts the command's name in argv[0]. The list is taken by value, so the caller's own is left
  // unchanged.
  args.insert(args.begin(), "impair");
  return RunImpairCommand(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

// Expects 0 for help, 2 for arguments that are missing, malformed or out of range, and 1 for
// well-formed addresses that are not loopback, which the link refuses to start with.
TEST(ImpairCommand, RefusesBadSetups) {
  EXPECT_EQ(RunImpair({"--help"}), 0);
  const std::vector<std::vector<const char*>> bad = {
      {},
      {"--target", "127.0.0.1"},
      {"--target", "[::1]"},
      {"--target", "127.0.0.1:0"},
      {"--target", "127.0.0.1:70000"},
      {"--target", "127.0.0.1:9", "--loss", "101"},
      {"--target", "127.0.0.1:9", "--delay", "-1"},
      {"--target", "127.0.0.1:9", "--seed", "x"},
      {"--target", "127.0.0.1:9", "--bogus"},
  };
  for (const auto& args : bad)
    EXPECT_EQ(RunImpair(args), 2) << args.size();
  EXPECT_EQ(RunImpair({"--target", "192.0.2.1:9"}), 1) << "not loopback";
  EXPECT_EQ(RunImpair({"--target", "127.0.0.1:9", "--listen", "0.0.0.0"}), 1);
}

// The command takes its orders on stdin; a pipe stands in for the terminal.
TEST(ImpairCommand, FollowsCommandsOnStdin) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string script = "stats\ncut to-target\ncut sideways\nrestore\nhelp\nquit\n";
  // The whole script is written before anything reads it; it is short enough for the pipe's
  // buffer, so the write does not block.
  ASSERT_EQ(write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  // With no writer left, a read past the end of the script reports end of file instead of waiting
  // forever.
  close(fds[1]);
  // Kept so that stdin can be put back for whatever runs later in this process.
  int savedStdin = dup(STDIN_FILENO);
  ASSERT_GE(savedStdin, 0);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  ::testing::internal::CaptureStdout();
  int rc = RunImpair({"--target", "[::1]:9", "--delay", "10", "--loss", "2.5", "--seed", "77"});
  std::string output = ::testing::internal::GetCapturedStdout();
  dup2(savedStdin, STDIN_FILENO);
  close(savedStdin);
  EXPECT_EQ(rc, 0);
  // Only fragments are compared: the listening port is chosen at run time, so the first one stops
  // at the colon. The reply to restore, which follows the unknown direction in the script, shows
  // that a bad order does not end the command.
  for (const char* expected :
       {"impair listening on [::1]:", "target [::1]:9 delay=10ms jitter=0ms loss=2.5%", "seed=77",
        "to-target received=0", "cut to-target\n", "unknown direction sideways", "restored\n",
        "commands: cut"}) {
    EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
  }
}

} // namespace
} // namespace Quorvane::Lab
