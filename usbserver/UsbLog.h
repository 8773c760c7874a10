#pragma once
// The server's leveled log line writer, its process-wide stop flag, and the reading of its
// numeric environment variables.
//
// Threads: QuorvaneUsbLog and Shutdown may be used from any thread; the signal handler touches
// only an atomic flag and an eventfd.

#include "base/LogSink.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace Quorvane::Usb {

// Each format writes at most a burst of lines per few seconds; the rest are counted and summed up
// in one "N more like this" line once that time has passed.
void QuorvaneUsbLog(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define USB_LOG_ERR(...) ::Quorvane::Usb::QuorvaneUsbLog(0, "ERR", __VA_ARGS__)
#define USB_LOG_WARN(...) ::Quorvane::Usb::QuorvaneUsbLog(1, "WARN", __VA_ARGS__)
#define USB_LOG_INFO(...) ::Quorvane::Usb::QuorvaneUsbLog(2, "INFO", __VA_ARGS__)
#define USB_LOG_TRACE(...) ::Quorvane::Usb::QuorvaneUsbLog(3, "TRACE", __VA_ARGS__)

// Daemon mode: each line starts with its journal priority (<3> ERR, <4> WARN, <6> INFO,
// <7> TRACE), which journald reads off standard error.
void SetUsbLogJournalPriorities(bool on);

// Tests: every line (with its newline) also goes to the sink while one is set, and setting it
// gives every format its burst again; the threshold
// is read again from the environment on the next call.
void SetUsbLogSinkForTesting(Base::LogSink sink);
void ResetUsbLogThresholdForTesting();
// Tests of what a line holds turn the per-format burst off (on by default).
void SetUsbLogRateLimitForTesting(bool on);
// Tests of the summaries move the limiter's time themselves; null gives the steady clock back.
using UsbLogClock = std::chrono::steady_clock::time_point (*)();
void SetUsbLogClockForTesting(UsbLogClock now);

// The value of a numeric variable: the first 15 characters read as a decimal integer; unset,
// below 1 or beyond 32 bits gives the default.
uint32_t UsbEnvNumber(const char* name, uint32_t fallback);

class Shutdown {
public:
  static void Install();
  static void Request();
  static bool Requested();
  static bool Wait(unsigned ms);
  static void ResetForTesting();
};

inline constexpr const char* kServerVersion = "2026.10.15";

} // namespace Quorvane::Usb
