#include "transport/net/UdpSocket.h"
#include "transport/net/WakePipe.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace Quorvane::Transport::Net {
namespace {

// Opens a receiver bound to the loopback of the family and returns its address.
Address BindLoopback(UdpSocket& s, bool v6) {
  EXPECT_TRUE(s.Open(v6).IsOk());
  Address local;
  local.Parse(v6 ? "::1" : "127.0.0.1", 0);
  EXPECT_TRUE(s.BindTo(local).IsOk());
  local.Parse(v6 ? "::1" : "127.0.0.1", s.LocalPort());
  return local;
}

class UdpSocketFamilyTest : public ::testing::TestWithParam<bool> {};

TEST_P(UdpSocketFamilyTest, BatchOf64ArrivesWholeAndInOrder) {
  const bool v6 = GetParam();
  UdpSocket rx, tx;
  Address to = BindLoopback(rx, v6);
  ASSERT_TRUE(tx.OpenDualStack().IsOk());
  ASSERT_TRUE(tx.Bind(0).IsOk());

  constexpr size_t kCount = 64;
  std::vector<uint16_t> sizes(kCount);
  for (size_t i = 0; i < kCount; ++i)
    sizes[i] = static_cast<uint16_t>(100 + i * 17);
  std::vector<uint8_t> data(std::accumulate(sizes.begin(), sizes.end(), size_t{0}));
  size_t off = 0;
  for (size_t i = 0; i < kCount; ++i) {
    std::fill_n(data.begin() + off, sizes[i], static_cast<uint8_t>(i));
    off += sizes[i];
  }
  EXPECT_EQ(tx.SendBatch(data.data(), sizes.data(), kCount, to), kCount);

  std::vector<std::vector<uint8_t>> buffers(kCount, std::vector<uint8_t>(2048));
  std::vector<RecvSlot> slots(kCount);
  for (size_t i = 0; i < kCount; ++i)
    slots[i] = {buffers[i].data(), 2048, 0, {}};
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got < kCount && std::chrono::steady_clock::now() < deadline) {
    PollReadable(nullptr, rx.Fd(), 100);
    int n = rx.RecvBatch(slots.data() + got, static_cast<int>(kCount - got));
    ASSERT_GE(n, 0);
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, kCount);
  Address sender;
  sender.Parse(v6 ? "::1" : "127.0.0.1", tx.LocalPort());
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(slots[i].length, sizes[i]);
    EXPECT_EQ(buffers[i][0], static_cast<uint8_t>(i));
    EXPECT_EQ(slots[i].from, sender) << slots[i].from.ToString();
  }
}

// The kernel cuts a segmented run back into datagrams; the receiver must see exactly the
// datagrams that were queued, whatever the runs looked like.
TEST_P(UdpSocketFamilyTest, SegmentedBatchArrivesAsTheSameDatagrams) {
  const bool v6 = GetParam();
  struct Case {
    const char* name;
    std::vector<uint16_t> sizes;
  };
  std::vector<Case> cases = {
      {"one run, short last", {1200, 1200, 1200, 1200, 700}},
      {"larger after a run ends it", {1200, 1200, 900, 1236, 1236, 1236}},
      {"short in the middle splits", {1200, 1200, 40, 1200, 1200}},
      {"single datagrams", {1200, 33, 1236}},
      {"empty datagram between runs", {600, 600, 0, 600, 600}},
      {"over the 16-bit length", std::vector<uint16_t>(64, 1236)},
  };
  UdpSocket rx, tx;
  Address to = BindLoopback(rx, v6);
  ASSERT_TRUE(tx.OpenDualStack().IsOk());
  ASSERT_TRUE(tx.Bind(0).IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = c.sizes.size();
    std::vector<uint8_t> data(std::accumulate(c.sizes.begin(), c.sizes.end(), size_t{0}));
    size_t off = 0;
    for (size_t i = 0; i < count; ++i) {
      // Each byte names its datagram and its place, so a cut in the wrong place shows.
      for (size_t k = 0; k < c.sizes[i]; ++k)
        data[off + k] = static_cast<uint8_t>(i * 7 + k);
      off += c.sizes[i];
    }
    ASSERT_EQ(tx.SendBatchSegmented(data.data(), c.sizes.data(), count, to), count);

    std::vector<std::vector<uint8_t>> buffers(count, std::vector<uint8_t>(2048));
    std::vector<RecvSlot> slots(count);
    for (size_t i = 0; i < count; ++i)
      slots[i] = {buffers[i].data(), 2048, 0, {}};
    size_t got = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got < count && std::chrono::steady_clock::now() < deadline) {
      PollReadable(nullptr, rx.Fd(), 100);
      int n = rx.RecvBatch(slots.data() + got, static_cast<int>(count - got));
      ASSERT_GE(n, 0);
      got += static_cast<size_t>(n);
    }
    ASSERT_EQ(got, count);
    off = 0;
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(slots[i].length, c.sizes[i]) << "datagram " << i;
      EXPECT_TRUE(
          std::equal(data.begin() + off, data.begin() + off + c.sizes[i], buffers[i].begin()))
          << "datagram " << i;
      off += c.sizes[i];
    }
  }
  // Loopback offloads checksums, so the kernel never had reason to refuse.
  EXPECT_TRUE(tx.SegmentationUsable());
}

// A socket that sends without UDP checksums cannot segment (the kernel answers EINVAL): the
// batch must still arrive whole, and later batches skip segmentation. IPv6 has its own switch.
TEST_P(UdpSocketFamilyTest, RefusedSegmentationFallsBackToSingleDatagrams) {
  const bool v6 = GetParam();
  UdpSocket rx, tx;
  Address to = BindLoopback(rx, v6);
  ASSERT_TRUE(tx.Open(v6).IsOk());
  ASSERT_TRUE(tx.Bind(0).IsOk());
  int on = 1;
  ASSERT_EQ(v6 ? setsockopt(tx.Fd(), IPPROTO_UDP, UDP_NO_CHECK6_TX, &on, sizeof on)
               : setsockopt(tx.Fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on),
            0);
  // IPv6 drops datagrams without a checksum unless the receiver agrees to take them.
  if (v6) {
    ASSERT_EQ(setsockopt(rx.Fd(), IPPROTO_UDP, UDP_NO_CHECK6_RX, &on, sizeof on), 0);
  }
  const std::vector<uint16_t> sizes = {1200, 1200, 1200, 500};
  std::vector<uint8_t> data(4100);
  std::iota(data.begin(), data.end(), uint8_t{0});
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(tx.SendBatchSegmented(data.data(), sizes.data(), sizes.size(), to), sizes.size());
    EXPECT_FALSE(tx.SegmentationUsable());
    std::vector<uint8_t> buf(2048);
    for (size_t i = 0; i < sizes.size(); ++i) {
      Address from;
      EXPECT_EQ(rx.RecvFrom(buf.data(), buf.size(), from, 2000), sizes[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketFamilyTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

// Two senders to one receiver: A sends runs the kernel keeps together (segmented sends reach a
// coalescing socket as one read), B odd sizes and a short run. The receiver must hand back every
// datagram exactly, each with its own source, in each source's order, whether or not the socket
// coalesces (not coalescing is also what a kernel without UDP_GRO gives). The IPv4 case reads
// through a dual-stack socket, so its sources must come back as plain IPv4.
struct CoalesceCase {
  bool v6;
  bool coalesce;
};

class CoalescedReceiverTest : public ::testing::TestWithParam<CoalesceCase> {};

TEST_P(CoalescedReceiverTest, SplitsRunsFromTwoSendersBackExactly) {
  const auto [v6, coalesce] = GetParam();
  const char* loopback = v6 ? "::1" : "127.0.0.1";
  UdpSocket rx;
  ASSERT_TRUE(rx.OpenDualStack().IsOk());
  Address to;
  to.Parse(loopback, 0);
  ASSERT_TRUE(rx.BindTo(to).IsOk());
  to.Parse(loopback, rx.LocalPort());
  if (coalesce) {
    ASSERT_TRUE(rx.EnableReceiveCoalescing());
  }

  UdpSocket tx[2];
  Address from[2];
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(tx[s].Open(v6).IsOk());
    from[s].Parse(loopback, 0);
    ASSERT_TRUE(tx[s].BindTo(from[s]).IsOk());
    from[s].Parse(loopback, tx[s].LocalPort());
  }
  // Byte k of datagram i of sender s; a cut one byte off shows in every later byte.
  auto fill = [](int s, size_t i, size_t k) { return static_cast<uint8_t>(s * 131 + i * 7 + k); };
  std::vector<std::vector<uint8_t>> expected[2];
  auto send = [&](int s, std::vector<uint16_t> sizes, bool segmented) {
    std::vector<uint8_t> data;
    for (uint16_t size : sizes) {
      std::vector<uint8_t> d(size);
      for (size_t k = 0; k < size; ++k)
        d[k] = fill(s, expected[s].size(), k);
      data.insert(data.end(), d.begin(), d.end());
      expected[s].push_back(std::move(d));
    }
    const size_t sent = segmented
                            ? tx[s].SendBatchSegmented(data.data(), sizes.data(), sizes.size(), to)
                            : tx[s].SendBatch(data.data(), sizes.data(), sizes.size(), to);
    ASSERT_EQ(sent, sizes.size());
  };
  std::vector<uint16_t> run(40, 1200);
  run.push_back(700);
  send(0, run, true);
  send(1, {1, 1473, 999, 2, 555}, false);
  send(0, std::vector<uint16_t>(52, 1236), true); // 64,272 bytes: one run near the limit
  send(1, {333, 333, 333, 333, 17}, true);
  send(0, {100, 100, 100}, true);

  CoalescedReceiver receiver(2048);
  std::vector<std::vector<uint8_t>> got[2];
  const size_t total = expected[0].size() + expected[1].size();
  size_t count = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count < total && std::chrono::steady_clock::now() < deadline) {
    PollReadable(nullptr, rx.Fd(), 100);
    const int n = receiver.Receive(rx);
    ASSERT_GE(n, 0);
    int visited = 0;
    receiver.ForEach([&](const uint8_t* data, size_t length, const Address& source) {
      ++visited;
      const int s = source == from[0] ? 0 : source == from[1] ? 1 : -1;
      ASSERT_NE(s, -1) << source.ToString();
      got[s].emplace_back(data, data + length);
    });
    EXPECT_EQ(visited, n);
    count += static_cast<size_t>(n);
  }
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    ASSERT_EQ(got[s].size(), expected[s].size());
    for (size_t i = 0; i < got[s].size(); ++i)
      EXPECT_EQ(got[s][i], expected[s][i]) << "datagram " << i;
  }
  if (coalesce) {
    EXPECT_GT(receiver.CoalescedReads(), 0u); // the runs did come up whole
  } else {
    EXPECT_EQ(receiver.CoalescedReads(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(FamiliesAndModes, CoalescedReceiverTest,
                         ::testing::Values(CoalesceCase{false, true}, CoalesceCase{true, true},
                                           CoalesceCase{false, false}, CoalesceCase{true, false}),
                         [](const auto& info) {
                           return std::string(info.param.v6 ? "IPv6" : "IPv4") +
                                  (info.param.coalesce ? "Coalesced" : "Plain");
                         });

TEST(UdpSocketTest, DualStackSeesIPv4PeerAsPlainIPv4) {
  UdpSocket rx, tx;
  ASSERT_TRUE(rx.OpenDualStack().IsOk());
  ASSERT_TRUE(rx.DualStack());
  ASSERT_TRUE(rx.Bind(0).IsOk());
  ASSERT_TRUE(tx.Open(false).IsOk());
  ASSERT_TRUE(tx.Bind(0).IsOk());
  Address to;
  to.Parse("127.0.0.1", rx.LocalPort());
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE(tx.SendTo(msg, 3, to));
  uint8_t buf[16];
  Address from;
  EXPECT_EQ(rx.RecvFrom(buf, sizeof buf, from, 2000), 3);
  Address expected;
  expected.Parse("127.0.0.1", tx.LocalPort());
  EXPECT_EQ(from, expected);
  Address local;
  ASSERT_TRUE(rx.LocalAddress(expected, local));
  EXPECT_TRUE(local.IsV4());
  EXPECT_EQ(local.Port(), rx.LocalPort());
}

TEST(UdpSocketTest, FamilyAdaptationAndRefusals) {
  UdpSocket v4;
  ASSERT_TRUE(v4.Open(false).IsOk());
  ASSERT_TRUE(v4.Bind(0).IsOk());
  Address v6peer;
  v6peer.Parse("::1", 9);
  const uint8_t b = 0;
  EXPECT_FALSE(v4.SendTo(&b, 1, v6peer));
  uint16_t size = 1;
  EXPECT_EQ(v4.SendBatch(&b, &size, 1, v6peer), 0u);
  EXPECT_FALSE(v4.SendTo(&b, 1, Address()));

  UdpSocket rx;
  Address to = BindLoopback(rx, false);
  Address mapped = to.MappedV6();
  EXPECT_TRUE(v4.SendTo(&b, 1, mapped)); // unmapped and sent to the IPv4 address
  uint8_t buf[4];
  Address from;
  EXPECT_EQ(rx.RecvFrom(buf, sizeof buf, from, 2000), 1);

  UdpSocket closed;
  EXPECT_EQ(closed.Bind(0).code, ErrorCode::invalid_arg);
  EXPECT_EQ(closed.Bind(0).detail, "socket not open");
  EXPECT_EQ(closed.LocalPort(), 0);
}

TEST(UdpSocketTest, RecvReportsNothingForTimeoutAndRefusedPort) {
  UdpSocket s;
  ASSERT_TRUE(s.Open(false).IsOk());
  Address local;
  local.Parse("127.0.0.1", 0);
  ASSERT_TRUE(s.BindTo(local).IsOk());
  uint8_t buf[8];
  Address from;
  EXPECT_EQ(s.RecvFrom(buf, sizeof buf, from, 0), 0);

  // Find a port nobody listens on, connect-less send to it, and read the ICMP error as nothing.
  UdpSocket probe;
  ASSERT_TRUE(probe.Open(false).IsOk());
  ASSERT_TRUE(probe.BindTo(local).IsOk());
  Address dead;
  dead.Parse("127.0.0.1", probe.LocalPort());
  probe.Close();
  EXPECT_TRUE(s.SendTo(buf, 1, dead));
  EXPECT_EQ(s.RecvFrom(buf, sizeof buf, from, 50), 0);
}

TEST(WakePipeTest, WakeInterruptsABlockedPoll) {
  WakePipe pipe;
  ASSERT_TRUE(pipe.IsOpen());
  UdpSocket s;
  ASSERT_TRUE(s.OpenDualStack().IsOk());
  ASSERT_TRUE(s.Bind(0).IsOk());
  std::thread waker([&] {
    // Most likely into the poll's wait (a wake before it is seen the same): shapes the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.Wake();
  });
  int bits = PollReadable(&pipe, s.Fd(), 10000);
  waker.join();
  EXPECT_EQ(bits, kPipeWoken);
}

TEST(WakePipeTest, TwoWakesReportOnceAndDrain) {
  WakePipe pipe;
  pipe.Wake();
  pipe.Wake();
  EXPECT_EQ(PollReadable(&pipe, -1, 0), kPipeWoken);
  EXPECT_EQ(PollReadable(&pipe, -1, 0), 0);
  EXPECT_EQ(PollReadable(nullptr, -1, 10000), 0); // nothing to wait on: returns at once
}

// The I/O loops wait to the microsecond for a paced send; that wait reports what the millisecond
// one does: nothing on a time-out well under a millisecond, a wake, a datagram, and a socket
// ready before a wait without end.
TEST(WakePipeTest, MicrosecondWaitReportsAsTheMillisecondOne) {
  WakePipe pipe;
  UdpSocket tx, rx;
  ASSERT_TRUE(tx.Open(false).IsOk());
  const Address to = BindLoopback(rx, false);
  EXPECT_EQ(rx.WaitReadableUs(&pipe, 200), 0);
  pipe.Wake();
  EXPECT_EQ(rx.WaitReadableUs(&pipe, 10000000), kPipeWoken);
  const uint8_t byte = 7;
  ASSERT_TRUE(tx.SendTo(&byte, 1, to));
  EXPECT_EQ(rx.WaitReadableUs(&pipe, 10000000), kSocketReadable);
  EXPECT_EQ(PollReadableUs(nullptr, rx.Fd(), -1), kSocketReadable);
}

// Awake for part of a wait, a wait reports as the sleeping one does, whether what it waits for
// came before, during or never within the awake part.
TEST(WakePipeTest, AwakeWaitReportsAsTheSleepingOne) {
  for (const uint64_t awakeUs : {uint64_t{100}, uint64_t{5000}}) {
    SCOPED_TRACE(awakeUs);
    WakePipe pipe;
    UdpSocket tx, rx;
    ASSERT_TRUE(tx.Open(false).IsOk());
    const Address to = BindLoopback(rx, false);
    EXPECT_EQ(rx.WaitReadableAwakeUs(&pipe, 300, awakeUs), 0);
    pipe.Wake();
    EXPECT_EQ(rx.WaitReadableAwakeUs(&pipe, 10000000, awakeUs), kPipeWoken);
    std::thread waker([&pipe] { pipe.Wake(); });
    EXPECT_EQ(rx.WaitReadableAwakeUs(&pipe, 10000000, awakeUs), kPipeWoken);
    waker.join();
    const uint8_t byte = 7;
    ASSERT_TRUE(tx.SendTo(&byte, 1, to));
    EXPECT_EQ(rx.WaitReadableAwakeUs(&pipe, 10000000, awakeUs), kSocketReadable);
    EXPECT_EQ(PollReadableAwakeUs(nullptr, rx.Fd(), -1, static_cast<int64_t>(awakeUs)),
              kSocketReadable);
  }
}

} // namespace
} // namespace Quorvane::Transport::Net
