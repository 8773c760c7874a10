// The log-configuration answer and the ingest's Retry-After come from the network.
#include "app/logging/RemoteLog.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quorvane::Logging;

// Runs arbitrary bytes through four parsers and traps when a result leaves its range. Giving no
// result is fine for any input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto config = RemoteLogFormat::ParseLogConfig(text)) {
    // Stated as the negation of "in range" so that a NaN, which fails both comparisons, would trap
    // as well.
    if (!(config->retryAfter >= 60 && config->retryAfter <= RemoteLogFormat::kMaxRetryAfter))
      __builtin_trap();
    for (const auto& [name, level] : config->categories)
      if (level < 0 || level > 2)
        __builtin_trap();
  }
  if (auto wait = RemoteLogFormat::ParseRetryAfter(text))
    if (!(*wait >= 0 && *wait <= RemoteLogFormat::kMaxRetryAfter))
      __builtin_trap();
  (void)RemoteLogFormat::ParseInternetDateTime(text);
  if (auto trace = RemoteLogFormat::TraceId(text))
    if (trace->size() < 16 || trace->size() > 32)
      __builtin_trap();
  return 0;
}
