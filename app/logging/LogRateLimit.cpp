/*
 * Decides for each line whether it may be written and turns the refused ones into counts reported
 * later. Admit reduces the line to its kind, collects the summaries that have come due, then
 * applies the hold on repeats and after it the kind's own burst limit. No timer runs here: a
 * summary surfaces only when a later Admit, for a line of whatever kind, or TakeAll picks it up.
 */
#include "app/logging/LogRateLimit.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace Quorvane::Logging {

namespace {
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
} // namespace

LogRateLimit::LogRateLimit(Platform::Clock& clock, Options options)
    : clock_(clock), options_(options) {}

// Punctuation and spaces are kept as they are, so "port 8080, try 2" becomes "port #, try #".
std::string LogRateLimit::KindOf(std::string_view line, size_t chars) {
  std::string kind;
  size_t i = 0;
  while (i < line.size() && kind.size() < chars) {
    if (!IsAlnum(line[i])) {
      kind += line[i++];
      continue;
    }
    // A word with a digit in it is a value (a count, an address, a hex or base64 id a peer
    // picks afresh each time), not part of the line's kind.
    const size_t start = i;
    // The word is scanned to its end even when only part of it still fits, so a digit late in a
    // long word still makes it "#".
    bool digit = false;
    for (; i < line.size() && IsAlnum(line[i]); ++i)
      digit = digit || IsDigit(line[i]);
    if (digit)
      kind += '#';
    else
      kind.append(line.substr(start, std::min(i - start, chars - kind.size())));
  }
  return kind;
}

std::string LogRateLimit::Summary(uint64_t heldBack, double seconds, std::string_view kind) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return "[LogLimit] " + std::to_string(heldBack) + " more like this in the last " + text +
         " s: " + std::string(kind);
}

std::string LogRateLimit::RepeatSummary(uint64_t heldBack, double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", seconds);
  return "[LogLimit] " + std::to_string(heldBack) +
         " more lines of kinds already written in the last " + text +
         " s, held back while a peer repeats itself";
}

void LogRateLimit::Restart(Kind& kind, std::chrono::steady_clock::time_point now) {
  kind.windowStart = now;
  kind.written = 0;
  kind.heldBack = 0;
}

void LogRateLimit::TakeRepeatsLocked(std::chrono::steady_clock::time_point now, bool all,
                                     std::vector<std::string>& out) {
  // Due when the hold has ended, when repeatSummaryEvery has passed since the last report, or when
  // the caller wants everything. With 10 repeats every 2 s from the start of a hold, the first
  // report after 30 s counts 150.
  if (repeatsHeld_ == 0 ||
      (!all && now < holdUntil_ && now - repeatsSince_ < options_.repeatSummaryEvery))
    return;
  out.push_back(
      RepeatSummary(repeatsHeld_, std::chrono::duration<double>(now - repeatsSince_).count()));
  repeatsHeld_ = 0;
  repeatsSince_ = now;
}

bool LogRateLimit::RepeatHeldLocked(Kind& kind, std::chrono::steady_clock::time_point now) {
  if (now >= holdUntil_)
    return false;
  // New kinds start with hold 0 while hold_ is at least 1 during a hold, so their first line falls
  // through to the burst check and only later ones are counted here.
  if (kind.hold == hold_) {
    ++repeatsHeld_;
    return true;
  }
  kind.hold = hold_;
  return false;
}

void LogRateLimit::HoldRepeatsFor(std::chrono::milliseconds span) {
  const auto now = clock_.MonotonicNow();
  Platform::MutexLock lock(mutex_);
  if (now >= holdUntil_) {
    // The kinds written lately are the ones a peer's repetition brings back.
    ++hold_;
    for (auto& [key, kind] : kinds_)
      kind.hold = hold_;
    repeatsSince_ = now;
  }
  // Taking the maximum means a shorter later call can't cut a running hold short.
  holdUntil_ = std::max(holdUntil_, now + span);
}

void LogRateLimit::TakeDueLocked(std::chrono::steady_clock::time_point now,
                                 std::vector<std::string>& out) {
  // holding_ equals the number of kinds with a nonzero heldBack; at zero the walk over the whole
  // map is saved. Whoever changes heldBack from or to zero must keep it in step.
  if (holding_ == 0)
    return;
  for (auto& [key, kind] : kinds_) {
    if (kind.heldBack == 0 || now - kind.windowStart < options_.window)
      continue;
    const double seconds = std::chrono::duration<double>(now - kind.windowStart).count();
    out.push_back(Summary(kind.heldBack, seconds, key));
    Restart(kind, now);
    --holding_;
  }
}

LogRateLimit::Kind& LogRateLimit::KindLocked(const std::string& key,
                                             std::chrono::steady_clock::time_point now) {
  auto it = kinds_.find(key);
  if (it != kinds_.end())
    return it->second;
  if (kinds_.size() >= options_.maxKinds) {
    // Kinds whose window has passed with nothing held back are forgotten first; when every
    // tracked kind is busy, new kinds share one.
    for (auto k = kinds_.begin(); k != kinds_.end();)
      k = k->second.heldBack == 0 && now - k->second.windowStart >= options_.window
              ? kinds_.erase(k)
              : std::next(k);
    if (kinds_.size() >= options_.maxKinds)
      return kinds_.try_emplace(kOtherKind, Kind{now, 0, 0, 0}).first->second;
  }
  return kinds_.emplace(key, Kind{now, 0, 0, 0}).first->second;
}

LogRateLimit::Decision LogRateLimit::Admit(std::string_view line) {
  const auto now = clock_.MonotonicNow();
  const std::string key = KindOf(line, options_.kindChars);
  Decision decision;
  Platform::MutexLock lock(mutex_);
  TakeDueLocked(now, decision.summaries);
  TakeRepeatsLocked(now, false, decision.summaries);
  Kind& kind = KindLocked(key, now);
  // Repeats are held before the burst check, so they use up none of the kind's burst and show up
  // only in the repeat count.
  if (RepeatHeldLocked(kind, now))
    return decision;
  // Restart can't wipe a pending count: TakeDueLocked has just reported and restarted, for the
  // same now, each expired kind that held lines back.
  if (now - kind.windowStart >= options_.window)
    Restart(kind, now);
  if (kind.written < options_.burst) {
    ++kind.written;
    decision.write = true;
  } else if (kind.heldBack++ == 0) {
    ++holding_;
  }
  return decision;
}

std::vector<std::string> LogRateLimit::TakeAll() {
  const auto now = clock_.MonotonicNow();
  std::vector<std::string> summaries;
  Platform::MutexLock lock(mutex_);
  for (auto& [key, kind] : kinds_) {
    if (kind.heldBack == 0)
      continue;
    const double seconds = std::chrono::duration<double>(now - kind.windowStart).count();
    summaries.push_back(Summary(kind.heldBack, seconds, key));
    // The window and its written count stay, so a kind over its burst is still held back until
    // that window ends.
    kind.heldBack = 0;
  }
  holding_ = 0;
  TakeRepeatsLocked(now, true, summaries);
  return summaries;
}

} // namespace Quorvane::Logging
