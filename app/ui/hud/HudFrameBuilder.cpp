// The HUD frame: figures derived from the newest samples, their grades, the simple view's status
// and detail line, and the panel geometry.
#include "app/ui/hud/HudFigures.h"
#include "app/ui/hud/HudFormat.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Hud {

namespace {

using G = HudGrade;

// clamp that gives `hi` for NaN, as the geometry rules ask.
double Clamp(double v, double lo, double hi) {
  // NaN fails every comparison, so it needs its own test; otherwise it would fall through and be
  // returned.
  if (std::isnan(v) || v >= hi)
    return hi;
  return v < lo ? lo : v;
}

G RateGrade(double rate, double limit) {
  return rate <= 0 ? G::ok : rate <= limit ? G::warn : G::alert;
}

// The alert threshold rises with the path's own floor, so a long path is not blamed for its
// distance: a value of 50 alerts with a floor of 10 but only warns with a floor of 120.
G QueueGrade(double value, double floor) {
  if (value < 25)
    return G::ok;
  if (value < std::max(40.0, floor))
    return G::warn;
  return G::alert;
}

G ThreeSecond(double value) {
  return value < 1 ? G::ok : value < 3 ? G::warn : G::alert;
}

// Reads the finished figures, so the state, the expected rates and the sample pointer must be set
// before it runs. Most rate limits are shares of the target, so they move with it.
void Grade(HudFigures& f) {
  const double Z = f.Z;
  const auto& st = f.stream;
  const auto& S = *f.S;
  const bool stalled = f.state == StreamState::stalled, idle = f.state == StreamState::idle;
  // At a target of 60, a gap of up to 3 frames per second is ok, up to 9 warns, and more alerts.
  // This comes first because the shown grade below reuses it.
  f.deficitG = f.deficit <= 0.05 * Z ? G::ok : f.deficit <= 0.15 * Z ? G::warn : G::alert;
  // A stall overrides everything, and an idle stream is graded only when its deficit is bad.
  // Otherwise the shown rate is held against the expected one: with 60 expected, under 54 warns
  // and under 30 alerts.
  if (stalled)
    f.shownG = G::alert;
  else if (idle)
    f.shownG = Bad(f.deficitG) ? f.deficitG : G::none;
  else if (f.expected > 0 && f.shown < 0.9 * f.expected)
    f.shownG = f.shown < 0.5 * f.expected || f.deficit > 0.15 * Z ? G::alert : G::warn;
  else
    f.shownG = f.deficitG;
  if (stalled) {
    f.decodedG = G::alert;
  } else if (idle) {
    f.decodedG = G::none;
  } else {
    G base = f.expected <= 0                 ? G::none
             : f.decoded >= 0.9 * f.expected ? G::ok
             : f.decoded >= 0.5 * f.expected ? G::warn
                                             : G::alert;
    // Decoding too fast is graded as well as too slow. At a target of 60, anything above 66 is at
    // least a warning, and 87 or more is an alert whatever the base grade says.
    f.decodedG = f.decoded >= 1.45 * Z ? G::alert
                 : f.decoded > 1.1 * Z ? Worse(base, G::warn)
                                       : Worse(base, G::ok);
  }
  if (stalled)
    f.arrivedG = G::alert;
  else if (idle)
    f.arrivedG = G::none;
  else
    f.arrivedG = (f.arrived >= 0.9 * Z && f.arrived <= 1.1 * Z)   ? G::ok
                 : (f.arrived >= 1.45 * Z || f.arrived < 0.5 * Z) ? G::alert
                                                                  : G::warn;
  // Idle streams are graded here too, since the reference falls with the source. With a reference
  // of 40, a low of 20 is ok and 12 still warns; a reference of 0 makes a low of 0 ok.
  auto lowGrade = [&](double low, double ref) {
    if (stalled)
      return G::alert;
    return low >= 0.5 * ref ? G::ok : low >= 0.3 * ref ? G::warn : G::alert;
  };
  f.shownLow60G = lowGrade(f.shownLow60, f.low60);
  f.shownLow3G = lowGrade(f.shownLow3, f.low3);
  // The host's rate is held against the target of all streams together: two streams at 60 give
  // 120, so 108 to 126 is ok.
  const double T = f.totalTarget;
  if (stalled)
    f.hostEncG = G::alert;
  else if (idle)
    f.hostEncG = G::none;
  else
    f.hostEncG = (f.hostEnc >= 0.9 * T && f.hostEnc <= 1.05 * T)   ? G::ok
                 : (f.hostEnc >= 0.5 * T && f.hostEnc <= 1.15 * T) ? G::warn
                                                                   : G::alert;
  // Only the surplus counts; a host below target has a negative excess and grades ok here, as
  // hostEncG covers the shortfall.
  const double excess = f.hostEnc - T;
  f.overshootG = excess <= 0.05 * T ? G::ok : excess <= 0.15 * T ? G::warn : G::alert;
  f.decodeTimeG = f.decodeTime < 0.5 * f.B ? G::ok : f.decodeTime <= 0.8 * f.B ? G::warn : G::alert;
  // A backlog of 255 gets no grade, and the peak in ComputeFigures counts it as zero.
  if (st.backlog == 255) {
    f.backlogG = G::none;
  } else {
    // The lower bound of 1 keeps the division from meeting zero. With a maximum of 8, up to 3 is
    // ok, 4 to 6 warn and 7 alerts.
    const double max = S.backlogMax <= 1 ? 1 : S.backlogMax;
    const double r = st.backlog / max;
    f.backlogG = r <= 0.375 ? G::ok : r < 0.875 ? G::warn : G::alert;
  }
  f.linkG = f.linkRtt < 60 ? G::ok : f.linkRtt <= 150 ? G::warn : G::alert;
  f.hostQueueG = QueueGrade(f.hostQueue, f.pathFloor);
  f.clientQueueG = QueueGrade(f.clientQueue, f.pathFloor);
  f.lastFrameG = ThreeSecond(f.lastFrame);
  f.quietG = ThreeSecond(S.quietS);
  // Negative means there was no host rate to compare with. More than 110 percent lands in the
  // warning branch, because it is also at least 70.
  f.deliveryG = f.delivery < 0                            ? G::none
                : (f.delivery >= 90 && f.delivery <= 110) ? G::ok
                : f.delivery >= 70                        ? G::warn
                                                          : G::alert;
  f.abrG = S.abrScalePct == 0    ? G::none
           : S.abrScalePct >= 90 ? G::ok
           : S.abrScalePct >= 40 ? G::warn
                                 : G::alert;
  f.headroomG = f.headroom < 0      ? G::none
                : f.headroom <= 80  ? G::ok
                : f.headroom <= 100 ? G::warn
                                    : G::alert;
  f.toGlassG = st.toGlassPct >= 98 ? G::ok : st.toGlassPct >= 90 ? G::warn : G::alert;
  f.notShownG = RateGrade(st.notShownPerSec, 0.05 * Z);
  f.noIdrG = RateGrade(st.noIdrPerSec, 1);
  // The running total keeps this at a warning after the failures themselves have stopped.
  f.decodeFailG = st.decodeFailPerSec > 0 ? G::alert : st.totalDecodeFail != 0 ? G::warn : G::ok;
  f.supersededG = RateGrade(st.supersededPerSec, 0.05 * Z);
  f.noDrawableG = RateGrade(st.noDrawablePerSec, 0.05 * Z);
  f.keyframeReqG = st.keyframeReqPerMin <= 2    ? G::ok
                   : st.keyframeReqPerMin <= 12 ? G::warn
                                                : G::alert;
  f.unshownShareG = f.unshownShare < 1 ? G::ok : f.unshownShare <= 5 ? G::warn : G::alert;
}

} // namespace

// The ring must hold at least one sample, which Frame checks first. The result points into that
// ring, so it must not be used after the sample is gone. Source and expected rates build on the
// medians, the state on the source, and the grades on all of them.
HudFigures ComputeFigures(const HudSampler& sampler, const HudMonitorFacts& facts) {
  HudFigures f;
  f.input = sampler.LastInput();
  f.facts = facts;
  const HudSample& S = sampler.Ring().back();
  f.S = &S;
  const uint8_t id = facts.id;
  auto entry = S.streams.find(id);
  // A monitor without an entry of its own is shown the sample's combined figures; the backlog loop
  // below falls back the same way for each sample.
  f.stream = entry == S.streams.end() ? S.all : entry->second;
  f.n = S.streams.size();
  f.nPrime = static_cast<double>(std::max<size_t>(f.n, 1));
  f.Z = S.targetFps;
  // At 60 this is about 16.7 ms per frame. Targets below 1, zero included, get a full second
  // instead of a division that blows up.
  f.B = f.Z >= 1 ? 1000 / f.Z : 1000;
  f.totalTarget = f.nPrime * f.Z;
  f.hostEnc = sampler.RecentMedian(&HudSample::hostEncFps);
  f.hostEncLow60 = sampler.RecentLowHostEncFps(60);
  f.hostEncLow3 = sampler.RecentLowHostEncFps(3);
  f.arrived = sampler.RecentStreamMedian(&HudStreamSample::arrivedFps, id);
  f.decoded = sampler.RecentStreamMedian(&HudStreamSample::decodedFps, id);
  f.shown = sampler.RecentStreamMedian(&HudStreamSample::shownFps, id);
  f.decodeTime = sampler.RecentStreamMedian(&HudStreamSample::decodeTimeMs, id);
  f.arrivedLow60 = sampler.RecentStreamLow(&HudStreamSample::arrivedFps, 60, id);
  f.arrivedLow3 = sampler.RecentStreamLow(&HudStreamSample::arrivedFps, 3, id);
  f.decodedPeak60 = sampler.RecentStreamHigh(&HudStreamSample::decodedFps, 60, id);
  f.shownLow60 = sampler.RecentStreamLow(&HudStreamSample::shownFps, 60, id);
  f.shownLow3 = sampler.RecentStreamLow(&HudStreamSample::shownFps, 3, id);
  float peak = 0;
  // Capped at the ring's size so the start index below cannot wrap around.
  const size_t window = std::min<size_t>(60, sampler.Ring().size());
  for (size_t i = sampler.Ring().size() - window; i < sampler.Ring().size(); ++i) {
    const auto& s = sampler.Ring()[i];
    auto it = s.streams.find(id);
    const uint8_t b = (it == s.streams.end() ? s.all : it->second).backlog;
    peak = std::max(peak, b == 255 ? 0.0f : static_cast<float>(b));
  }
  f.backlogPeak60 = static_cast<int64_t>(peak);
  f.deficit = std::max(0.0, f.decoded - f.shown);
  f.linkRtt = sampler.RecentMedian(&HudSample::linkRttMs);
  f.clientQueue = sampler.RecentMedian(&HudSample::queueCliMs);
  f.pathRtt = S.pathRttMs;
  f.pathFloor = S.pathMinRttMs;
  f.hostQueue = f.pathRtt - f.pathFloor;
  f.delivery = S.hostEncodeBps ? double(S.receivedBps) / double(S.hostEncodeBps) * 100 : -1;
  // Undoes the scaling: a budget of 8,000,000 at 40 percent was 20,000,000 before it. The product
  // is taken in 64 bits, as it can exceed 32, and a scale of 0 leaves the figure at 0.
  if (S.abrScalePct)
    f.unshedBudget = std::min<uint64_t>(uint64_t{S.budgetBps} * 100 / S.abrScalePct, 4294967295u);
  f.headroom = S.availBps ? double(S.budgetBps) / double(S.availBps) * 100 : -1;
  f.unshownShare = f.decoded > 0 ? f.stream.notShownPerSec / f.decoded * 100 : 0;
  // The host's encode rate is one figure for the whole sample, so with several streams the rate
  // arriving for this monitor stands in as the source.
  f.source = f.n > 1 ? f.arrived : f.hostEnc;
  f.sourceLow60 = f.n > 1 ? f.arrivedLow60 : f.hostEncLow60;
  f.sourceLow3 = f.n > 1 ? f.arrivedLow3 : f.hostEncLow3;
  // std::clamp needs its upper bound at or above the lower one, so a negative target becomes 0. It
  // also passes NaN through, hence the tests below. A source of 75 with a target of 60 is expected
  // at 60.
  const double cap = std::max(f.Z, 0.0);
  f.expected = std::clamp(std::isnan(f.source) ? 0.0 : f.source, 0.0, cap);
  f.low60 = std::clamp(std::isnan(f.sourceLow60) ? 0.0 : f.sourceLow60, 0.0, cap);
  f.low3 = std::clamp(std::isnan(f.sourceLow3) ? 0.0 : f.sourceLow3, 0.0, cap);
  f.lastFrame = f.n <= 1 ? S.lastFrameS : f.stream.lastFrameS;
  f.frameAge = std::max<double>(f.lastFrame, S.quietS);
  // The stall test comes first, since a stopped stream would often look idle as well. At a target
  // of 60, a source of 29 is idle and 30 is active.
  f.state = f.frameAge >= 2      ? StreamState::stalled
            : f.source < f.Z / 2 ? StreamState::idle
                                 : StreamState::active;
  f.noIdrOnsets = sampler.NoIdrOnsetsPerMinute(id);
  f.sizeMismatch = facts.reqW != 0 && (facts.reqW != facts.w || facts.reqH != facts.h);
  Grade(f);
  return f;
}

HudFrame HudSampler::Frame(HudMode mode, const std::optional<HudMonitorFacts>& monitor) {
  HudFrame out;
  out.mode = mode;
  const double contentH = services_.contentHeight ? services_.contentHeight() : 0;
  if (contentH > 0) {
    // Developer mode reserves 200 for the panel and simple mode 130, each with 14 more. A content
    // height of 240 gives a pad of 26 in developer mode and the full 40 in simple mode.
    out.topPad = Clamp(contentH - 14 - (mode == HudMode::dev ? 200 : 130), 8, 40);
    // The inner clamp repeats the developer mode pad, 214 being 200 and 14, so this height fits
    // below it: 600 leaves 546.
    out.devH = Clamp(contentH - Clamp(contentH - 214, 8, 40) - 14, 200, 720);
  }
  // Leaves with the geometry already set, and keeps ComputeFigures from reading the back of an
  // empty ring.
  if (!lastInput_.connected || ring_.empty()) {
    out.noSession = true;
    out.simple = {"Not connected", G::none, kDash, G::none, kDash, G::none, kDash, G::none, ""};
    return out;
  }
  const HudInput& input = lastInput_;
  // Without a chosen monitor, the session's own sizes and display rate are used.
  const HudFigures f = ComputeFigures(
      *this, monitor.value_or(HudMonitorFacts{0, input.serverW, input.serverH, input.reqW,
                                              input.reqH, input.displayHz}));
  const HudSample& S = *f.S;
  const auto& st = f.stream;

  HudSimple simple;
  // From two seconds without a frame both texts read zero, whatever the medians still say.
  if (f.lastFrame >= 2) {
    simple.fps = "0";
    simple.fpsGrade = G::alert;
    simple.bitrate = "0";
    simple.bitrateGrade = G::alert;
  } else {
    simple.fps = hudFormat("%.1f", f.shown);
    // Once the host's figures are 3 or more old, the rate is still shown but no longer graded.
    simple.fpsGrade = S.hostAge >= 3 ? G::none : f.shownG;
    const double mbps = (f.n > 1 ? st.arrivedBps : S.receivedBps) / 1e6;
    simple.bitrate = mbps > 0 ? hudFormat("%.1f", mbps) : "0";
    simple.bitrateGrade = f.abrG;
  }
  if (f.linkRtt > 0) {
    simple.latency = hudFormat("%.0f", f.linkRtt);
    simple.latencyGrade = f.linkG;
  } else {
    simple.latency = kDash;
    simple.latencyGrade = G::none;
  }

  // Delivery is -1 when unknown, so the lower bound keeps that from counting as loss.
  const bool loss =
      st.decodeFailPerSec > 0 || Bad(f.noIdrG) || (f.delivery >= 0 && f.delivery < 70);
  const bool congestion =
      Bad(f.backlogG) || Bad(f.hostQueueG) || Bad(f.clientQueueG) || f.decodeTimeG == G::alert;
  // The first match wins, so the order is the priority: a stall hides loss, and loss hides
  // congestion. Idle is tested before reduced quality, so a quiet source is not reported as a poor
  // picture.
  if (S.networkDelayed) {
    simple.status = "Network delay";
    simple.statusGrade = G::alert;
  } else if (f.lastFrame >= 2) {
    simple.status = "Waiting for the host";
    simple.statusGrade = G::alert;
  } else if (loss) {
    simple.status = "Heavy packet loss";
    simple.statusGrade = st.decodeFailPerSec > 0 ? G::alert : G::warn;
  } else if (congestion) {
    simple.status = "Catching up";
    simple.statusGrade = G::warn;
  } else if (f.headroom > 100 || (S.availBps != 0 && S.availBps < S.hostEncodeBps)) {
    // Reached when the budget or the host's encode rate exceeds what is available. An available
    // rate of 0 means neither test can hold, as headroom is then -1.
    simple.status = "Limited bandwidth";
    simple.statusGrade = G::warn;
  } else if (f.source < f.Z / 2 && S.quietS < 2) {
    simple.status = "Idle";
    simple.statusGrade = G::none;
  } else if (Bad(f.abrG) || Bad(f.shownG)) {
    simple.status = "Reduced quality";
    simple.statusGrade = G::warn;
  } else {
    simple.status = "Good";
    simple.statusGrade = G::ok;
  }

  const auto& facts = f.facts;
  std::string detail;
  if (facts.w != 0)
    detail = std::to_string(facts.w) + " \u00d7 " + std::to_string(facts.h) + kSep;
  detail += (input.serverCodec == 1 ? "H.265 " : "H.264 ") + input.colourLabel;
  if (input.serverQuality != 0)
    detail += std::string(kSep) + "Q" + std::to_string(input.serverQuality);
  // The refresh rate is the part that can be spared: it is added only while the line stays within
  // 248 points.
  if (facts.hz != 0) {
    const std::string candidate = detail + kSep + std::to_string(facts.hz) + " Hz";
    if (TextWidth(candidate, 2, 0) <= 248)
      detail = candidate;
  }
  // A negative value means no countdown. When the joined line is too wide, the countdown replaces
  // the details instead of being dropped, so it is shown either way.
  if (input.hudCloseInS >= 0) {
    const std::string countdown = hudCountdownText(input.hudCloseInS);
    const std::string candidate = detail + kSep + "closes in " + countdown;
    detail = TextWidth(candidate, 2, 0) <= 248 ? candidate : "Overlay closes in " + countdown;
  }
  simple.detail = detail;
  out.simple = simple;
  // Simple mode leaves these empty and skips the work of building them.
  if (mode == HudMode::dev) {
    out.sections =
        BuildDevSections(f, epochStart_, [this](const std::string& t, uint8_t s, double k) {
          return TextWidth(t, s, k);
        });
    out.copyTail = BuildCopyTail(f);
    out.events = EventLog();
  }
  return out;
}

} // namespace Quorvane::Hud
