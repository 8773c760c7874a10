/*
 * Ready tasks run first in, first out. Delayed ones sit in a map ordered by due time until RunDue
 * moves them to the ready list, those with equal times in posting order. Due times count from the
 * time last given to SetNow or RunDue, so set it before posting a delayed task.
 */
#include "platform/core/testing/ManualSerialQueue.h"

namespace Quorvane::Platform {

void ManualSerialQueue::Post(Task task) {
  MutexLock lock(mutex_);
  ready_.push_back(std::move(task));
}

void ManualSerialQueue::PostAfter(std::chrono::milliseconds delay, Task task) {
  MutexLock lock(mutex_);
  delayed_.emplace(now_ + delay, std::move(task));
}

bool ManualSerialQueue::IsCurrent() const {
  return CurrentOnThisThread() == this;
}

size_t ManualSerialQueue::RunPending() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      MutexLock lock(mutex_);
      if (ready_.empty())
        break;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    // Put back after the task, so that a task draining another queue on this thread still finds
    // its own queue current afterwards.
    const SerialQueue* outer = CurrentOnThisThread();
    CurrentOnThisThread() = this;
    task();
    CurrentOnThisThread() = outer;
    ++ran;
  }
  return ran;
}

size_t ManualSerialQueue::RunDue(std::chrono::steady_clock::time_point now) {
  {
    MutexLock lock(mutex_);
    now_ = now;
    // The due time itself counts: posted at 100 ms with a 50 ms delay, a task stays at 149 and
    // moves at 150.
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
  }
  return RunPending();
}

size_t ManualSerialQueue::PendingCount() const {
  MutexLock lock(mutex_);
  return ready_.size();
}

size_t ManualSerialQueue::DelayedCount() const {
  MutexLock lock(mutex_);
  return delayed_.size();
}

void ManualSerialQueue::SetNow(std::chrono::steady_clock::time_point now) {
  MutexLock lock(mutex_);
  now_ = now;
}

} // namespace Quorvane::Platform
