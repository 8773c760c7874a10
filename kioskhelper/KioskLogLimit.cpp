/*
 * Decides under the mutex which lines pass, using per-kind counters that Error and Flush share,
 * and keeps the outcome in locals so that KioskLogError runs only after the lock is released.
 */
#include "kioskhelper/KioskLogLimit.h"

#include "kioskhelper/KioskLog.h"

#include <optional>

namespace Quorvane::Kiosk {

KioskLogLimit::KioskLogLimit(Platform::Clock& clock, Options options)
    : clock_(clock), options_(options) {}

std::string KioskLogLimit::Summary(const Kind& k, const std::string& kind,
                                   std::chrono::steady_clock::time_point now) {
  return Format("%llu more like this (%s) in the last %.0f s",
                static_cast<unsigned long long>(k.heldBack), kind.c_str(),
                std::chrono::duration<double>(now - k.windowStart).count());
}

void KioskLogLimit::Flush() {
  const auto now = clock_.MonotonicNow();
  std::vector<std::string> summaries;
  {
    Platform::MutexLock lock(mutex_);
    for (auto& [name, k] : kinds_) {
      if (k.heldBack == 0)
        continue;
      summaries.push_back(Summary(k, name, now));
      // Only the count is cleared: the window and its spent burst stay, so a second flush is
      // silent and the kind remains held back until its window ends.
      k.heldBack = 0;
    }
  }
  for (const auto& line : summaries)
    KioskLogError(line);
}

void KioskLogLimit::Error(const char* kind, const std::string& text) {
  const auto now = clock_.MonotonicNow();
  std::optional<std::string> summary;
  bool pass = false;
  {
    Platform::MutexLock lock(mutex_);
    auto& k = kinds_.try_emplace(kind, Kind{now, 0, 0}).first->second;
    if (now - k.windowStart >= options_.window) {
      if (k.heldBack > 0)
        summary = Summary(k, kind, now);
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
