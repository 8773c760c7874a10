/*
 * Sends each line to one process-wide sink or, when none is set, to standard error, holding the
 * slot's mutex across the whole write, so once SetLogSink returns no line is still running in the
 * old sink.
 */
#include "kioskhelper/KioskLog.h"
#include "platform/core/Mutex.h"

#include <cstdarg>
#include <cstdio>

namespace Quorvane::Kiosk {
namespace {

// The sink runs under the lock, so lines never interleave; a leaf lock.
struct SinkSlot {
  Platform::Mutex mutex;
  KioskLogSink sink QV_GUARDED_BY(mutex);
};

SinkSlot& Slot() {
  static SinkSlot slot;
  return slot;
}

void Emit(LogLevel level, const std::string& text) {
  SinkSlot& slot = Slot();
  Platform::MutexLock lock(slot.mutex);
  if (slot.sink) {
    slot.sink(level, text);
    return;
  }
  // Journal priority prefix so that refusals show as warnings.
  std::fprintf(stderr, "%s[QuorvaneKioskHelper] %s\n", level == LogLevel::kError ? "<4>" : "",
               text.c_str());
  std::fflush(stderr);
}

} // namespace

void KioskLog(const std::string& text) {
  Emit(LogLevel::kDefault, text);
}
void KioskLogError(const std::string& text) {
  Emit(LogLevel::kError, text);
}

KioskLogSink SetLogSink(KioskLogSink sink) {
  SinkSlot& slot = Slot();
  Platform::MutexLock lock(slot.mutex);
  std::swap(slot.sink, sink);
  return sink;
}

// Formats twice, first only to measure: vsnprintf uses up the va_list it is given, so the
// measuring pass gets a copy and args stays fresh for the second. A formatting error gives an
// empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0)
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  return text;
}

} // namespace Quorvane::Kiosk
