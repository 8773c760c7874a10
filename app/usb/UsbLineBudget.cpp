/*
 * Grants kBurst lines per window, counts the rest, and reports that count at the first Take after
 * the window.
 */
#include "app/usb/UsbLineBudget.h"

namespace Quorvane::Usb {

UsbLineBudget::UsbLineBudget(Platform::Clock& clock) : clock_(clock) {}

bool UsbLineBudget::Take(std::optional<std::string>* summary) {
  const auto now = clock_.MonotonicNow();
  Platform::MutexLock lock(mutex_);
  if (!started_ || now - windowStart_ >= kWindow) {
    // With a null `summary` the count is lost, as held_ is zeroed either way.
    if (held_ && summary)
      *summary = std::to_string(held_) + " more lines like these not copied";
    started_ = true;
    windowStart_ = now;
    taken_ = 0;
    held_ = 0;
  }
  if (taken_ < kBurst) {
    ++taken_;
    return true;
  }
  ++held_;
  return false;
}

} // namespace Quorvane::Usb
