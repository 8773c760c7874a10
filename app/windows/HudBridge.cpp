#include "app/windows/HudBridge.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quorvane::Entry {

namespace {

// The controller's figures are wider than the model's; out-of-range and non-finite values
// saturate instead of wrapping.
template <class T> T Saturate(double v) {
  if (!std::isfinite(v))
    return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(v, lo, hi));
}

Hud::HudStreamCounters ToHudCounters(const Stream::HudStreamCounters& c) {
  Hud::HudStreamCounters h;
  h.arrived = c.arrived;
  h.arrivedBytes = c.arrivedBytes;
  h.decoded = c.decoded;
  h.drawn = c.drawn;
  h.decodeFail = c.decodeFail;
  h.noIdr = c.noIdr;
  h.superseded = c.superseded;
  h.noDrawable = c.noDrawable;
  h.keyframeReq = c.keyframeReq;
  h.unshownPerSec = c.unshownPerSec;
  h.decodeTimeMs = c.decodeTimeMs;
  h.backlog = c.backlog;
  h.lastFrameS = c.lastFrameS;
  return h;
}

Stream::HudStreamSample ToStreamStreamSample(const Hud::HudStreamSample& s) {
  Stream::HudStreamSample out;
  out.arrivedFps = s.arrivedFps;
  out.arrivedBps = s.arrivedBps;
  out.decodedFps = s.decodedFps;
  out.shownFps = s.shownFps;
  out.lastFrameS = s.lastFrameS;
  out.backlog = s.backlog;
  out.notShownPerSec = s.notShownPerSec;
  out.noIdrPerSec = s.noIdrPerSec;
  out.decodeFailPerSec = s.decodeFailPerSec;
  out.supersededPerSec = s.supersededPerSec;
  out.noDrawablePerSec = s.noDrawablePerSec;
  out.keyframeReqPerMin = s.keyframeReqPerMin;
  return out;
}

} // namespace

Hud::HudInput ToHudInput(const Stream::HudInput& in) {
  Hud::HudInput h;
  h.connected = in.connected;
  h.now = in.now;
  h.wall = in.wall;
  h.sessionStart = in.sessionStart;
  h.epochStart = in.epochStart;
  h.hostEncFps = in.hostEncFps;
  h.hostEncodeBps = in.hostEncodeBps;
  h.availBps = in.availBps;
  h.deliveredBps = in.deliveredBps;
  h.budgetBps = in.budgetBps;
  h.abrScalePct = in.abrScalePct;
  h.pathRttMs = in.pathRttMs;
  h.pathMinRttMs = in.pathMinRttMs;
  h.sendBacklogDrops = in.sendBacklogDrops;
  h.hostStatsDate = in.hostStatsDate;
  h.serverTargetFps = in.serverTargetFps;
  h.clientTargetFps = in.clientTargetFps;
  h.serverW = in.serverW;
  h.serverH = in.serverH;
  h.reqW = in.reqW;
  h.reqH = in.reqH;
  h.displayHz = Saturate<uint16_t>(in.displayHz);
  h.modeText = in.modeText;
  h.serverQuality = in.serverQuality;
  h.serverCodec = in.serverCodec;
  if (!in.colourLabel.empty())
    h.colourLabel = in.colourLabel;
  h.codecVerified = in.codecVerified;
  h.hardwareDecode = in.hardwareDecode;
  h.rendererName = in.rendererName;
  h.monitorCount = in.monitorCount;
  h.webcamOn = in.webcamOn;
  if (!in.keyboardMode.empty())
    h.keyboardMode = in.keyboardMode;
  h.host = in.host;
  h.transport = in.transport;
  h.audioTransport = in.audioTransport;
  h.tls = in.tls;
  h.receivedBps = in.receivedBps;
  h.linkRttMs = in.linkRttMs;
  h.lastFrameS = in.lastFrameS;
  h.quietS = in.quietS;
  h.networkDelayed = in.networkDelayed;
  h.backlogMax = in.backlogMax;
  for (const auto& [monitor, counters] : in.streams)
    h.streams[monitor] = ToHudCounters(counters);
  // The controller leaves the countdown to the HUD's owner (HudSamplerBridge::closesIn).
  h.hudCloseInS = -1;
  return h;
}

Stream::HudSample ToStreamSample(const Hud::HudSample& sample) {
  Stream::HudSample out;
  out.valid = sample.valid;
  out.all = ToStreamStreamSample(sample.all);
  for (const auto& [monitor, s] : sample.streams)
    out.streams[monitor] = ToStreamStreamSample(s);
  return out;
}

void HudSamplerBridge::Push(const Stream::HudInput& input) {
  Hud::HudInput h = ToHudInput(input);
  if (closesIn)
    if (auto seconds = closesIn(); seconds && std::isfinite(*seconds))
      h.hudCloseInS = std::max(0.0, *seconds);
  model_.Push(h);
}

std::string HudSamplerBridge::FrameText(Hud::HudMode mode,
                                        const std::optional<Hud::HudMonitorFacts>& monitor) {
  if (mode == Hud::HudMode::off)
    return {};
  return model_.Frame(mode, monitor).CopyText(model_.EventLogLines(kEventLines));
}

Stream::HudFrame HudSamplerBridge::Frame(Stream::HudModeValue mode,
                                         const std::optional<Stream::HudMonitorFacts>& monitor) {
  const auto hudMode = Hud::HudModeFromRaw(static_cast<int64_t>(mode)).value_or(Hud::HudMode::off);
  std::optional<Hud::HudMonitorFacts> facts;
  if (monitor)
    facts = Hud::HudMonitorFacts{monitor->monitor,
                                 Saturate<uint16_t>(monitor->width),
                                 Saturate<uint16_t>(monitor->height),
                                 Saturate<uint16_t>(monitor->requestedWidth),
                                 Saturate<uint16_t>(monitor->requestedHeight),
                                 Saturate<uint16_t>(monitor->refreshHz)};
  return {FrameText(hudMode, facts)};
}

std::optional<Stream::HudSample> HudSamplerBridge::Newest() const {
  const auto& ring = model_.Ring();
  if (ring.empty())
    return std::nullopt;
  return ToStreamSample(ring.back());
}

} // namespace Quorvane::Entry
