#pragma once

#include <cstdint>
#include <string>

#include "transport/base/Mutex.h"

namespace Quorvane::Transport::Log {

// Holds back a line that outside input can repeat at will (a machine's bytes, a relay's packets,
// the rendezvous service's messages): within each window the first `burst` lines are written and
// the rest only counted; the first line after the window says how many were held back, as
// "N more like this". One limiter per kind of line. Time is handed in by the caller, from the
// clock its component runs on, so tests move it as they like.
//
// Threads: any; the limiter locks itself (a leaf lock) and never writes under its lock.
class LogLimiter {
public:
  static constexpr uint64_t kDefaultWindowMs = 5000;

  explicit LogLimiter(const char* tag, uint32_t burst = 1, uint64_t windowMs = kDefaultWindowMs);
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;
  // Tells what is still held back: a flood that stopped is not left untold.
  ~LogLimiter();

  // Writes the line (formatted as Log::Write does) unless the window's burst is spent.
  void Write(uint64_t nowMs, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Whether a line now would be written; a caller that must do work to build its line asks first
  // and then calls Write (or Held when it does not). Counts nothing.
  bool WouldWrite(uint64_t nowMs) const;
  // Counts a line the caller did not build because WouldWrite said no.
  void Held();
  // Writes the summary of a window that has run out with lines held back, when no later line
  // came to carry it; a component calls it from its periodic turn.
  void Flush(uint64_t nowMs);
  // Lines held back since the limiter was made.
  uint64_t HeldTotal() const;

private:
  // Opens a new window when the current one has run out; answers the count to summarise.
  uint64_t RollLocked(uint64_t nowMs) QV_REQUIRES(mutex_);
  void WriteSummary(uint64_t held, const std::string& like) const;

  const char* const tag_;
  const uint32_t burst_;
  const uint64_t windowMs_;
  mutable Mutex mutex_;
  bool started_ QV_GUARDED_BY(mutex_) = false;
  uint64_t windowStartMs_ QV_GUARDED_BY(mutex_) = 0;
  uint32_t writtenInWindow_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t heldInWindow_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t heldTotal_ QV_GUARDED_BY(mutex_) = 0;
  std::string lastWritten_ QV_GUARDED_BY(mutex_); // what "like this" refers to
};

} // namespace Quorvane::Transport::Log
