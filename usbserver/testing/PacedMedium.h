#pragma once
// A storage medium's pace for a scripted drive's data stages: each stage of N bytes takes N over
// the medium's rate, on the medium's own timeline. A stage starts when the medium is free and the
// request has arrived, and ends its duration later; the caller sleeps until that absolute end, so
// a sleep that overshoots on a busy machine delays this answer but not the medium: a caller that
// comes straight back for the next stage finds it started when the late wake-up began, not when
// the thread got the CPU again. Stages never overlap and never start before the medium is free,
// so nothing in front of it can beat its rate; the busy time is the sum of the stages' durations.
//
// Threads: any; stages from several threads queue on the medium in the order they take its lock.

#include "platform/core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Quorvane::Usb::Testing {

class PacedMedium {
public:
  explicit PacedMedium(double bytesPerSecond) : bytesPerSecond_(bytesPerSecond) {}

  // Blocks the caller for the medium's time of a stage of `bytes`.
  void Transfer(uint32_t bytes);
  double BusySeconds() const;
  double BytesPerSecond() const { return bytesPerSecond_; }

private:
  using Clock = std::chrono::steady_clock;
  const double bytesPerSecond_;
  mutable Platform::Mutex mutex_; // leaf lock
  Clock::time_point busyUntil_ QV_GUARDED_BY(mutex_){};
  Clock::duration lateness_ QV_GUARDED_BY(mutex_){};
  int64_t busyNs_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Usb::Testing
