/*
 * Lets a burst of lines through per window of the caller's time and counts the rest. Write and
 * Flush both roll the window through RollLocked, which hands out the held count once and resets
 * it, so the caller that receives it must write the summary. Counts and excerpt are copied under
 * the mutex and logged after its release, so the sink never runs under this lock.
 */
#include "transport/base/LogLimiter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "transport/base/Log.h"

namespace Quorvane::Transport::Log {
namespace {
// Enough of the held-back kind to recognise it in the summary.
constexpr size_t kSummaryExcerpt = 120;
} // namespace

// Zero is raised to one, since a burst of zero would hold back every line. The tag pointer is
// kept, not copied, so its text must outlive the limiter.
LogLimiter::LogLimiter(const char* tag, uint32_t burst, uint64_t windowMs)
    : tag_(tag), burst_(burst == 0 ? 1 : burst), windowMs_(windowMs == 0 ? 1 : windowMs) {}

LogLimiter::~LogLimiter() {
  uint64_t held = 0;
  std::string like;
  {
    MutexLock lock(mutex_);
    held = heldInWindow_;
    like = lastWritten_;
  }
  if (held != 0)
    WriteSummary(held, like);
}

void LogLimiter::WriteSummary(uint64_t held, const std::string& like) const {
  Log::Write(tag_, "%llu more like this: %s", static_cast<unsigned long long>(held), like.c_str());
}

void LogLimiter::Flush(uint64_t nowMs) {
  uint64_t held = 0;
  std::string like;
  {
    MutexLock lock(mutex_);
    if (heldInWindow_ == 0)
      return;
    held = RollLocked(nowMs); // zero while the window lasts
    like = lastWritten_;
  }
  if (held != 0)
    WriteSummary(held, like);
}

uint64_t LogLimiter::RollLocked(uint64_t nowMs) {
  // With start 0 and length 5000, 4999 is still inside and 5000 opens a new window. Testing for an
  // earlier time first keeps the unsigned subtraction from wrapping.
  if (started_ && nowMs >= windowStartMs_ && nowMs - windowStartMs_ < windowMs_)
    return 0;
  started_ = true;
  windowStartMs_ = nowMs;
  writtenInWindow_ = 0;
  const uint64_t held = heldInWindow_;
  heldInWindow_ = 0;
  return held;
}

bool LogLimiter::WouldWrite(uint64_t nowMs) const {
  MutexLock lock(mutex_);
  if (!started_ || nowMs < windowStartMs_ || nowMs - windowStartMs_ >= windowMs_)
    return true;
  return writtenInWindow_ < burst_;
}

void LogLimiter::Held() {
  MutexLock lock(mutex_);
  ++heldInWindow_;
  ++heldTotal_;
}

uint64_t LogLimiter::HeldTotal() const {
  MutexLock lock(mutex_);
  return heldTotal_;
}

void LogLimiter::Write(uint64_t nowMs, const char* format, ...) {
  uint64_t summarise = 0;
  std::string like;
  {
    MutexLock lock(mutex_);
    summarise = RollLocked(nowMs);
    if (writtenInWindow_ >= burst_) {
      ++heldInWindow_;
      ++heldTotal_;
      return; // not even formatted: a flood costs a counter, not a line
    }
    ++writtenInWindow_;
    if (summarise != 0)
      like = lastWritten_;
  }
  char message[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0)
    return;
  if (summarise != 0)
    WriteSummary(summarise, like);
  Log::Write(tag_, "%s", message);
  MutexLock lock(mutex_);
  // For a cut line n is the full length, beyond the buffer; the minimum keeps the copy within it.
  lastWritten_.assign(message, std::min<size_t>(static_cast<size_t>(n), kSummaryExcerpt));
}

} // namespace Quorvane::Transport::Log
