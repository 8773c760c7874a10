/*
 * Collects round-trip samples into a window and a session tally, and writes the window out as a
 * log line on request. Sample feeds both tallies; WriteLine clears only the window's counts and
 * worsts, so the session's share of degraded samples keeps building up.
 */
#include "app/stream/session/PathHealthController.h"

#include "platform/settings/TypedDefaults.h"

#include <algorithm>
#include <cstdio>

namespace Quorvane::Stream {

PathHealthController::PathHealthController(Platform::Settings& settings, Log log)
    : settings_(settings), log_(std::move(log)) {}

void PathHealthController::Sample(int rtt, int min) {
  // This also keeps a zero divisor out of the ratio below.
  if (rtt == 0 || min == 0)
    return;
  const std::string verdict = ClassifyPathDelay(rtt, min);
  auto& h = state_;
  h.worstExcessMs = std::max(h.worstExcessMs, rtt - min);
  h.rttMs = rtt;
  h.minRttMs = min;
  h.verdict = verdict;
  ++h.windowSamples;
  ++h.sessionSamples;
  if (verdict != "OK") {
    ++h.windowDegraded;
    ++h.sessionDegraded;
  }
  // The ratio complements the excess in milliseconds: 30 ms over a minimum of 20 is 1.5.
  h.worstBloat = std::max(h.worstBloat, static_cast<double>(rtt) / min);
  // Congested outranks strained, so a strained sample after a congested one leaves the worst
  // verdict as it is.
  if (verdict == "NETWORK-CONGESTED" || (verdict == "NETWORK-STRAINED" && h.worstVerdict == "OK"))
    h.worstVerdict = verdict;
}

void PathHealthController::WriteLine(const std::string& linkMedium, double receivedBps) {
  auto& h = state_;
  if (!Platform::PlainBool(settings_, "quorvane.frameLedger") || h.windowSamples < 1)
    return;
  // Whole-number division rounds down: 1 degraded of 3 gives 33.
  const int percent = h.sessionSamples ? h.sessionDegraded * 100 / h.sessionSamples : 0;
  char line[512];
  std::snprintf(line, sizeof line,
                "[PathHealth] %s link=%s rtt=%dms min=%dms worstExcess=%dms worstBloat=%.1fx "
                "receiving=%.1fMbps | window %d/%d degraded | session %d/%d (%d%%)",
                h.worstVerdict.c_str(), linkMedium.c_str(), h.rttMs, h.minRttMs, h.worstExcessMs,
                h.worstBloat, receivedBps / 1000000.0, h.windowDegraded, h.windowSamples,
                h.sessionDegraded, h.sessionSamples, percent);
  log_(line);
  h.windowSamples = h.windowDegraded = 0;
  h.worstBloat = 1.0;
  h.worstExcessMs = 0;
  h.worstVerdict = "OK";
}

} // namespace Quorvane::Stream
