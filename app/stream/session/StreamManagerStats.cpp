// The statistics' per-monitor side: the HUD sampler's input and frames (the counters are
// StreamCounters'), the per-monitor log lines and the read-outs of the page's statistics request;
// and the screen functions the window code compares.
#include "app/stream/session/StreamManager.h"

#include "platform/core/Clock.h"
#include "platform/screen/ScreenProvider.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace Quorvane::Stream {

namespace {

// A display that does not say its rate counts as 60 Hz; no rate above 60 is asked for.
int CappedRefresh(int hz) {
  return hz <= 0 ? 60 : std::min(hz, 60);
}

// 2 comes out as "2.0" and 1.25 as "1.25". The %g form keeps six significant digits.
std::string Scale(double scale) {
  char buffer[32];
  // A whole number still shows its fraction ("2.0"); otherwise the shortest exact form.
  if (scale == std::floor(scale))
    snprintf(buffer, sizeof buffer, "%.1f", scale);
  else
    snprintf(buffer, sizeof buffer, "%g", scale);
  return buffer;
}

} // namespace

// Gathers one set of figures for the sampler. now must come from the same monotonic clock as
// sessionStartDate and lastStatsDate, because onWall subtracts them from it.
HudInput StreamManager::MakeHudInput(double now, double secondsSinceLastFrame,
                                     std::map<uint8_t, HudStreamCounters> counters) {
  HudInput in;
  in.connected = GetConnectionState().kind == ConnectionState::Kind::connected;
  in.now = now;
  in.wall = env_.clock->WallSeconds();
  // The controller dates its events on the monotonic clock; the HUD's dates are wall dates. Each
  // is carried over at this one instant, so every age and elapsed time the HUD works out is the
  // monotonic one, and a wall-clock step moves none of them.
  const auto onWall = [&](std::optional<double> monotonic) -> std::optional<double> {
    if (!monotonic)
      return std::nullopt;
    // With wall 1000, now 50 and an event at 48, the result is 998: two seconds ago on either
    // clock.
    return in.wall - (now - *monotonic);
  };
  in.sessionStart = onWall(sessionStartDate);
  if (env_.hudSampler)
    in.epochStart = env_.hudSampler->EpochStart();
  in.hostEncFps = metrics_.serverEncodeFPS;
  in.hostEncodeBps = hostEncodeBps;
  in.availBps = availBwBps;
  in.deliveredBps = deliveredBps;
  in.budgetBps = budgetBps;
  in.abrScalePct = abrScalePct;
  in.pathRttMs = pathRttMs;
  in.pathMinRttMs = pathMinRttMs;
  in.sendBacklogDrops = sendBacklogDrops;
  in.hostStatsDate = onWall(lastStatsDate);
  in.serverTargetFps = serverTargetFps;
  in.clientTargetFps = options_.targetFPS;
  in.serverW = serverResolution->first;
  in.serverH = serverResolution->second;
  in.reqW = requestedResolution->first;
  in.reqH = requestedResolution->second;
  std::optional<Platform::Screen> current;
  if (env_.screens)
    current = env_.screens->Current();
  // A 144 Hz display counts as 60 here, and so does a missing one, so the figure is usable as a
  // target without a check for zero.
  in.displayHz = current ? CappedRefresh(current->refreshHz) : 60;
  in.serverQuality = serverQuality;
  in.serverCodec = serverCodec;
  in.codecVerified = codecVerified;
  in.hardwareDecode = hardwareDecode;
  if (env_.renderers) {
    // The map is held in a local because the iterator below points into it. Monitor 0's renderer
    // names the device; without one the name keeps its default.
    const auto renderers = env_.renderers();
    if (auto r = renderers.find(0); r != renderers.end())
      in.rendererName = r->second.deviceName;
  }
  in.monitorCount = static_cast<int>(serverMonitors.size());
  in.webcamOn = capture_.webcamEnabled;
  in.host = host;
  in.transport = metrics_.transport;
  in.audioTransport = metrics_.audioTransport;
  in.tls = metrics_.tls;
  in.receivedBps = receivedBps;
  in.linkRttMs = metrics_.networkLatencyMs;
  in.lastFrameS = secondsSinceLastFrame;
  in.quietS = connectionStalledSeconds;
  in.networkDelayed = networkDelayed;
  in.backlogMax = media_->maxPendingDecodes;
  in.streams = std::move(counters);
  in.modeText = StreamingModeLabel();
  in.colourLabel = ColourFormatLabel();
  in.keyboardMode = KeyboardModeLabel();
  // -1 means there is nothing to show: the HUD is off or more than a minute is left. Otherwise the
  // value lies between 0 and 60.
  in.hudCloseInS = HudCloseCountdown();
  return in;
}

void StreamManager::FillHudFrames(StreamStatsSnapshot& s) {
  if (hudMode == HudMode::off || !env_.hudSampler)
    return;
  const auto mode = static_cast<HudModeValue>(hudMode);
  const auto windows = env_.perMonitorWindows ? env_.perMonitorWindows()
                                              : std::map<uint8_t, PerMonitorWindowFacts>{};
  // The overall frame takes its size from the lowest-numbered window, as the map is ordered: with
  // windows 1 and 2 it is monitor 1. Without windows, or before that monitor's geometry is known,
  // the sampler is given no facts.
  std::optional<HudMonitorFacts> facts;
  if (!windows.empty())
    if (auto g = perMonitorGeometry.find(windows.begin()->first); g != perMonitorGeometry.end())
      facts = g->second;
  s.hud = env_.hudSampler->Frame(mode, facts);
  for (const auto& [m, window] : windows) {
    // Built afresh for each window, so a monitor whose geometry is not known yet keeps the default
    // sizes and does not take over those of the one before.
    HudMonitorFacts f;
    f.monitor = m;
    if (auto g = perMonitorGeometry.find(m); g != perMonitorGeometry.end()) {
      f.width = g->second.width;
      f.height = g->second.height;
      f.requestedWidth = g->second.requestedWidth;
      f.requestedHeight = g->second.requestedHeight;
    }
    // This is not CappedRefresh: an unknown rate gives 60, but a negative one gives 0 and 0 stays
    // 0. A rate of 144 becomes 60.
    f.refreshHz = !window.screenRefreshHz       ? 60
                  : *window.screenRefreshHz < 0 ? 0
                                                : std::min(*window.screenRefreshHz, 60);
    s.hudByMonitor[m] = env_.hudSampler->Frame(mode, f);
  }
}

// Writes one line per stream, and none while fewer than two streams are in the newest sample.
void StreamManager::LogMonitorStats() {
  if (!env_.hudSampler)
    return;
  const auto sample = env_.hudSampler->Newest();
  if (!sample || sample->streams.size() < 2)
    return;
  for (const auto& [m, x] : sample->streams) {
    // A backlog of 255 is printed as 0. The bit rate is divided by a million, so 12345678 reads
    // 12.35Mbps.
    Logf("[Stats] mon%u arrived=%.1ffps decode=%.1ffps render=%.1ffps bitrate=%.2fMbps "
         "age=%.1fs backlog=%u unshown=%.0f/s(fail=%.0f nokey=%.0f superseded=%.0f "
         "nodrawable=%.0f) kfreq=%.0f/min",
         m, x.arrivedFps, x.decodedFps, x.shownFps, x.arrivedBps / 1000000.0, x.lastFrameS,
         x.backlog == 255 ? 0u : unsigned{x.backlog}, x.notShownPerSec, x.decodeFailPerSec,
         x.noIdrPerSec, x.supersededPerSec, x.noDrawablePerSec, x.keyframeReqPerMin);
  }
}

// Both lists get one entry per sample, so equal positions belong together. Throughput is rounded
// to two decimals with halves going up: 0.125 gives 12.5, then 13, then 0.13.
LatencyHistoryView StreamManager::LatencyHistoryJSON() const {
  LatencyHistoryView view;
  for (const auto& [rtt, mbps] : latencyHistory) {
    view.rtt.push_back(rtt);
    view.mbps.push_back(std::round(mbps * 100) / 100);
  }
  return view;
}

// A relay's name takes precedence over the endpoint's; without a client the label is empty.
std::string StreamManager::TransportEndpointLabel() const {
  if (!brokerClient_)
    return {};
  auto relay = brokerClient_->RelayName();
  return relay.empty() ? brokerClient_->EndpointName() : relay;
}

std::vector<MonitorSampleView> StreamManager::HudSamplesByMonitor() const {
  std::vector<MonitorSampleView> out;
  const auto sample = env_.hudSampler ? env_.hudSampler->Newest() : std::nullopt;
  if (!sample)
    return out;
  for (const auto& [m, x] : sample->streams) {
    MonitorSampleView v;
    v.id = m;
    v.arrivedFps = std::lround(x.arrivedFps);
    v.decodeFps = std::lround(x.decodedFps);
    v.renderFps = std::lround(x.shownFps);
    // Dividing by 10000 first leaves hundredths of a megabit for the rounding: 4104999 gives
    // 410.4999, then 410, then 4.1.
    v.mbps = std::round(x.arrivedBps / 10000) / 100;
    auto g = perMonitorGeometry.find(m);
    v.size = g == perMonitorGeometry.end()
                 ? "\u2014"
                 : std::to_string(g->second.width) + " \u00d7 " + std::to_string(g->second.height);
    out.push_back(std::move(v));
  }
  return out;
}

// ---- Screens ----

std::vector<Platform::Screen> StreamManager::OrderedScreens() const {
  auto screens = env_.screens ? env_.screens->All() : std::vector<Platform::Screen>{};
  auto origin = std::find_if(screens.begin(), screens.end(), [](const Platform::Screen& s) {
    return s.frame.x == 0 && s.frame.y == 0;
  });
  // Moves the screen at the origin to the front and shifts those before it by one place, keeping
  // their order: A, B, O, C becomes O, A, B, C. A swap would send A to O's old place. With no
  // screen at the origin the order is unchanged.
  if (origin != screens.end())
    std::rotate(screens.begin(), origin, origin + 1);
  return screens;
}

// The highest rate among the screens after capping: 30 and 50 give 50, 30 and 144 give 60. Without
// a list the current screen decides, and without that it is 60.
uint16_t StreamManager::PreferredRefreshRate() const {
  const auto screens = env_.screens ? env_.screens->All() : std::vector<Platform::Screen>{};
  if (screens.empty()) {
    auto current = env_.screens ? env_.screens->Current() : std::nullopt;
    return static_cast<uint16_t>(current ? CappedRefresh(current->refreshHz) : 60);
  }
  int best = 0;
  for (const auto& screen : screens)
    best = std::max(best, CappedRefresh(screen.refreshHz));
  return static_cast<uint16_t>(best);
}

std::string StreamManager::ScreenSignature() const {
  std::string out;
  const auto screens = env_.screens ? env_.screens->All() : std::vector<Platform::Screen>{};
  for (const auto& s : screens) {
    if (!out.empty())
      out += "|";
    out += std::to_string(static_cast<long long>(s.frame.x)) + "," +
           std::to_string(static_cast<long long>(s.frame.y)) + "/" +
           std::to_string(static_cast<long long>(s.frame.width)) + "x" +
           std::to_string(static_cast<long long>(s.frame.height)) + "@" + Scale(s.scale);
  }
  return out;
}

// HDR10 is tested first, so a stream with both flags reads "HDR10" and does not mention 10-bit.
std::string StreamManager::ColourFormatLabel() const {
  std::string label = serverChroma444 ? "4:4:4" : "4:2:0";
  if (serverHdr10)
    label += " HDR10";
  else if (serverTenBit)
    label += " 10-bit";
  return label;
}

std::string StreamManager::WebcamStatsLabel() const {
  if (!capture_.webcamEnabled)
    return "off";
  char text[96];
  // The bit rate shown is the one in use, cut to whole kilobits (3000000 gives 3000), while the
  // word in brackets tells whether the setting is automatic.
  snprintf(text, sizeof text, "%s %.1ffps %ukbps(%s)", RawValue(capture_.webcamResolution),
           metrics_.webcamFPS, static_cast<unsigned>(capture_.webcamCurrentBitrateBps / 1000),
           capture_.webcamBitrate == WebcamBitrate::automatic ? "auto" : "fixed");
  return text;
}

std::string StreamManager::KeyboardModeLabel() const {
  if (options_.positionalKeys)
    return "positional";
  // The last non-empty dot-separated part of the layout source's identifier.
  const std::string source = env_.input->KeyboardLayoutSourceId();
  std::string last;
  size_t start = 0;
  // min turns "not found" into the end of the string, so the last part is handled like the others
  // and start then passes the end and stops the loop. Empty parts do not overwrite last: "a.b."
  // gives "b". An empty identifier leaves it empty, which is shown as "?".
  while (start <= source.size()) {
    const size_t dot = std::min(source.find('.', start), source.size());
    if (dot > start)
      last = source.substr(start, dot - start);
    start = dot + 1;
  }
  return "bound \u00b7 " + (last.empty() ? std::string("?") : last);
}

} // namespace Quorvane::Stream
