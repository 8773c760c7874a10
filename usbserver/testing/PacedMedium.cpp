#include "usbserver/testing/PacedMedium.h"

#include <algorithm>
#include <thread>

namespace Quorvane::Usb::Testing {

void PacedMedium::Transfer(uint32_t bytes) {
  auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(bytes / bytesPerSecond_));
  Clock::time_point end;
  {
    Platform::MutexLock lock(mutex_);
    // The caller's own gap since its last answer counts; the scheduler's lateness does not.
    auto arrived = Clock::now() - lateness_;
    lateness_ = {};
    end = std::max(arrived, busyUntil_) + duration;
    busyUntil_ = end;
    busyNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  }
  std::this_thread::sleep_until(end);
  auto woke = Clock::now();
  Platform::MutexLock lock(mutex_);
  if (end == busyUntil_ && woke > end)
    lateness_ = woke - end; // only the last stage's: lateness never adds up across stages
}

double PacedMedium::BusySeconds() const {
  Platform::MutexLock lock(mutex_);
  return double(busyNs_) / 1e9;
}

} // namespace Quorvane::Usb::Testing
