#pragma once
// Wall and monotonic time behind one seam, so that schedules and time stamps can be driven by a
// fake clock in tests.

#include "platform/core/Mutex.h"

#include <chrono>

namespace Quorvane::Platform {

class Clock {
public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  virtual std::chrono::steady_clock::time_point MonotonicNow() = 0;
  // Time since boot that keeps counting while the machine sleeps (CLOCK_BOOTTIME), for deadlines
  // and ages that must not pause across a suspend. Clocks without a suspend (fakes) may use the
  // monotonic time, which is what the default does.
  virtual std::chrono::nanoseconds BootNow();

  // Seconds since 1970-01-01 00:00 UTC, with fraction.
  double WallSeconds();
};

class SystemClock final : public Clock {
public:
  static SystemClock& Shared();
  std::chrono::system_clock::time_point WallNow() override;
  std::chrono::steady_clock::time_point MonotonicNow() override;
  std::chrono::nanoseconds BootNow() override;
};

} // namespace Quorvane::Platform
