/*
 * Runs posted tasks and timers on whichever thread calls the Run methods or Advance, against a
 * fake clock. Post queues tasks in order, and AddTimer files timers by due time. RunDue fires due
 * timers one by one and empties the task queue after each, while Advance steps the clock from one
 * due time to the next instead of jumping to the end.
 */
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/FakeClock.h"

#include <algorithm>

namespace Quorvane::Platform {

ManualExecutor::ManualExecutor()
    : ownClock_(std::make_unique<FakeClock>()), clock_(ownClock_.get()) {}

ManualExecutor::ManualExecutor(FakeClock& clock) : clock_(&clock) {}

void ManualExecutor::Post(Task task) {
  MutexLock lock(mutex_);
  tasks_.push_back(std::move(task));
}

bool ManualExecutor::IsMainThread() const {
  MutexLock lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

TimerHandle ManualExecutor::AddTimer(std::chrono::milliseconds interval, Task task, bool repeat) {
  auto state = std::make_shared<TimerState>();
  state->task = std::move(task);
  // At least 1 ms: RunOneDueTimer takes an interval of zero for a one-shot, and a repeat that
  // never moved forward would keep RunDue looping.
  if (repeat)
    interval = std::max(interval, std::chrono::milliseconds(1));
  MutexLock lock(mutex_);
  timers_.emplace(clock_->MonotonicNow() + interval,
                  Timer{state, repeat ? interval : std::chrono::milliseconds(0)});
  return TimerHandle(std::move(state));
}

TimerHandle ManualExecutor::PostAfter(std::chrono::milliseconds delay, Task task) {
  return AddTimer(delay, std::move(task), false);
}

TimerHandle ManualExecutor::PostRepeating(std::chrono::milliseconds interval, Task task) {
  return AddTimer(interval, std::move(task), true);
}

TimerHandle ManualExecutor::PostRepeatingHighPriority(std::chrono::milliseconds interval,
                                                      Task task) {
  return AddTimer(interval, std::move(task), true);
}

size_t ManualExecutor::RunPending() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      MutexLock lock(mutex_);
      // The last thread to run work counts as the main one. This is set even with nothing queued,
      // so a test can claim the role with an empty run.
      runner_ = std::this_thread::get_id();
      if (tasks_.empty())
        break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

bool ManualExecutor::RunOneDueTimer() {
  Timer timer;
  std::chrono::steady_clock::time_point due;
  {
    MutexLock lock(mutex_);
    runner_ = std::this_thread::get_id();
    // Cancelled timers are dropped as they come up.
    while (!timers_.empty() && timers_.begin()->second.state->cancelled)
      timers_.erase(timers_.begin());
    if (timers_.empty() || timers_.begin()->first > clock_->MonotonicNow())
      return false;
    due = timers_.begin()->first;
    timer = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
  }
  auto& state = *timer.state;
  if (timer.interval.count() == 0) {
    auto task = std::move(state.task);
    state.task = nullptr;
    // Marked as spent before the call, so the state already reads as finished while the task runs.
    state.cancelled = true;
    task();
    return true;
  }
  // A copy keeps the closure alive while it runs, even if the state's own task is cleared
  // meanwhile.
  auto task = state.task;
  task();
  if (!state.cancelled) {
    MutexLock lock(mutex_);
    // Counted from the due time, not the current one, so repeats don't drift: a 200 ms timer due
    // at 200 but run at 450 is filed for 400 and catches up.
    timers_.emplace(due + timer.interval, std::move(timer));
  }
  return true;
}

size_t ManualExecutor::RunDue() {
  size_t ran = RunPending();
  while (RunOneDueTimer())
    ran += 1 + RunPending();
  return ran;
}

size_t ManualExecutor::Advance(std::chrono::milliseconds by) {
  auto end = clock_->MonotonicNow() + by;
  size_t ran = RunDue();
  for (;;) {
    std::chrono::steady_clock::time_point next;
    {
      MutexLock lock(mutex_);
      while (!timers_.empty() && timers_.begin()->second.state->cancelled)
        timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first > end)
        break;
      // Going from 200 to 600 ms with repeats of 200 and 250 ms and a one-shot at 500, the clock
      // stops at 250, 400, 500 and 600.
      next = timers_.begin()->first;
    }
    // A task may have moved the clock itself, and it must not be turned back.
    if (next > clock_->MonotonicNow())
      clock_->Advance(next - clock_->MonotonicNow());
    ran += RunDue();
  }
  if (end > clock_->MonotonicNow())
    clock_->Advance(end - clock_->MonotonicNow());
  return ran + RunDue();
}

size_t ManualExecutor::TimerCount() const {
  MutexLock lock(mutex_);
  size_t live = 0;
  for (const auto& [due, timer] : timers_)
    live += timer.state->cancelled ? 0 : 1;
  return live;
}

} // namespace Quorvane::Platform
