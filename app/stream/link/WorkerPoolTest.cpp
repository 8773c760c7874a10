/*
 * Tests WorkerPool and its lanes on real threads, covering growth, reuse, retirement and shutdown.
 * Gate parks tasks inside the pool so a test can know how many are running at once. Eventually
 * polls for states that send no signal, such as a thread retiring.
 */
#include "app/stream/link/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Quorvane::Stream {
namespace {

using namespace std::chrono_literals;

// Holds every task that waits on it until opened.
class Gate {
public:
  // Counts the caller before blocking, so WaitForWaiters can see it arrive. The count never goes
  // down, and once the gate is open later callers pass straight through.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitForWaiters(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Tests pred before the deadline, so a condition that already holds succeeds without sleeping.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(WorkerPoolTest, GrowsToTheTasksRunningAtOnceThenIdleThreadsRetire) {
  WorkerPool pool(50ms);
  Gate gate;
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(pool.Run([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.WaitForWaiters(6, 10s)) << "a blocked task never holds up another";
  // All six threads are parked in the gate, so none can be idle or retire before this count is
  // read.
  EXPECT_EQ(pool.ThreadCount(), 6u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 0; })) << pool.ThreadCount();

  // The pool serves again after every thread retired, and lanes keep their order on it.
  auto lane = pool.MakeLane("test");
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i)
    lane->Post([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      // Raised after the push, so once done reads 50 the loop below can read order without the
      // mutex.
      ++done;
    });
  ASSERT_TRUE(Eventually([&] { return done.load() == 50; }));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_TRUE(Eventually([&] { return pool.ThreadCount() == 0; }));
}

TEST(WorkerPoolTest, AnIdleThreadIsReusedBeforeItRetires) {
  // An idle time-out far longer than the test keeps retirement from changing the thread count.
  WorkerPool pool(10min);
  std::atomic<int> runs{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Run([&] { ++runs; }));
    ASSERT_TRUE(Eventually([&] { return runs.load() == i + 1; }));
  }
  EXPECT_EQ(pool.ThreadCount(), 1u) << "one task at a time needs one thread";
}

TEST(WorkerPoolTest, StopRunsWhatWasPostedJoinsRetiredThreadsAndRefusesMore) {
  WorkerPool pool(1ms);
  std::atomic<int> runs{0};
  ASSERT_TRUE(pool.Run([&] { ++runs; }));
  ASSERT_TRUE(Eventually([&] { return pool.ThreadCount() == 0; })); // retired, not yet joined
  Gate gate;
  ASSERT_TRUE(pool.Run([&] {
    gate.Wait();
    ++runs;
  }));
  ASSERT_TRUE(gate.WaitForWaiters(1, 10s));
  ASSERT_TRUE(pool.Run([&] { ++runs; }));
  // The blocked task ends only once Stop has begun (the pool refuses work), so that Stop is seen
  // to wait for it and to run what was posted behind it.
  std::thread opener([&] {
    // Accepted probes run empty tasks and leave runs alone; the first refusal shows that Stop has
    // begun.
    while (pool.Run([] {}))
      std::this_thread::sleep_for(1ms);
    gate.Open();
  });
  pool.Stop();
  opener.join();
  // One from the retired thread, one from the gated task and one posted behind it.
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  EXPECT_FALSE(pool.Run([] {}));
  auto lane = pool.MakeLane("after stop");
  lane->Post([] { FAIL() << "ran after Stop"; });
  // A refused task must not stay queued in the lane either.
  EXPECT_EQ(lane->Pending(), 0u);
}

} // namespace
} // namespace Quorvane::Stream
