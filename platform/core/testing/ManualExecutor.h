#pragma once

#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"
#include "platform/core/testing/FakeClock.h"

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <thread>

namespace Quorvane::Platform {

// Runs posted tasks only inside RunPending/RunDue/Advance, on the caller's thread, which counts as
// the main one. Timers follow the monotonic time of a FakeClock (its own when none is given).
class ManualExecutor final : public MainExecutor {
public:
  ManualExecutor();
  explicit ManualExecutor(FakeClock& clock);
  void Post(Task task) override;
  bool IsMainThread() const override;
  TimerHandle PostAfter(std::chrono::milliseconds delay, Task task) override;
  TimerHandle PostRepeating(std::chrono::milliseconds interval, Task task) override;
  TimerHandle PostRepeatingHighPriority(std::chrono::milliseconds interval, Task task) override;

  // Runs ready tasks (and the ones they post) until none is left; returns how many ran.
  size_t RunPending();
  // Runs the timers whose time has come on the clock as it stands, then ready tasks.
  size_t RunDue();
  // Moves the clock forward by `by` in steps, stopping at each timer's time to run it (and the
  // tasks it posts) in time order; returns how many tasks and timers ran.
  size_t Advance(std::chrono::milliseconds by);
  size_t TimerCount() const; // timers not yet fired or cancelled
  FakeClock& Clock() { return *clock_; }

private:
  struct Timer {
    std::shared_ptr<TimerState> state;
    std::chrono::milliseconds interval; // zero for one-shot
  };
  TimerHandle AddTimer(std::chrono::milliseconds interval, Task task, bool repeat);
  bool RunOneDueTimer(); // the earliest due timer, if any

  std::unique_ptr<FakeClock> ownClock_;
  FakeClock* clock_;
  mutable Mutex mutex_; // never held while a task runs
  std::deque<Task> tasks_ QV_GUARDED_BY(mutex_);
  std::multimap<std::chrono::steady_clock::time_point, Timer> timers_ QV_GUARDED_BY(mutex_);
  std::thread::id runner_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
