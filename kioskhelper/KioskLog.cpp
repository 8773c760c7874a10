#include "kioskhelper/KioskLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace Quorvane::Kiosk {
namespace {

std::mutex& SinkMutex() { // leaf lock; the sink runs under it so lines never interleave
  static std::mutex mutex;
  return mutex;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

void Emit(LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  if (Sink()) {
    Sink()(level, text);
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

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  std::swap(Sink(), sink);
  return sink;
}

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
