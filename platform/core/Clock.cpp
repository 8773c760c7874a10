/*
 * Derives wall seconds and a default boot time from a clock's two virtual readings, and implements
 * the real clock, which overrides BootNow because steady_clock stands still during a suspend on
 * Linux.
 */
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
  // Summed in whole nanoseconds: 2 s and 5 ns give 2000000005.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

} // namespace Quorvane::Platform
