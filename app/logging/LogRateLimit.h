#pragma once
// Holds back log lines that something outside the program can make as fast as it likes (a
// machine's messages, a relay's packets, a helper's output): each kind of line (its text with
// the numbers taken out) passes `burst` times per window, the rest are counted, and once the
// window has passed one line says how many were held back ("N more like this"), so a flood costs
// a few lines every few seconds instead of filling the disk.
//
// A peer can also repeat a whole sequence of lines of many kinds, each too seldom for its own
// limit (a machine that breaks every session it accepts, so each reconnect logs a connect's worth
// of lines). Whoever sees that asks the limit to hold repeats for a while: until then, a kind
// already written (before the hold began or during it) is held back, new kinds still pass once,
// and one line every `repeatSummaryEvery` says how many were held.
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
    std::chrono::milliseconds repeatSummaryEvery{30000};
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
  // Holds repeated kinds back from now until `span` has passed; a later call extends the hold.
  void HoldRepeatsFor(std::chrono::milliseconds span);

  // The line's kind: its first `chars` characters with each word (a run of letters and digits)
  // that holds a digit as one "#".
  static std::string KindOf(std::string_view line, size_t chars);
  static std::string Summary(uint64_t heldBack, double seconds, std::string_view kind);
  static std::string RepeatSummary(uint64_t heldBack, double seconds);
  static constexpr const char* kOtherKind = "(other lines)";

private:
  struct Kind {
    std::chrono::steady_clock::time_point windowStart;
    size_t written = 0;
    uint64_t heldBack = 0;
    uint64_t hold = 0; // the last hold of repeats this kind was written in (or seen before)
  };
  static void Restart(Kind& kind, std::chrono::steady_clock::time_point now);
  // The count of repeats held back, once it is due (or at once with `all`). Lock held.
  void TakeRepeatsLocked(std::chrono::steady_clock::time_point now, bool all,
                         std::vector<std::string>& out) QV_REQUIRES(mutex_);
  // Whether a hold of repeats keeps this line back; notes the kind as written in the hold.
  bool RepeatHeldLocked(Kind& kind, std::chrono::steady_clock::time_point now) QV_REQUIRES(mutex_);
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
  uint64_t hold_ QV_GUARDED_BY(mutex_) = 0;  // holds of repeats begun
  std::chrono::steady_clock::time_point holdUntil_ QV_GUARDED_BY(mutex_){};
  std::chrono::steady_clock::time_point repeatsSince_ QV_GUARDED_BY(mutex_){};
  uint64_t repeatsHeld_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Logging
