#include "platform/core/Clock.h"
#include "platform/core/HexDigits.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Quorvane::Platform;
using namespace std::chrono_literals;

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(1000.0);
  auto mono = clock.MonotonicNow();
  EXPECT_DOUBLE_EQ(clock.WallSeconds(), 1000.0);
  clock.AdvanceSeconds(2.5);
  EXPECT_DOUBLE_EQ(clock.WallSeconds(), 1002.5);
  EXPECT_EQ(clock.MonotonicNow() - mono, 2500ms);
  clock.SetWallSeconds(10.0); // a wall-clock step does not move monotonic time
  EXPECT_EQ(clock.MonotonicNow() - mono, 2500ms);
}

TEST(Clock, BootTimeMovesWithMonotonicAndIgnoresWallSteps) {
  FakeClock fake(1000.0);
  auto boot = fake.BootNow();
  fake.SetWallSeconds(5.0);
  EXPECT_EQ(fake.BootNow(), boot);
  fake.AdvanceSeconds(1.5);
  EXPECT_EQ(fake.BootNow() - boot, 1500ms);
  // The real boot clock counts from boot, so it is never behind the monotonic clock.
  auto& real = SystemClock::Shared();
  auto first = real.BootNow();
  EXPECT_GE(real.BootNow(), first);
  EXPECT_GE(real.BootNow(), real.MonotonicNow().time_since_epoch() - 1s);
}

// One path segment whatever the text holds: what a URL parser would split on, unfold or misread
// is spelled out.
TEST(PercentEncodedPathSegment, KeepsOnlyUnreservedBytesAndSpellsOutDotSegments) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b/c?%", "a%20b%2Fc%3F%25"},
      {"Az09-._~", "Az09-._~"},
      {"x\xe9#\n", "x%E9%23%0A"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a..", "a.."},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(PercentEncodedPathSegment(in), out) << in;
}

TEST(ThreadSerialQueue, RunsInOrderOneAtATimeAndKnowsItsThread) {
  ThreadSerialQueue queue("com.quorvane.test");
  std::vector<int> seen; // touched only on the queue, read after RunAndWait
  std::atomic<int> concurrent{0}, maxConcurrent{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i)
        queue.Post([&, t, i] {
          int now = ++concurrent;
          maxConcurrent = std::max(maxConcurrent.load(), now);
          if (t == 0)
            seen.push_back(i);
          --concurrent;
        });
    });
  for (auto& p : posters)
    p.join();
  bool onQueue = false;
  ASSERT_TRUE(queue.RunAndWait([&] { onQueue = queue.IsCurrent(); }, 10s));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.IsCurrent());
  EXPECT_EQ(maxConcurrent.load(), 1);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(seen[i], i);
}

TEST(ThreadSerialQueue, DelayedTasksAndBoundedWait) {
  ThreadSerialQueue queue("com.quorvane.test");
  std::atomic<bool> fired{false};
  queue.PostAfter(20ms, [&] { fired = true; });
  // A task stuck behind a slow one: the wait gives up at its limit.
  std::atomic<bool> release{false};
  queue.Post([&] {
    while (!release)
      std::this_thread::sleep_for(1ms);
  });
  EXPECT_FALSE(queue.RunAndWait([] {}, 30ms));
  release = true;
  EXPECT_TRUE(queue.RunAndWait([] {}, 10s));
  // The delayed task came due long ago; the bound is only a guard against a hang.
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !fired && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  // Waiting on itself would deadlock; it refuses instead.
  bool refused = false;
  ASSERT_TRUE(queue.RunAndWait([&] { refused = !queue.RunAndWait([] {}, 1s); }, 10s));
  EXPECT_TRUE(refused);
}

TEST(ManualSerialQueue, RunsOnlyWhenAskedAndHonoursDelays) {
  ManualSerialQueue queue;
  std::vector<int> order;
  auto t0 = std::chrono::steady_clock::time_point(1h);
  queue.SetNow(t0);
  queue.PostAfter(30s, [&] { order.push_back(3); });
  queue.Post([&] {
    order.push_back(1);
    queue.Post([&] { order.push_back(2); });
  });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(queue.RunPending(), 2u);
  EXPECT_EQ(queue.RunDue(t0 + 29s), 0u);
  EXPECT_EQ(queue.RunDue(t0 + 30s), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainExecutor, GlibAndManualRunOnTheirMainThread) {
  GMainContext* context = g_main_context_new();
  GlibMainExecutor main(context);
  std::atomic<bool> ranOnMain{false};
  std::thread other([&] { main.Post([&] { ranOnMain = main.IsMainThread(); }); });
  other.join();
  ASSERT_TRUE(g_main_context_acquire(context));
  for (int i = 0; i < 100 && !ranOnMain; ++i)
    g_main_context_iteration(context, FALSE);
  g_main_context_release(context);
  g_main_context_unref(context);
  EXPECT_TRUE(ranOnMain);

  ManualExecutor manual;
  bool flag = false;
  manual.Post([&] { flag = manual.IsMainThread(); });
  EXPECT_EQ(manual.RunPending(), 1u);
  EXPECT_TRUE(flag);
}

// A main-thread-only entry point called from another thread stops a debug build at once, naming
// the function, rather than racing the main thread's state; on the main thread it passes.
TEST(MainThreadCheckDeathTest, OffTheMainThreadStopsADebugBuildNamingTheCaller) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ManualExecutor main;
  main.RunPending(); // this thread runs the executor: the main one
  CheckMainThread(main);
  struct Entry {
    static void Point(const MainExecutor& main) { CheckMainThread(main); }
  };
  EXPECT_DEATH(std::thread([&] { Entry::Point(main); }).join(),
               "CoreTest\\.cpp:[0-9]+: Point: called off the main thread");
}

TEST(ThreadSerialQueue, DestroyingWhileATimerWaitsDropsIt) {
  std::atomic<bool> ran{false};
  {
    ThreadSerialQueue queue("com.quorvane.test");
    queue.PostAfter(std::chrono::hours(1), [&] { ran = true; });
    ASSERT_TRUE(queue.RunAndWait([] {}, 10s)); // the worker is now waiting for the timer
  }
  EXPECT_FALSE(ran);
}
