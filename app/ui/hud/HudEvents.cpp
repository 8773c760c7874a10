// Event detection: the session going up or down, freezes, sixteen graded signals getting worse,
// and changes of resolution, monitor count and transport.
#include "app/ui/hud/HudFormat.h"
#include "app/ui/hud/HudSampler.h"

#include <algorithm>

namespace Quorvane::Hud {

namespace {

using G = HudGrade;

// ok below `ok`, warn below the larger of `warn` and the floor, alert from there.
G QueueGrade(double value, double floor) {
  if (value < 25)
    return G::ok;
  if (value < std::max(40.0, floor))
    return G::warn;
  return G::alert;
}

std::string Arrow(const std::string& from, const std::string& to) {
  return from + " \u2192 " + to;
}

} // namespace

void HudSampler::NoteSignal(int n, HudGrade grade, const std::string& token,
                            const std::string& display, double at) {
  const HudGrade old = signalGrade_[static_cast<size_t>(n)];
  signalGrade_[static_cast<size_t>(n)] = grade;
  if (Bad(grade) && old < grade)
    RecordEvent(std::to_string(n) + "/" + token, token, display, grade, at);
}

void HudSampler::DetectEvents(const HudInput& input, const HudSample& sample) {
  const double at = input.wall;
  if (input.connected != prevConnected_) {
    prevConnected_ = input.connected;
    RecordEvent("SESSION", "LINK", input.connected ? "session live" : "session down",
                input.connected ? G::ok : G::alert, at);
  }
  if (!input.connected)
    return;
  const double f = sample.lastFrameS;
  if (f >= 2 && !stallSince_) {
    stallSince_ = input.wall - f;
    RecordEvent("FROZEN", "FROZEN", "no frame for " + hudFormat("%.1f", f) + "s", G::alert, at);
  } else if (f < 1 && stallSince_) {
    const double since = *stallSince_;
    stallSince_.reset();
    RecordEvent("FROZEN\u00b7RECOVER", "FROZEN",
                "recovered after " + hudFormat("%.1f", input.wall - since) + "s", G::ok, at);
  }
  if (ring_.size() < 3 || sample.all.totalDecoded == 0)
    return;
  eventAt_ = at;
  GradeSignals(sample);

  const std::string res = std::to_string(input.serverW) + "\u00d7" + std::to_string(input.serverH);
  if (res != prevRes_) {
    if (!prevRes_.empty() && input.serverW != 0) {
      const bool matches =
          input.reqW == 0 || (input.serverW == input.reqW && input.serverH == input.reqH);
      RecordEvent("STREAM", "MISMATCH", Arrow(prevRes_, res), matches ? G::ok : G::warn, at);
    }
    prevRes_ = res;
  }
  if (input.monitorCount != prevMonitors_) {
    if (prevMonitors_ >= 0)
      RecordEvent("MONITORS", "MONITORS",
                  Arrow(std::to_string(prevMonitors_), std::to_string(input.monitorCount)), G::ok,
                  at);
    prevMonitors_ = input.monitorCount;
  }
  if (input.transport != prevTransport_) {
    if (!prevTransport_.empty() && !input.transport.empty())
      RecordEvent("TRANSPORT", "TRANSPORT", Arrow(prevTransport_, input.transport),
                  input.transport.rfind("Broker", 0) == 0 ? G::warn : G::ok, at);
    prevTransport_ = input.transport;
  }
}

void HudSampler::GradeSignals(const HudSample& sample) {
  const double at = eventAt_;
  const auto& all = sample.all;
  const double expected =
      sample.targetFps * static_cast<double>(std::max<size_t>(sample.streams.size(), 1));
  const double encMed = RecentMedian(&HudSample::hostEncFps);
  const double decMed = RecentAllMedian(&HudStreamSample::decodedFps);
  const double shownMed = RecentAllMedian(&HudStreamSample::shownFps);
  const double decTimeMed = RecentAllMedian(&HudStreamSample::decodeTimeMs);
  const double linkMed = RecentMedian(&HudSample::linkRttMs);
  const double queueCliMed = RecentMedian(&HudSample::queueCliMs);
  const double queue = std::max(0, int{sample.pathRttMs} - int{sample.pathMinRttMs});
  const double floor = sample.pathMinRttMs;
  const double budget = 1000 / std::max<double>(sample.targetFps, 1);
  const bool active = sample.lastFrameS < 2 && sample.quietS < 2;
  const bool sentOk = active && encMed >= expected / 2;
  const double shownRef = encMed >= 0 ? std::min(expected, encMed) : 0;

  // 2: the host producing more (or nothing) against the target.
  if (active && !(encMed > 0) && !(shownMed > 0)) {
    NoteSignal(2, G::alert, "CAP STOP",
               "host encode " + hudFormat("%.1f", encMed) + " fps  target " +
                   hudFormat("%.0f", expected),
               at);
  } else {
    const double over = encMed - expected;
    const G g = over <= 0.05 * expected ? G::ok : over <= 0.15 * expected ? G::warn : G::alert;
    NoteSignal(2, g, "OVER-PROD",
               "host encode " + hudFormat("%.1f", encMed) + " fps  target " +
                   hudFormat("%.0f", expected),
               at);
  }
  NoteSignal(1,
             all.decodeFailPerSec > 0  ? G::alert
             : all.totalDecodeFail > 0 ? G::warn
                                       : G::ok,
             "REFS",
             "decode fail " + hudFormat("%.1f", all.decodeFailPerSec) + " /s  \u03a3 " +
                 std::to_string(all.totalDecodeFail),
             at);
  NoteSignal(3,
             all.noIdrPerSec <= 0   ? G::ok
             : all.noIdrPerSec <= 1 ? G::warn
                                    : G::alert,
             "NO IDR",
             hudFormat("%.1f", all.noIdrPerSec) + " /s  \u03a3 " + std::to_string(all.totalNoIdr),
             at);
  NoteSignal(4,
             all.keyframeReqPerMin <= 2    ? G::ok
             : all.keyframeReqPerMin <= 12 ? G::warn
                                           : G::alert,
             "IDR REQ",
             hudFormat("%.0f", all.keyframeReqPerMin) + " /min  \u03a3 " +
                 std::to_string(all.totalKeyframeReq),
             at);
  if (all.backlog != 255) {
    const double r = all.backlog / std::max<double>(sample.backlogMax, 1);
    NoteSignal(5,
               r <= 0.375  ? G::ok
               : r < 0.875 ? G::warn
                           : G::alert,
               "TRIP",
               "backlog " + std::to_string(all.backlog) + "/" + std::to_string(sample.backlogMax),
               at);
  }
  auto perFrame = [&](double rate) {
    return rate <= 0 ? G::ok : rate <= 0.05 * expected ? G::warn : G::alert;
  };
  NoteSignal(6, perFrame(all.supersededPerSec), "STALL",
             "superseded " + hudFormat("%.1f", all.supersededPerSec) + " /s", at);
  NoteSignal(7, perFrame(all.noDrawablePerSec), "OCCLUDED",
             "no drawable " + hudFormat("%.1f", all.noDrawablePerSec) + " /s", at);
  NoteSignal(8, QueueGrade(queue, floor), "QUEUE",
             "queueing +" + hudFormat("%.0f", queue) + " ms  floor " +
                 std::to_string(sample.pathMinRttMs),
             at);
  NoteSignal(9, QueueGrade(queueCliMed, floor), "QUEUE CLI",
             "queue client +" + hudFormat("%.1f", queueCliMed) + " ms", at);
  if (sample.abrScalePct != 0) {
    const uint16_t p = sample.abrScalePct;
    NoteSignal(10,
               p >= 90   ? G::ok
               : p >= 40 ? G::warn
                         : G::alert,
               p <= 8 ? "FLOORED" : "THROTTLE", "ABR throttle " + std::to_string(p) + " %", at);
  }
  if (sample.hostEncodeBps != 0) {
    const double pct = double(sample.receivedBps) / double(sample.hostEncodeBps) * 100;
    NoteSignal(11,
               pct >= 90 && pct <= 110 ? G::ok
               : pct >= 70             ? G::warn
                                       : G::alert,
               "DELIVERY", hudFormat("%.0f", pct) + " % of host rate", at);
  }
  NoteSignal(12,
             decTimeMed < 0.5 * budget    ? G::ok
             : decTimeMed <= 0.8 * budget ? G::warn
                                          : G::alert,
             "LATE",
             "decode time " + hudFormat("%.1f", decTimeMed) + " ms  " +
                 hudFormat("%.0f", decTimeMed / budget * 100) + "%",
             at);
  NoteSignal(13,
             decMed <= 1.1 * expected   ? G::ok
             : decMed < 1.45 * expected ? G::warn
                                        : G::alert,
             "BURST",
             "decoded " + hudFormat("%.1f", decMed) + " fps  target " + hudFormat("%.0f", expected),
             at);
  G shownGrade;
  if (sentOk && shownRef <= 0)
    shownGrade = G::none;
  else if (!sentOk || shownMed >= 0.9 * shownRef)
    shownGrade = G::ok;
  else if (shownMed >= 0.5 * shownRef)
    shownGrade = G::warn;
  else
    shownGrade = G::alert;
  NoteSignal(
      14, shownGrade, "STALL",
      "shown " + hudFormat("%.1f", shownMed) + " fps  host sent " + hudFormat("%.1f", encMed), at);
  NoteSignal(15,
             linkMed < 60     ? G::ok
             : linkMed <= 150 ? G::warn
                              : G::alert,
             "LINK", "link RTT " + hudFormat("%.1f", linkMed) + " ms", at);
  NoteSignal(16,
             all.toGlassPct >= 98   ? G::ok
             : all.toGlassPct >= 90 ? G::warn
                                    : G::alert,
             "GLASS", "to glass " + hudFormat("%.1f", all.toGlassPct) + " %", at);
}

} // namespace Quorvane::Hud
