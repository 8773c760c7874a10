#include "transport/base/Log.h"

#include "base/LogText.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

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
  // Messages carry what peers sent (reasons, codes, names): each stays one visible line, for the
  // sink and for standard error alike.
  const std::string line = Base::LogText(message);

  if (Sink sink = CurrentSink()) {
    sink(tag, line.c_str());
    return;
  }
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0)
    stamp[0] = '\0';
  std::fprintf(stderr, "[%s] [%s] %s\n", stamp, Base::LogText(tag).c_str(), line.c_str());
}

} // namespace Quorvane::Transport::Log
