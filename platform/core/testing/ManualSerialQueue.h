#pragma once

#include "platform/core/Mutex.h"
#include "platform/core/SerialQueue.h"

#include <chrono>
#include <deque>
#include <map>

namespace Quorvane::Platform {

// Runs tasks only inside RunPending/RunDue, on the caller's thread. Delayed tasks use the
// monotonic time passed to RunDue.
class ManualSerialQueue final : public SerialQueue {
public:
  void Post(Task task) override;
  void PostAfter(std::chrono::milliseconds delay, Task task) override;
  bool IsCurrent() const override;

  // Runs ready tasks (including ones they post) until none is left; returns how many ran.
  size_t RunPending();
  // Moves delayed tasks whose time (posted-at `now` + delay) has come to the ready list and runs.
  size_t RunDue(std::chrono::steady_clock::time_point now);
  size_t PendingCount() const;
  size_t DelayedCount() const;
  void SetNow(std::chrono::steady_clock::time_point now);

private:
  mutable Mutex mutex_; // never held while a task runs
  std::deque<Task> ready_ QV_GUARDED_BY(mutex_);
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed_ QV_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point now_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
