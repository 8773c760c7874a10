#pragma once
// Holds back log lines that something outside the program can make as fast as it likes (a
// machine's messages, a relay's packets, a helper's output): each kind of line (its text with
// the numbers taken out) passes `burst` times per window, the rest are counted, and once the
// window has passed one line says how many were held back ("N more like this"), so a flood costs
// a few lines every few seconds instead of filling the disk.
//
// Threads: any. Admit and Flush take a leaf lock and never call out while holding it.

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Logging {

class LogRateLimit {
public:
  struct Options {
    std::chrono::milliseconds window{5000};
    size_t burst = 20;     // lines of one kind written per window
    size_t maxKinds = 256; // kinds tracked at once; the rest share one kind
    size_t kindChars = 80; // of the line's start that tell its kind
  };

  LogRateLimit(Platform::Clock& clock, Options options);

  struct Decision {
    // Summaries now due (of this kind and of others whose window has passed), to write first.
    std::vector<std::string> summaries;
    bool write = false; // the line itself
  };
  Decision Admit(std::string_view line);
  // The summaries of every kind that held lines back, whatever its window (at shutdown).
  std::vector<std::string> TakeAll();

  // The line's kind: its first `chars` characters with each word (a run of letters and digits)
  // that holds a digit as one "#".
  static std::string KindOf(std::string_view line, size_t chars);
  static std::string Summary(uint64_t heldBack, double seconds, std::string_view kind);
  static constexpr const char* kOtherKind = "(other lines)";

private:
  struct Kind {
    std::chrono::steady_clock::time_point windowStart;
    size_t written = 0;
    uint64_t heldBack = 0;
  };
  // Summaries of kinds whose window has passed; those kinds start afresh. Lock held.
  void TakeDueLocked(std::chrono::steady_clock::time_point now, std::vector<std::string>& out)
      QV_REQUIRES(mutex_);
  Kind& KindLocked(const std::string& key, std::chrono::steady_clock::time_point now)
      QV_REQUIRES(mutex_);

  Platform::Clock& clock_;
  const Options options_;
  Platform::Mutex mutex_; // leaf lock
  std::map<std::string, Kind> kinds_ QV_GUARDED_BY(mutex_);
  size_t holding_ QV_GUARDED_BY(mutex_) = 0; // kinds with lines held back
};

} // namespace Quorvane::Logging
