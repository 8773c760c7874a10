// Timers, observable values and background work: the runtime every main-thread object uses.

#include "platform/core/BackgroundWork.h"
#include "platform/core/GlibWorkQueue.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/MainLoopTurn.h"
#include "platform/core/Observable.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace Quorvane::Platform;
using namespace std::chrono_literals;

TEST(ManualExecutorTimers, OneShotRepeatingAndCancelFollowTheFakeClock) {
  ManualExecutor main;
  std::vector<std::string> log;
  auto once = main.PostAfter(500ms, [&] { log.push_back("once"); });
  auto tick = main.PostRepeating(200ms, [&] { log.push_back("tick"); });
  auto never = main.PostAfter(300ms, [&] { log.push_back("never"); });
  never.Cancel();
  // No order among work here: a high-priority timer is one more timer on the fake clock.
  auto urgent = main.PostRepeatingHighPriority(250ms, [&] { log.push_back("urgent"); });
  EXPECT_EQ(main.TimerCount(), 3u);

  main.Advance(199ms);
  EXPECT_TRUE(log.empty());
  main.Advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"tick"}));
  main.Advance(400ms); // ticks at 400 and 600, the one-shot at 500, urgent at 250 and 500
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "urgent", "tick", "once", "urgent", "tick"}));
  EXPECT_FALSE(once.Active()); // fired
  tick.Cancel();
  urgent = {};
  main.Advance(1s);
  EXPECT_EQ(log.size(), 6u);
  EXPECT_EQ(main.TimerCount(), 0u);
}

TEST(ManualExecutorTimers, DroppingTheHandleCancelsAndATimerMayCancelItself) {
  ManualExecutor main;
  int fired = 0;
  {
    auto dropped = main.PostAfter(10ms, [&] { ++fired; });
  }
  TimerHandle self;
  int ticks = 0;
  self = main.PostRepeating(10ms, [&] {
    if (++ticks == 3)
      self.Cancel();
  });
  // A timer that posts work: the posted task runs before the clock moves on.
  std::vector<int> order;
  auto poster = main.PostAfter(15ms, [&] { main.Post([&] { order.push_back(1); }); });
  auto later = main.PostAfter(16ms, [&] { order.push_back(2); });
  main.Advance(100ms);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

class GlibLoop : public ::testing::Test {
protected:
  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
  }
  void TearDown() override {
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

TEST_F(GlibLoop, TimersRunOnTheContextAndStopWhenCancelled) {
  GlibMainExecutor main(context_);
  EXPECT_TRUE(main.IsMainThread()); // set-up code before the loop runs
  std::thread([&] { EXPECT_FALSE(main.IsMainThread()); }).join();
  std::vector<std::string> log;
  auto cancelled = main.PostAfter(1ms, [&] { log.push_back("cancelled"); });
  cancelled.Cancel();
  // Posted ahead of the repeating timer: a loaded machine may let a millisecond pass before the
  // loop runs, and of two timers due at once the loop runs the one posted first.
  auto first = main.PostAfter(0ms, [&] { log.push_back("first"); });
  int ticks = 0;
  TimerHandle repeating;
  repeating = main.PostRepeating(1ms, [&] {
    log.push_back("tick");
    if (++ticks == 3) {
      repeating.Cancel();
      main.Post([&] { g_main_loop_quit(loop_); });
    }
  });
  g_main_loop_run(loop_);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.front(), "first");
  EXPECT_EQ(std::count(log.begin(), log.end(), "tick"), 3);
  EXPECT_FALSE(first.Active());
  // A handle kept after its timer fired cancels nothing and frees cleanly.
  first.Cancel();
}

// A post made on the main thread runs at once under GLib, so a subscriber runs inside Set: one
// that drops another's subscription and subscribes a third must leave the list Set walks intact.
TEST_F(GlibLoop, ASubscriberRunInsideSetMayChangeTheSubscriptions) {
  GlibMainExecutor main(context_);
  std::vector<std::string> log;
  // From inside the loop, where the context is owned and posts run at once.
  auto inLoop = main.PostAfter(0ms, [&] {
    Observable<int> value(main, 0);
    Subscription first, second;
    std::vector<Subscription> added;
    first = value.Subscribe([&](int v) {
      log.push_back("first " + std::to_string(v));
      if (v == 1) {
        second = Subscription();
        for (int i = 0; i < 8; ++i) // enough to move the list's storage
          added.push_back(value.Subscribe([](int) {}));
      }
    });
    second = value.Subscribe([&](int v) { log.push_back("second " + std::to_string(v)); });
    value.Set(1);
    value.Set(2);
    g_main_loop_quit(loop_);
  });
  g_main_loop_run(loop_);
  EXPECT_EQ(log, (std::vector<std::string>{"first 0", "second 0", "first 1", "first 2"}));
}

// Work that keeps the loop busy just ahead of the default priority (where input runs, ahead of
// posts and ordinary timers) starves an ordinary timer; the high-priority one still fires on time,
// and stops once its handle is dropped.
TEST_F(GlibLoop, AHighPriorityTimerRunsAheadOfBusyWorkUntilDropped) {
  GlibMainExecutor main(context_);
  GSource* busy = g_idle_source_new();
  g_source_set_priority(busy, G_PRIORITY_DEFAULT - 1);
  g_source_set_callback(
      busy, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(busy, context_);
  int ordinary = 0, urgent = 0;
  auto starved = main.PostRepeating(1ms, [&] { ++ordinary; });
  {
    auto handle = main.PostRepeatingHighPriority(1ms, [&] { ++urgent; });
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (urgent < 3 && g_get_monotonic_time() < end)
      g_main_context_iteration(context_, TRUE);
  }
  EXPECT_EQ(urgent, 3);
  EXPECT_EQ(ordinary, 0);
  starved.Cancel();
  g_source_destroy(busy);
  g_source_unref(busy);
  g_usleep(5000);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  EXPECT_EQ(urgent, 3) << "fired after its handle was dropped";
}

// Posts and ordinary timers that keep the loop busy (a worker's posts queued without a break, a
// timer due again at once) must leave a source at G_PRIORITY_HIGH_IDLE its turns: WebKit
// dispatches the page's messages and the results of scripts there, which a backlog of answers to
// a page held off for minutes on a loaded machine. The busy work keeps running beside it.
TEST_F(GlibLoop, BusyPostsAndTimersLeaveWebKitsPriorityItsTurns) {
  GlibMainExecutor main(context_);
  std::atomic<int> queued{0};
  std::atomic<bool> stop{false};
  int posted = 0, timed = 0, toolkit = 0;
  std::thread worker([&] {
    while (!stop) {
      if (queued >= 8) {
        std::this_thread::yield();
        continue;
      }
      ++queued;
      main.Post([&] {
        --queued;
        ++posted;
      });
    }
  });
  TimerHandle next;
  std::function<void()> again = [&] {
    ++timed;
    next = main.PostAfter(0ms, again);
  };
  next = main.PostAfter(0ms, again);
  GSource* webkit = g_idle_source_new();
  g_source_set_priority(webkit, G_PRIORITY_HIGH_IDLE);
  g_source_set_callback(
      webkit,
      [](gpointer data) -> gboolean {
        ++*static_cast<int*>(data);
        return G_SOURCE_CONTINUE;
      },
      &toolkit, nullptr);
  g_source_attach(webkit, context_);
  const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while ((toolkit < 100 || posted < 100 || timed < 100) && g_get_monotonic_time() < end)
    g_main_context_iteration(context_, TRUE);
  stop = true;
  worker.join();
  next.Cancel();
  g_source_destroy(webkit);
  g_source_unref(webkit);
  EXPECT_GE(toolkit, 100) << "busy posts and timers held off WebKit's priority";
  EXPECT_GE(posted, 100);
  EXPECT_GE(timed, 100);
}

// A backlog of the main thread's own work (on a starved machine, every answer a page waits for
// falling due at once) takes turns with a source at WebKit's priority, where the page's messages,
// replies and script results are dispatched: however long the backlog, no more than one turn of it
// runs between two of that source's. Each task here outlasts a turn, so a turn is one task. (As a
// GLib source per task, the whole backlog ran in one iteration ahead of WebKit's next turn, and a
// page's calls waited minutes on it.)
TEST_F(GlibLoop, ABacklogOfWorkRunsInTurnsWithWebKitsPriority) {
  constexpr int kBacklog = 60;
  for (bool timers : {false, true}) {
    SCOPED_TRACE(timers ? "timers due at once" : "posts queued by a worker");
    GlibMainExecutor main(context_);
    int ran = 0, sinceTurn = 0, mostBetweenTurns = 0;
    const auto task = [&] {
      ++ran;
      ++sinceTurn;
      const gint64 until = g_get_monotonic_time() + 2 * GlibWorkQueue::kTurn.count();
      while (g_get_monotonic_time() < until) {
      }
    };
    std::vector<TimerHandle> handles;
    if (timers) {
      for (int i = 0; i < kBacklog; ++i)
        handles.push_back(main.PostAfter(0ms, task));
    } else {
      std::thread([&] {
        for (int i = 0; i < kBacklog; ++i)
          main.Post(task);
      }).join();
    }
    struct Turns {
      int* sinceTurn;
      int* most;
    } turns{&sinceTurn, &mostBetweenTurns};
    GSource* webkit = g_idle_source_new();
    g_source_set_priority(webkit, G_PRIORITY_HIGH_IDLE);
    g_source_set_callback(
        webkit,
        [](gpointer data) -> gboolean {
          auto* turns = static_cast<Turns*>(data);
          *turns->most = std::max(*turns->most, *turns->sinceTurn);
          *turns->sinceTurn = 0;
          return G_SOURCE_CONTINUE;
        },
        &turns, nullptr);
    g_source_attach(webkit, context_);
    while (ran < kBacklog)
      g_main_context_iteration(context_, TRUE);
    g_source_destroy(webkit);
    g_source_unref(webkit);
    mostBetweenTurns = std::max(mostBetweenTurns, sinceTurn);
    EXPECT_LE(mostBetweenTurns, 1) << "the backlog held off WebKit's priority";
  }
}

// A worker posting while the loop stands between iterations (the context free to take) must not
// run the task itself: it runs on the loop's thread at its next iteration. The process's default
// context is every worker's thread-default one, which is what lets a worker take it.
TEST(GlibMainExecutorTest, APostFromAWorkerRunsOnTheLoopsThreadEvenWhileTheContextIsFree) {
  GlibMainExecutor main;
  std::thread::id ranOn;
  std::thread([&] { main.Post([&] { ranOn = std::this_thread::get_id(); }); }).join();
  EXPECT_EQ(ranOn, std::thread::id()) << "the task ran on the posting worker";
  for (int i = 0; i < 100 && ranOn == std::thread::id(); ++i)
    g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A view's late answer, posted from a worker just before the view and its executor went, must not
// run against them on the context that outlives them.
TEST_F(GlibLoop, WhatIsStillQueuedWhenTheExecutorGoesNeverRuns) {
  std::vector<std::string> ran;
  TimerHandle timer; // held past its executor, as an owner that outlives it would
  {
    GlibMainExecutor gone(context_);
    // Workers' posts queue; the main thread's would run at once while the loop is not running.
    std::thread([&] { gone.Post([&] { ran.push_back("post"); }); }).join();
    timer = gone.PostAfter(0ms, [&] { ran.push_back("timer"); });
  }
  GlibMainExecutor next(context_);
  std::thread([&] {
    next.Post([&] {
      ran.push_back("next");
      g_main_loop_quit(loop_);
    });
  }).join();
  g_main_loop_run(loop_);
  EXPECT_EQ(ran, (std::vector<std::string>{"next"}));
}

TEST(Observable, SubscribersGetTheCurrentValueThenEveryChangeInOrder) {
  ManualExecutor main;
  main.RunPending(); // makes this thread the main one
  Observable<int> value(main, 1);
  std::vector<int> a, b;
  auto subA = value.Subscribe([&](int v) { a.push_back(v); });
  value.Set(2);
  auto subB = value.Subscribe([&](int v) { b.push_back(v); });
  value.Set(2);
  value.Set(3);
  EXPECT_TRUE(a.empty()); // delivered through the executor, never inline
  main.RunPending();
  EXPECT_EQ(a, (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(b, (std::vector<int>{2, 2, 3}));

  // A dropped token stops delivery, even of a value already posted.
  value.Set(4);
  { auto gone = std::move(subA); }
  main.RunPending();
  EXPECT_EQ(a.back(), 3);
  EXPECT_EQ(b.back(), 4);
}

TEST(Observable, DropFirstRemoveDuplicatesMapAndCombine) {
  ManualExecutor main;
  main.RunPending();
  Observable<bool> hdr(main, false), colour(main, false), allScreens(main, false);
  std::vector<std::tuple<bool, bool, bool>> combined;
  auto sub = CombineLatest(hdr.Values(), colour.Values(), allScreens.Values())
                 .DropFirst()
                 .Subscribe([&](const auto& t) { combined.push_back(t); });
  main.RunPending();
  EXPECT_TRUE(combined.empty()); // the first combined value is dropped
  colour.Set(true);
  hdr.Set(true);
  main.RunPending();
  ASSERT_EQ(combined.size(), 2u);
  EXPECT_EQ(combined[1], std::make_tuple(true, true, false));

  Observable<std::optional<int>> choice(main, std::nullopt), wait(main, std::nullopt);
  std::vector<bool> cardUp;
  auto present = [](const std::optional<int>& v) { return v.has_value(); };
  auto sub2 =
      CombineLatest(choice.Values().Map(present), wait.Values().Map(present))
          .Map([](const std::tuple<bool, bool>& t) { return std::get<0>(t) || std::get<1>(t); })
          .RemoveDuplicates()
          .Subscribe([&](bool up) { cardUp.push_back(up); });
  choice.Set(7);
  wait.Set(8); // still up: dropped as a repeat
  choice.Set(std::nullopt);
  wait.Set(std::nullopt);
  main.RunPending();
  EXPECT_EQ(cardUp, (std::vector<bool>{false, true, false}));
}

TEST(BackgroundWork, ContinuationRunsOnMainUnlessCancelledOrOwnerGone) {
  ManualSerialQueue queue;
  ManualExecutor main;
  std::vector<int> results;
  auto owner = std::make_unique<BackgroundWork>(queue, main);
  auto kept =
      owner->Run<int>([](const CancelFlag&) { return 1; }, [&](int v) { results.push_back(v); });
  auto cancelledEarly =
      owner->Run<int>([](const CancelFlag&) { return 2; }, [&](int v) { results.push_back(v); });
  cancelledEarly.Cancel();
  bool sawCancel = false;
  auto cancelledLate = owner->Run<int>(
      [&](const CancelFlag& flag) {
        sawCancel = flag.Cancelled();
        return 3;
      },
      [&](int v) { results.push_back(v); });
  queue.RunPending();     // work done, continuations posted
  cancelledLate.Cancel(); // ... but cancelled before the main thread got to it
  main.RunPending();
  EXPECT_EQ(results, (std::vector<int>{1}));
  auto orphan =
      owner->Run<int>([](const CancelFlag&) { return 4; }, [&](int v) { results.push_back(v); });
  queue.RunPending();
  owner.reset(); // the owner goes before its continuation runs
  main.RunPending();
  EXPECT_EQ(results, (std::vector<int>{1}));
  EXPECT_FALSE(sawCancel);
}

TEST(BackgroundWork, WorkOnAThreadSeesItsCancel) {
  ThreadSerialQueue queue("com.quorvane.test.work");
  ManualExecutor main;
  BackgroundWork work(queue, main);
  std::atomic<bool> started{false};
  std::atomic<bool> stoppedEarly{false};
  auto handle = work.Run<int>(
      [&](const CancelFlag& flag) {
        started = true;
        while (!flag.Cancelled())
          std::this_thread::yield();
        stoppedEarly = true;
        return 0;
      },
      [&](int) { ADD_FAILURE() << "continuation after cancel"; });
  while (!started)
    std::this_thread::yield();
  handle.Cancel();
  ASSERT_TRUE(queue.RunAndWait([] {}, 10s));
  main.RunPending();
  EXPECT_TRUE(stoppedEarly);
}

// A turn ends by its own wake-up timer on an idle context, or by other work first; either way the
// timer is gone afterwards, and GLib reports no critical (as it does for a source removed by an id
// that has already run).
TEST_F(GlibLoop, AMainLoopTurnEndsAndLeavesNoTimerOrCritical) {
  struct Seen {
    int criticals = 0;
  } seen;
  const guint handler = g_log_set_handler(
      "GLib", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer data) {
        ++static_cast<Seen*>(data)->criticals;
      },
      &seen);
  bool ran = false;
  for (bool otherWork : {false, true}) {
    SCOPED_TRACE(otherWork ? "ended by other work" : "ended by its timer");
    GlibMainExecutor main(context_);
    if (otherWork)
      main.Post([&] { ran = true; });
    const gint64 start = g_get_monotonic_time();
    TurnMainLoopOnce(context_, 20ms);
    if (!otherWork) {
      EXPECT_GE(g_get_monotonic_time() - start, 15 * 1000) << "the turn did not block";
    }
    EXPECT_EQ(ran, otherWork);
    // Nothing of the turn stays on the context.
    EXPECT_FALSE(g_main_context_pending(context_));
  }
  g_log_remove_handler("GLib", handler);
  EXPECT_EQ(seen.criticals, 0);
}
