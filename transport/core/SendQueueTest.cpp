#include "transport/core/SendQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace Quorvane::Transport {
namespace {

TEST(SendQueueTest, LimitCountsQueuedDrainingAndUnackedBytes) {
  SendQueue q(100);
  std::vector<uint8_t> b(60, 1);
  bool wasEmpty = false;
  ASSERT_TRUE(q.Push(0, false, b.data(), 60, wasEmpty).IsOk());
  EXPECT_TRUE(wasEmpty);
  Status full = q.Push(0, false, b.data(), 41, wasEmpty);
  EXPECT_EQ(full.code, ErrorCode::send_backlog_full);
  EXPECT_EQ(full.detail, "send queue full");

  // Taken for the drain: still held.
  std::deque<SendEntry> taken;
  ASSERT_TRUE(q.TakeAll(taken));
  EXPECT_EQ(q.Queued(), 0u);
  EXPECT_EQ(q.Push(0, false, b.data(), 41, wasEmpty).code, ErrorCode::send_backlog_full);
  // Written but the peer has not acknowledged it: still held.
  q.SettleDrain(60);
  EXPECT_EQ(q.Push(0, false, b.data(), 41, wasEmpty).code, ErrorCode::send_backlog_full);
  EXPECT_TRUE(q.Push(0, false, b.data(), 40, wasEmpty).IsOk());
  EXPECT_EQ(q.Held(), 100u);
  // Acknowledged: room again.
  q.SetUnacked(0);
  EXPECT_TRUE(q.Push(0, false, b.data(), 60, wasEmpty).IsOk());
  EXPECT_FALSE(wasEmpty);
  EXPECT_EQ(q.TakePeak(), 100u);
}

TEST(SendQueueTest, PutBackKeepsOrderAheadOfNewEntries) {
  SendQueue q;
  bool wasEmpty;
  const uint8_t a = 'a', b = 'b', c = 'c';
  EXPECT_TRUE(q.Push(0, false, &a, 1, wasEmpty).IsOk());
  EXPECT_TRUE(q.Push(3, true, &b, 1, wasEmpty).IsOk());
  std::deque<SendEntry> taken;
  ASSERT_TRUE(q.TakeAll(taken));
  EXPECT_TRUE(q.Push(1, false, &c, 1, wasEmpty).IsOk());
  q.PutBack(std::move(taken));
  EXPECT_EQ(q.Queued(), 3u);
  EXPECT_EQ(q.Held(), 3u);
  std::deque<SendEntry> again;
  ASSERT_TRUE(q.TakeAll(again));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].bytes[0], 'a');
  EXPECT_TRUE(again[1].IsDatagram());
  EXPECT_EQ(again[1].Channel(), 3);
  EXPECT_EQ(again[2].bytes[0], 'c');
  EXPECT_FALSE(q.TakeAll(again));
}

// What opens a new connection goes ahead of what waited for it, a full backlog included, and
// stays ahead when a drain that found no connection puts its entries back.
TEST(SendQueueTest, FirstEntriesLeadInTheOrderTheyCame) {
  SendQueue q(3);
  bool wasEmpty = false;
  const uint8_t a = 'a', b = 'b', c = 'c', x = 'x', y = 'y', z = 'z';
  auto letters = [&] {
    std::deque<SendEntry> taken;
    std::string out;
    if (q.TakeAll(taken))
      for (const auto& e : taken)
        out += static_cast<char>(e.bytes[0]);
    return out;
  };
  ASSERT_TRUE(q.Push(0, false, &a, 1, wasEmpty).IsOk());
  ASSERT_TRUE(q.Push(0, false, &b, 1, wasEmpty).IsOk());
  ASSERT_TRUE(q.Push(0, false, &c, 1, wasEmpty).IsOk());
  ASSERT_EQ(q.Push(0, false, &c, 1, wasEmpty).code, ErrorCode::send_backlog_full);
  q.PushFirst(0, &x, 1, wasEmpty);
  EXPECT_FALSE(wasEmpty);
  // Taken by a drain that finds no connection: put back behind a first entry queued meanwhile.
  std::deque<SendEntry> taken;
  ASSERT_TRUE(q.TakeAll(taken));
  q.PushFirst(0, &y, 1, wasEmpty);
  EXPECT_TRUE(wasEmpty);
  q.PutBack(std::move(taken));
  q.PushFirst(0, &z, 1, wasEmpty);
  EXPECT_EQ(q.Queued(), 6u);
  EXPECT_EQ(letters(), "xyzabc");
  // Drained whole: the next first entry leads what comes after it only.
  q.SettleDrain(0);
  ASSERT_TRUE(q.Push(0, false, &a, 1, wasEmpty).IsOk());
  q.PushFirst(0, &x, 1, wasEmpty);
  EXPECT_EQ(letters(), "xa");
}

// The copy is made outside the lock, so the room is checked again before the entry goes in:
// pushers racing for the last room must not take more than the limit between them, and only
// the first entry finds the queue empty (one wake for the I/O thread).
TEST(SendQueueTest, RacingPushersNeverPassTheLimit) {
  constexpr size_t kEntry = 10, kLimit = 1000, kThreads = 4;
  SendQueue q(kLimit);
  std::atomic<size_t> accepted{0}, sawEmpty{0};
  std::vector<std::thread> pushers;
  for (size_t t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&] {
      const std::vector<uint8_t> bytes(kEntry, 7);
      for (;;) {
        bool wasEmpty = false;
        const Status s = q.Push(0, false, bytes.data(), bytes.size(), wasEmpty);
        if (!s.IsOk()) {
          EXPECT_EQ(s.code, ErrorCode::send_backlog_full);
          return;
        }
        accepted.fetch_add(1);
        if (wasEmpty)
          sawEmpty.fetch_add(1);
      }
    });
  }
  for (auto& p : pushers)
    p.join();
  EXPECT_EQ(accepted.load(), kLimit / kEntry);
  EXPECT_EQ(q.Queued(), kLimit);
  EXPECT_EQ(sawEmpty.load(), 1u);
}

} // namespace
} // namespace Quorvane::Transport
