#include "transport/base/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace Quorvane::Transport::Log {
namespace {
std::atomic<Sink> g_sink{nullptr};
} // namespace

void SetSink(Sink sink) {
  g_sink.store(sink, std::memory_order_release);
}

Sink CurrentSink() {
  return g_sink.load(std::memory_order_acquire);
}

void Write(const char* tag, const char* format, ...) {
  if (!Enabled(tag))
    return;
  char message[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (n < 0)
    return;

  if (Sink sink = CurrentSink()) {
    sink(tag, message);
    return;
  }
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
    stamp[0] = '\0';
  std::fprintf(stderr, "[%s] [%s] %s\n", stamp, tag, message);
}

} // namespace Quorvane::Transport::Log
