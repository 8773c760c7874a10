#pragma once

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

#include <chrono>

namespace Quorvane::Platform {

// Stands still until told to move; both clocks move together.
class FakeClock final : public Clock {
public:
  explicit FakeClock(double wallSeconds = 1767225600.0);
  std::chrono::system_clock::time_point WallNow() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;

  void Advance(std::chrono::nanoseconds by);
  void AdvanceSeconds(double seconds);
  void SetWallSeconds(double seconds); // the monotonic clock is left alone

private:
  Mutex mutex_; // leaf lock
  std::chrono::system_clock::time_point wall_ QV_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point mono_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
