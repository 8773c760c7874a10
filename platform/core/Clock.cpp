#include "platform/core/Clock.h"

#include <time.h>

namespace Quorvane::Platform {

double Clock::WallSeconds() {
  return std::chrono::duration<double>(WallNow().time_since_epoch()).count();
}

std::chrono::nanoseconds Clock::BootNow() {
  return MonotonicNow().time_since_epoch();
}

SystemClock& SystemClock::Shared() {
  static SystemClock* clock = new SystemClock(); // never destroyed: used during exit
  return *clock;
}

std::chrono::system_clock::time_point SystemClock::WallNow() {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::MonotonicNow() {
  return std::chrono::steady_clock::now();
}

std::chrono::nanoseconds SystemClock::BootNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts); // cannot fail for a valid clock id
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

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

void FakeClock::Advance(std::chrono::nanoseconds by) {
  MutexLock lock(mutex_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  mono_ += by;
}

void FakeClock::AdvanceSeconds(double seconds) {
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
