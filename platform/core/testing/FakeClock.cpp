/*
 * Keeps a wall time and a monotonic time that move only on request, behind one mutex so that
 * several threads may use them.
 */
#include "platform/core/testing/FakeClock.h"

namespace Quorvane::Platform {

FakeClock::FakeClock(double wallSeconds) : mono_(std::chrono::hours(1)) {
  SetWallSeconds(wallSeconds);
}

std::chrono::system_clock::time_point FakeClock::WallNow() {
  MutexLock lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point FakeClock::MonotonicNow() {
  MutexLock lock(mutex_);
  return mono_;
}

// Both times move under one lock, though a caller reading them in two calls may still straddle an
// advance.
void FakeClock::Advance(std::chrono::nanoseconds by) {
  MutexLock lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  mono_ += by;
}

void FakeClock::AdvanceSeconds(double seconds) {
  // Anything below a nanosecond is cut off; 0.25 becomes 250,000,000 ns.
  Advance(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

void FakeClock::SetWallSeconds(double seconds) {
  MutexLock lock(mutex_);
  wall_ = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

} // namespace Quorvane::Platform
