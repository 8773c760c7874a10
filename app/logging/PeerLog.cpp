/*
 * Puts lines through one process-wide rate limit on their way to the app log. Summaries are
 * written straight to CSLog, past the limit, so they are neither counted nor held back themselves.
 */
#include "app/logging/PeerLog.h"

#include "app/logging/CSLog.h"
#include "platform/core/Clock.h"

namespace Quorvane::Entry {

Logging::LogRateLimit& PeerLogLimit() {
  static auto* limit = new Logging::LogRateLimit(Platform::SystemClock::Shared(), {});
  return *limit;
}

void PeerLog(std::string_view line, std::optional<CSLevel> level, bool verbose) {
  auto decision = PeerLogLimit().Admit(line);
  for (const auto& summary : decision.summaries)
    CSLog::Shared().Write(summary, CSLevel::warning);
  if (decision.write)
    CSLog::Shared().Write(line, level, verbose);
}

void FlushPeerLog() {
  for (const auto& summary : PeerLogLimit().TakeAll())
    CSLog::Shared().Write(summary, CSLevel::warning);
}

} // namespace Quorvane::Entry
