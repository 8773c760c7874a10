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

// The recent medians and the limits the signals are graded against.
struct HudSampler::SignalFigures {
  double expected = 0;    // frames a second the target asks of every stream together
  double encMed = 0;      // the host's encode rate
  double decMed = 0;      // decoded frames a second
  double shownMed = 0;    // shown frames a second
  double decTimeMed = 0;  // decode time, ms
  double linkMed = 0;     // link round trip, ms
  double queueCliMed = 0; // the client's queueing, ms
  double queue = 0;       // the path's round trip above its floor, ms
  double floor = 0;       // the path's least round trip, ms
  double budget = 0;      // ms a frame may take at the target rate
  bool active = false;    // frames and traffic both seen in the last two seconds
  bool sentOk = false;    // the host sends at least half the target while frames flow
  double shownRef = 0;    // what the viewer could be shown: the target or the host's rate if less
};

HudSampler::SignalFigures HudSampler::FiguresFor(const HudSample& sample) const {
  SignalFigures f;
  f.expected = sample.targetFps * static_cast<double>(std::max<size_t>(sample.streams.size(), 1));
  f.encMed = RecentMedian(&HudSample::hostEncFps);
  f.decMed = RecentAllMedian(&HudStreamSample::decodedFps);
  f.shownMed = RecentAllMedian(&HudStreamSample::shownFps);
  f.decTimeMed = RecentAllMedian(&HudStreamSample::decodeTimeMs);
  f.linkMed = RecentMedian(&HudSample::linkRttMs);
  f.queueCliMed = RecentMedian(&HudSample::queueCliMs);
  f.queue = std::max(0, int{sample.pathRttMs} - int{sample.pathMinRttMs});
  f.floor = sample.pathMinRttMs;
  f.budget = 1000 / std::max<double>(sample.targetFps, 1);
  f.active = sample.lastFrameS < 2 && sample.quietS < 2;
  f.sentOk = f.active && f.encMed >= f.expected / 2;
  f.shownRef = f.encMed >= 0 ? std::min(f.expected, f.encMed) : 0;
  return f;
}

// The order matters: the events of one push are logged in the order their signals are graded.
void HudSampler::GradeSignals(const HudSample& sample) {
  const SignalFigures f = FiguresFor(sample);
  GradeProduction(f);
  GradeDecodeErrors(sample);
  GradeDrops(sample, f);
  GradeQueueing(sample, f);
  GradeRates(sample);
  GradeDecoding(f);
  GradeShown(f);
  GradePath(sample, f);
}

// 2: the host producing more (or nothing) against the target.
void HudSampler::GradeProduction(const SignalFigures& f) {
  const double at = eventAt_;
  if (f.active && !(f.encMed > 0) && !(f.shownMed > 0)) {
    NoteSignal(2, G::alert, "CAP STOP",
               "host encode " + hudFormat("%.1f", f.encMed) + " fps  target " +
                   hudFormat("%.0f", f.expected),
               at);
    return;
  }
  const double over = f.encMed - f.expected;
  const G g = over <= 0.05 * f.expected ? G::ok : over <= 0.15 * f.expected ? G::warn : G::alert;
  NoteSignal(2, g, "OVER-PROD",
             "host encode " + hudFormat("%.1f", f.encMed) + " fps  target " +
                 hudFormat("%.0f", f.expected),
             at);
}

// 1, 3, 4: pictures the decoder refused, streams without a keyframe, keyframes asked for.
void HudSampler::GradeDecodeErrors(const HudSample& sample) {
  const double at = eventAt_;
  const auto& all = sample.all;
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
}

// 5, 6, 7: the receive backlog, and frames replaced or with nowhere to draw before being shown.
void HudSampler::GradeDrops(const HudSample& sample, const SignalFigures& f) {
  const double at = eventAt_;
  const auto& all = sample.all;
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
    return rate <= 0 ? G::ok : rate <= 0.05 * f.expected ? G::warn : G::alert;
  };
  NoteSignal(6, perFrame(all.supersededPerSec), "STALL",
             "superseded " + hudFormat("%.1f", all.supersededPerSec) + " /s", at);
  NoteSignal(7, perFrame(all.noDrawablePerSec), "OCCLUDED",
             "no drawable " + hudFormat("%.1f", all.noDrawablePerSec) + " /s", at);
}

// 8, 9: queueing on the path and in the client.
void HudSampler::GradeQueueing(const HudSample& sample, const SignalFigures& f) {
  const double at = eventAt_;
  NoteSignal(8, QueueGrade(f.queue, f.floor), "QUEUE",
             "queueing +" + hudFormat("%.0f", f.queue) + " ms  floor " +
                 std::to_string(sample.pathMinRttMs),
             at);
  NoteSignal(9, QueueGrade(f.queueCliMed, f.floor), "QUEUE CLI",
             "queue client +" + hudFormat("%.1f", f.queueCliMed) + " ms", at);
}

// 10, 11: the bit rate the host was held to, and how much of what it sent arrived.
void HudSampler::GradeRates(const HudSample& sample) {
  const double at = eventAt_;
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
}

// 12, 13: decode time against a frame's budget, and decoding in bursts above the target.
void HudSampler::GradeDecoding(const SignalFigures& f) {
  const double at = eventAt_;
  NoteSignal(12,
             f.decTimeMed < 0.5 * f.budget    ? G::ok
             : f.decTimeMed <= 0.8 * f.budget ? G::warn
                                              : G::alert,
             "LATE",
             "decode time " + hudFormat("%.1f", f.decTimeMed) + " ms  " +
                 hudFormat("%.0f", f.decTimeMed / f.budget * 100) + "%",
             at);
  NoteSignal(13,
             f.decMed <= 1.1 * f.expected   ? G::ok
             : f.decMed < 1.45 * f.expected ? G::warn
                                            : G::alert,
             "BURST",
             "decoded " + hudFormat("%.1f", f.decMed) + " fps  target " +
                 hudFormat("%.0f", f.expected),
             at);
}

// 14: frames shown against what the host sent.
void HudSampler::GradeShown(const SignalFigures& f) {
  G shownGrade;
  if (f.sentOk && f.shownRef <= 0)
    shownGrade = G::none;
  else if (!f.sentOk || f.shownMed >= 0.9 * f.shownRef)
    shownGrade = G::ok;
  else if (f.shownMed >= 0.5 * f.shownRef)
    shownGrade = G::warn;
  else
    shownGrade = G::alert;
  NoteSignal(14, shownGrade, "STALL",
             "shown " + hudFormat("%.1f", f.shownMed) + " fps  host sent " +
                 hudFormat("%.1f", f.encMed),
             eventAt_);
}

// 15, 16: the link's round trip, and the share of frames that reached the glass.
void HudSampler::GradePath(const HudSample& sample, const SignalFigures& f) {
  const double at = eventAt_;
  NoteSignal(15,
             f.linkMed < 60     ? G::ok
             : f.linkMed <= 150 ? G::warn
                                : G::alert,
             "LINK", "link RTT " + hudFormat("%.1f", f.linkMed) + " ms", at);
  NoteSignal(16,
             sample.all.toGlassPct >= 98   ? G::ok
             : sample.all.toGlassPct >= 90 ? G::warn
                                           : G::alert,
             "GLASS", "to glass " + hudFormat("%.1f", sample.all.toGlassPct) + " %", at);
}

} // namespace Quorvane::Hud
