#include "kioskhelper/KioskLogLimit.h"

#include "kioskhelper/KioskLog.h"

#include <optional>

namespace Quorvane::Kiosk {

KioskLogLimit::KioskLogLimit(Platform::Clock& clock, Options options)
    : clock_(clock), options_(options) {}

void KioskLogLimit::Error(const char* kind, const std::string& text) {
  const auto now = clock_.MonotonicNow();
  std::optional<std::string> summary;
  bool pass = false;
  {
    Platform::MutexLock lock(mutex_);
    auto& k = kinds_.try_emplace(kind, Kind{now, 0, 0}).first->second;
    if (now - k.windowStart >= options_.window) {
      if (k.heldBack > 0)
        summary = Format("%llu more like this (%s) in the last %.0f s",
                         static_cast<unsigned long long>(k.heldBack), kind,
                         std::chrono::duration<double>(now - k.windowStart).count());
      k = Kind{now, 0, 0};
    }
    if (k.written < options_.burst) {
      ++k.written;
      pass = true;
    } else {
      ++k.heldBack;
    }
  }
  if (summary)
    KioskLogError(*summary);
  if (pass)
    KioskLogError(text);
}

} // namespace Quorvane::Kiosk
