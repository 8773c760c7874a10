#pragma once
// The daemon's two log functions: one line "[QuorvaneKioskHelper] <text>" on standard error, which
// the service manager files in the journal. Tests install a sink to see the lines.
//
// Threads: callable from every thread; the sink is swapped under a lock.

#include <functional>
#include <string>

namespace Quorvane::Kiosk {

enum class LogLevel { kDefault, kError };

void KioskLog(const std::string& text);
void KioskLogError(const std::string& text);

// Unlike the plain line sinks elsewhere, this one is told the level, which picks the journal
// priority.
using KioskLogSink = std::function<void(LogLevel, const std::string&)>;
// Replaces the sink (an empty one restores standard error); returns the previous one.
KioskLogSink SetLogSink(KioskLogSink sink);

// printf-style formatting into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace Quorvane::Kiosk
