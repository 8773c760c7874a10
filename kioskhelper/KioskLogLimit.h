#pragma once
// Holds back the helper's lines that any local account can make as often as it likes (a
// connection refused, a caller over its connection limit): each kind passes `burst` times per
// window, the rest are counted, and once the window has passed one line says how many of that
// kind were held back ("N more like this"). Kinds are the code's own fixed names, never the
// caller's text, so their number is bounded by the code.
//
// Threads: any; a leaf lock, never held while a line is written.

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

class KioskLogLimit {
public:
  struct Options {
    std::chrono::milliseconds window{5000};
    size_t burst = 10;
  };
  KioskLogLimit(Platform::Clock& clock, Options options);

  // KioskLogError(text) unless `kind` has had its burst in this window; a summary of what the
  // last window held back of `kind` comes first.
  void Error(const char* kind, const std::string& text);
  // The summaries of every kind still holding lines back, whatever its window: a flood that
  // stopped leaves no later line of its kind to carry its count (at the server's end).
  void Flush();

private:
  struct Kind {
    std::chrono::steady_clock::time_point windowStart;
    size_t written = 0;
    uint64_t heldBack = 0;
  };
  static std::string Summary(const Kind& k, const std::string& kind,
                             std::chrono::steady_clock::time_point now);

  Platform::Clock& clock_;
  const Options options_;
  Platform::Mutex mutex_;
  std::map<std::string, Kind> kinds_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Kiosk
