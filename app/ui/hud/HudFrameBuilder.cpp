// The HUD frame: figures derived from the newest samples, their grades, the simple view's status
// and detail line, and the panel geometry.
#include "app/ui/hud/HudFormat.h"
#include "app/ui/hud/HudSampler.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Hud {

namespace {

using G = HudGrade;

// clamp that gives `hi` for NaN, as the geometry rules ask.
double Clamp(double v, double lo, double hi) {
  if (std::isnan(v) || v >= hi)
    return hi;
  return v < lo ? lo : v;
}

G RateGrade(double rate, double limit) {
  return rate <= 0 ? G::ok : rate <= limit ? G::warn : G::alert;
}

G QueueGrade(double value, double floor) {
  if (value < 25)
    return G::ok;
  if (value < std::max(40.0, floor))
    return G::warn;
  return G::alert;
}

enum class State { active, idle, stalled };

} // namespace

HudFrame HudSampler::frame(HudMode mode, const std::optional<HudMonitorFacts>& monitor) {
  const HudInput input = lastInput_;
  HudFrame out;
  out.mode = mode;
  const double contentH = services_.contentHeight ? services_.contentHeight() : 0;
  if (contentH > 0) {
    out.topPad = Clamp(contentH - 14 - (mode == HudMode::dev ? 200 : 130), 8, 40);
    out.devH = Clamp(contentH - Clamp(contentH - 214, 8, 40) - 14, 200, 720);
  }
  if (!input.connected || ring_.empty()) {
    out.noSession = true;
    out.simple = {"Not connected", G::none, kDash, G::none, kDash, G::none, kDash, G::none, ""};
    return out;
  }
  HudMonitorFacts facts{0, input.serverW, input.serverH, input.reqW, input.reqH, input.displayHz};
  if (monitor)
    facts = *monitor;
  const uint8_t id = facts.id;

  const HudSample& S = ring_.back();
  const bool hasEntry = S.streams.count(id) != 0;
  const HudStreamSample& st = hasEntry ? S.streams.at(id) : S.all;
  const size_t n = S.streams.size();
  const double nPrime = static_cast<double>(std::max<size_t>(n, 1));
  const double Z = S.targetFps;
  const double B = Z >= 1 ? 1000 / Z : 1000;
  const double totalTarget = nPrime * Z;
  const double hostEnc = recentMedian(&HudSample::hostEncFps);
  const double arrived = recentStreamMedian(&HudStreamSample::arrivedFps, id);
  const double decoded = recentStreamMedian(&HudStreamSample::decodedFps, id);
  const double shown = recentStreamMedian(&HudStreamSample::shownFps, id);
  const double decodeTime = recentStreamMedian(&HudStreamSample::decodeTimeMs, id);
  const double deficit = std::max(0.0, decoded - shown);
  const double linkRtt = recentMedian(&HudSample::linkRttMs);
  const double clientQueue = recentMedian(&HudSample::queueCliMs);
  const double pathFloor = S.pathMinRttMs;
  const double hostQueue = double(S.pathRttMs) - double(S.pathMinRttMs);
  const double delivery =
      S.hostEncodeBps ? double(S.receivedBps) / double(S.hostEncodeBps) * 100 : -1;
  const double headroom = S.availBps ? double(S.budgetBps) / double(S.availBps) * 100 : -1;
  const double source = n > 1 ? arrived : hostEnc;
  const double expected = std::clamp(source, 0.0, std::max(Z, 0.0));
  const double lastFrame = n <= 1 ? S.lastFrameS : st.lastFrameS;
  const double frameAge = std::max<double>(lastFrame, S.quietS);
  const State state = frameAge >= 2 ? State::stalled : source < Z / 2 ? State::idle : State::active;

  // Grades the simple view and its status use.
  const G deficitGrade = deficit <= 0.05 * Z ? G::ok : deficit <= 0.15 * Z ? G::warn : G::alert;
  G shownGrade = deficitGrade;
  if (state == State::stalled) {
    shownGrade = G::alert;
  } else if (state == State::idle) {
    shownGrade = Bad(deficitGrade) ? deficitGrade : G::none;
  } else if (expected > 0 && shown < 0.9 * expected) {
    shownGrade = shown < 0.5 * expected || deficit > 0.15 * Z ? G::alert : G::warn;
  }
  const G decodeTimeGrade = decodeTime < 0.5 * B    ? G::ok
                            : decodeTime <= 0.8 * B ? G::warn
                                                    : G::alert;
  G backlogGrade = G::none;
  if (st.backlog != 255) {
    const double max = S.backlogMax <= 1 ? 1 : S.backlogMax;
    const double r = st.backlog / max;
    backlogGrade = r <= 0.375 ? G::ok : r < 0.875 ? G::warn : G::alert;
  }
  const G linkGrade = linkRtt < 60 ? G::ok : linkRtt <= 150 ? G::warn : G::alert;
  const G hostQueueGrade = QueueGrade(hostQueue, pathFloor);
  const G clientQueueGrade = QueueGrade(clientQueue, pathFloor);
  const G abrGrade = S.abrScalePct == 0    ? G::none
                     : S.abrScalePct >= 90 ? G::ok
                     : S.abrScalePct >= 40 ? G::warn
                                           : G::alert;
  const G noIdrGrade = RateGrade(st.noIdrPerSec, 1);
  (void)totalTarget;

  HudSimple simple;
  if (lastFrame >= 2) {
    simple.fps = "0";
    simple.fpsGrade = G::alert;
    simple.bitrate = "0";
    simple.bitrateGrade = G::alert;
  } else {
    simple.fps = hudFormat("%.1f", shown);
    simple.fpsGrade = S.hostAge >= 3 ? G::none : shownGrade;
    const double mbps = (n > 1 ? st.arrivedBps : S.receivedBps) / 1e6;
    simple.bitrate = mbps > 0 ? hudFormat("%.1f", mbps) : "0";
    simple.bitrateGrade = abrGrade;
  }
  if (linkRtt > 0) {
    simple.latency = hudFormat("%.0f", linkRtt);
    simple.latencyGrade = linkGrade;
  } else {
    simple.latency = kDash;
    simple.latencyGrade = G::none;
  }

  const bool loss = st.decodeFailPerSec > 0 || Bad(noIdrGrade) || (delivery >= 0 && delivery < 70);
  const bool congestion = Bad(backlogGrade) || Bad(hostQueueGrade) || Bad(clientQueueGrade) ||
                          decodeTimeGrade == G::alert;
  if (S.networkDelayed) {
    simple.status = "Network delay";
    simple.statusGrade = G::alert;
  } else if (lastFrame >= 2) {
    simple.status = "Waiting for the host";
    simple.statusGrade = G::alert;
  } else if (loss) {
    simple.status = "Heavy packet loss";
    simple.statusGrade = st.decodeFailPerSec > 0 ? G::alert : G::warn;
  } else if (congestion) {
    simple.status = "Catching up";
    simple.statusGrade = G::warn;
  } else if (headroom > 100 || (S.availBps != 0 && S.availBps < S.hostEncodeBps)) {
    simple.status = "Limited bandwidth";
    simple.statusGrade = G::warn;
  } else if (source < Z / 2 && S.quietS < 2) {
    simple.status = "Idle";
    simple.statusGrade = G::none;
  } else if (Bad(abrGrade) || Bad(shownGrade)) {
    simple.status = "Reduced quality";
    simple.statusGrade = G::warn;
  } else {
    simple.status = "Good";
    simple.statusGrade = G::ok;
  }

  std::string detail;
  if (facts.w != 0)
    detail = std::to_string(facts.w) + " \u00d7 " + std::to_string(facts.h) + kSep;
  detail += (input.serverCodec == 1 ? "H.265 " : "H.264 ") + input.colourLabel;
  if (input.serverQuality != 0)
    detail += std::string(kSep) + "Q" + std::to_string(input.serverQuality);
  if (facts.hz != 0) {
    const std::string candidate = detail + kSep + std::to_string(facts.hz) + " Hz";
    if (textWidth(candidate, 2, 0) <= 248)
      detail = candidate;
  }
  if (input.hudCloseInS >= 0) {
    const std::string countdown = hudCountdownText(input.hudCloseInS);
    const std::string candidate = detail + kSep + "closes in " + countdown;
    detail = textWidth(candidate, 2, 0) <= 248 ? candidate : "Overlay closes in " + countdown;
  }
  simple.detail = detail;
  out.simple = simple;
  if (mode == HudMode::dev)
    out.events = eventLog();
  return out;
}

} // namespace Quorvane::Hud
