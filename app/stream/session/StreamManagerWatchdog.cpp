// The session timers, the one-second watchdog and the statistics it publishes.
#include "app/stream/session/StreamManager.h"

#include "platform/settings/Settings.h"

#include <cmath>

namespace Quorvane::Stream {

namespace {
using std::chrono::milliseconds;
constexpr double kHudLifetime = 1800;
constexpr double kByteQuiet = 25;
constexpr double kPingSilence = 25;
constexpr double kAwaitPicture = 2;
constexpr double kLayoutResend = 5;
constexpr double kNoPicture = 35;
constexpr double kStaleGap = 5;
constexpr double kStatsFresh = 4;
constexpr double kDelayed = 2.5;
constexpr double kDelayedHold = 3;
constexpr double kProbe = 30;
constexpr double kGapLost = 45;
constexpr double kProbeGrace = 10;
constexpr double kKeyframeWhileEncoding = 5;
constexpr int kStallClearsReconfigure = 10;
// Decoders and renderers work their rates out as frames pass, so a rate is kept only while its
// count grows; the machine's own figure only while its statistics keep coming.
constexpr double kRateQuiet = 2;

// Whether `total` grew within the last kRateQuiet seconds, noting when it last did.
bool StillGrowing(StreamManager::GrowthMark& mark, uint64_t total, double now) {
  if (total != mark.total) {
    mark.total = total;
    mark.grewAt = now;
  }
  return mark.grewAt && now - *mark.grewAt <= kRateQuiet;
}
} // namespace

template <class F>
Platform::TimerHandle StreamManager::Every(std::chrono::milliseconds interval, F work) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  // Each firing runs as its own main-thread task, never inside other main-thread work.
  return env_.main->PostRepeating(interval, [weak, work] {
    if (auto self = weak.lock())
      self->Post(work);
  });
}

void StreamManager::StartSessionTimers() {
  Platform::CheckMainThread(*env_.main);
  lastPongDate.reset();
  lastDataReceivedDate.reset();
  noPictureLayoutResent = false;
  awaitingPicture = pictureStale = networkDelayed = false;
  pictureStaleSeconds = 0;
  networkDelayedUntil.reset();
  frameGapKeyframeRequested = false;
  frameGapProbeSentAt.reset();
  lastRecvBytes = 0;
  lastRecvBytesGrowth.reset();
  // The held ping timer is cancelled before it is replaced, so no second one keeps pinging.
  pingTimer_.Cancel();
  pingTimer_ = Every(milliseconds(2000), [](StreamManager& self) { self.SendPing(); });
  statsLogTimer_.Cancel();
  statsLogTimer_ = Every(milliseconds(10000), [](StreamManager& self) { self.LogStats(); });
  bitrateTimer_.Cancel();
  bytesWindowBase = WireBytesTotal();
  bytesWindowStart = NowSeconds();
  counters_->Reset();
  bitrateTimer_ = Every(milliseconds(1000), [](StreamManager& self) { self.SecondTick(); });
  sessionStartDate = NowSeconds();
  codecVerified = false;
  lastStatsDate.reset();
  env_.hudViews->HudReset();
  if (env_.hudSampler)
    env_.hudSampler->Reset();
  options_.dpiAllHeads.reset();
  options_.dpiByMon.clear();
  presets_.hostTunables = std::map<uint16_t, bool>{};
  presets_.hostTunableValues = std::map<uint16_t, uint16_t>{};
  lastSentMonitorSig.clear();
  autoFps = 0;
  autoFpsLastChange = 0;
  autoFpsLaggingTicks = autoFpsClearTicks = 0;
  if (hudMode != HudMode::off && !hudDeadline)
    hudDeadline = NowSeconds() + kHudLifetime;
  PublishStats();
}

void StreamManager::SetHudMode(HudMode mode) {
  Platform::CheckMainThread(*env_.main);
  hudMode = mode;
  env_.settings->Set("quorvane.hudMode", static_cast<int>(mode));
  // Every opening call restarts the lifetime.
  if (mode == HudMode::off)
    hudDeadline.reset();
  else
    hudDeadline = NowSeconds() + kHudLifetime;
  env_.input->InputSetHudVisible(mode != HudMode::off);
  if (mode == HudMode::off)
    env_.hudViews->SetHudOff();
  PublishStats();
}

void StreamManager::SendPing() {
  Platform::CheckMainThread(*env_.main);
  lastPingTime = NowSeconds();
  SendCommand(8);
}

bool StreamManager::HostIsEncoding() const {
  return lastStatsDate && NowSeconds() - *lastStatsDate < kStatsFresh &&
         metrics_.serverEncodeFPS > 0;
}

uint64_t StreamManager::WireBytesTotal() {
  Platform::MutexLock lock(media_->pendingLock);
  uint64_t total = 0;
  for (const auto& [monitor, bytes] : media_->wireBytes)
    total += bytes;
  return total;
}

void StreamManager::SecondTick() {
  Platform::CheckMainThread(*env_.main);
  const double now = NowSeconds();
  if (hudMode != HudMode::off && hudDeadline && now >= *hudDeadline) {
    Log("[HUD] overlay open 30 min \u2014 closing automatically");
    SetHudMode(HudMode::off);
  }
  if (transport_) {
    const uint64_t total = transport_ == brokerClient_ ? brokerClient_->RecvBytesTotal() : 0;
    if (lastRecvBytes < total) {
      lastRecvBytes = total;
      lastRecvBytesGrowth = now;
    }
  }
  const bool bytesRecent = lastRecvBytesGrowth && now - *lastRecvBytesGrowth < kByteQuiet;
  if (TickLiveness(now, bytesRecent) || TickNoPicture(now) || TickFrameGap(now, bytesRecent))
    return;
  const bool connected = GetConnectionState().kind == ConnectionState::Kind::connected;
  const bool delayed = connected && networkDelayedUntil && now < *networkDelayedUntil;
  if (networkDelayed != delayed)
    networkDelayed = delayed;
  TickBitrate(now);
}

bool StreamManager::TickLiveness(double now, bool bytesRecent) {
  if (GetConnectionState().kind != ConnectionState::Kind::connected || reconnectTask_ ||
      bytesRecent || !lastPongDate || now - *lastPongDate <= kPingSilence)
    return false;
  ConnectionLost("No ping echo for >25s and no packets on the wire \u2014 host unreachable");
  return true;
}

bool StreamManager::TickNoPicture(double now) {
  if (GetConnectionState().kind != ConnectionState::Kind::connected || reconnectTask_ ||
      join_.WaitingOrChoosing() || lastDataReceivedDate || !sessionStartDate)
    return false;
  const double t = now - *sessionStartDate;
  if (t >= kAwaitPicture && !awaitingPicture)
    awaitingPicture = true;
  if (t >= kNoPicture) {
    ConnectionLost("No picture " + std::to_string(static_cast<int>(t)) + "s after connecting");
    return true;
  }
  if (t >= kLayoutResend && !noPictureLayoutResent) {
    noPictureLayoutResent = true;
    Log("[StreamManager] no picture " + std::to_string(static_cast<int>(t)) +
        "s after connecting \u2014 sending the layout again");
    lastSentMonitorSig.clear();
    options_.dpiAllHeads.reset();
    options_.dpiByMon.clear();
    pendingInitialLayout = false;
    env_.windows->ResendLayout("no picture yet");
    RequestKeyframe();
  }
  return false;
}

bool StreamManager::TickFrameGap(double now, bool bytesRecent) {
  if (GetConnectionState().kind != ConnectionState::Kind::connected || reconnectTask_ ||
      join_.WaitingOrChoosing() || !lastDataReceivedDate)
    return false;
  const double g = now - *lastDataReceivedDate;
  const bool encoding = HostIsEncoding();
  const bool statsFresh = lastStatsDate && now - *lastStatsDate < kStatsFresh;
  const bool stale = g > kStaleGap && !(statsFresh && !encoding);
  pictureStale.Update(stale);
  pictureStaleSeconds.Update(stale ? static_cast<int>(g) : 0);
  if (lastRecvBytesGrowth && g > kDelayed && now - *lastRecvBytesGrowth > kDelayed &&
      !desktopReconfiguring && !hostRebooting)
    networkDelayedUntil = now + kDelayedHold;
  if (bytesRecent && g > kProbe && !frameGapProbeSentAt) {
    frameGapProbeSentAt = now;
    Log("[StreamManager] no video frame for " + std::to_string(static_cast<int>(g)) +
        "s but the host is answering \u2014 asking for a keyframe before calling it a stall");
    RequestKeyframe();
  }
  if (g > kGapLost && (!frameGapProbeSentAt || now - *frameGapProbeSentAt > kProbeGrace)) {
    desktopReconfiguring = reconfigArmed = false;
    ConnectionLost("No video frame for " + std::to_string(static_cast<int>(g)) +
                   "s on a live connection");
    return true;
  }
  if (g > kKeyframeWhileEncoding && encoding) {
    if (!frameGapKeyframeRequested) {
      frameGapKeyframeRequested = true;
      Logf("[StreamManager] host reports %.1ffps but no video frame for %.1fs \u2014 requesting "
           "keyframe",
           metrics_.serverEncodeFPS, g);
      RequestKeyframe();
    }
  } else {
    frameGapKeyframeRequested = false;
  }
  return false;
}

void StreamManager::TickBitrate(double now) {
  const double elapsed = now - bytesWindowStart;
  if (!(elapsed > 0))
    return;
  const uint64_t total = WireBytesTotal();
  const double bps = total > bytesWindowBase ? (total - bytesWindowBase) * 8.0 / elapsed : 0.0;
  metrics_.bitrateBps = receivedBps = static_cast<uint32_t>(std::min(bps, 4294967295.0));
  bytesWindowBase = total;
  if (brokerClient_)
    if (auto rtt = brokerClient_->PathRttMs())
      metrics_.networkLatencyMs = *rtt;
  const bool connected = GetConnectionState().kind == ConnectionState::Kind::connected;
  std::optional<double> heard = lastPongDate;
  if (lastDataReceivedDate && (!heard || *lastDataReceivedDate > *heard))
    heard = lastDataReceivedDate;
  const int stalled = connected && heard ? static_cast<int>(now - *heard) : 0;
  connectionStalledSeconds.Update(stalled);
  if (connectionStalledSeconds >= kStallClearsReconfigure && desktopReconfiguring)
    desktopReconfiguring = reconfigArmed = false;
  bytesWindowStart = now;
  PublishStats();
  RecordLatencySample();
  PathVerdict();
  FpsFeedbackTick();
}

void StreamManager::PublishStats() {
  Platform::CheckMainThread(*env_.main);
  const double now = NowSeconds();
  const double sinceFrame = lastDataReceivedDate ? now - *lastDataReceivedDate : 0;
  auto counters = counters_->Collect(now, sinceFrame);
  counters_->MarkSampled(now);
  StreamStatsSnapshot s;
  uint64_t decodeFail = 0, noDrawable = 0, decoded = 0, drawn = 0;
  double decodeTimeMs = 0;
  for (const auto& [m, c] : counters) {
    decodeFail += c.decodeFail;
    noDrawable += c.noDrawable;
    s.supersededFrames += c.superseded;
    s.droppedFrames += c.noIdr;
    s.keyframeRequests += c.keyframeReq;
    decoded += c.decoded;
    drawn += c.drawn;
    decodeTimeMs = std::max(decodeTimeMs, c.decodeTimeMs);
  }
  int pendingDepth = 0;
  {
    Platform::MutexLock lock(media_->pendingLock);
    for (const auto& [m, v] : media_->pendingDecodes)
      pendingDepth = std::max(pendingDepth, v);
  }
  metrics_.decodeFPS = StillGrowing(decodedGrowth, decoded, now) ? media_->TotalDecodeFPS() : 0;
  metrics_.renderFPS = 0;
  if (env_.renderers && StillGrowing(drawnGrowth, drawn, now))
    for (const auto& [m, r] : env_.renderers())
      metrics_.renderFPS += r.currentFPS;
  if (!(lastStatsDate && now - *lastStatsDate < kStatsFresh))
    metrics_.serverEncodeFPS = 0;
  metrics_.decodeTimeMs = decodeTimeMs;
  constexpr uint64_t kCap = 4294967295ull;
  metrics_.framesReceived = static_cast<uint32_t>(std::min(decoded, kCap));
  metrics_.framesDropped = static_cast<uint32_t>(std::min(decodeFail, kCap));
  if (env_.hudSampler)
    env_.hudSampler->Push(MakeHudInput(now, sinceFrame, counters));
  env_.hudViews->HudPush();
  s.presentedFrames = drawn;
  s.notPresentedFrames = noDrawable;
  s.totalDecoded = decoded;
  if (env_.hudSampler)
    s.counterEpoch = env_.hudSampler->EpochStart();
  FillHudFrames(s);
  s.host = host;
  s.serverWidth = serverResolution->first;
  s.serverHeight = serverResolution->second;
  s.serverMode = serverMode;
  s.serverQuality = serverQuality;
  s.serverTargetFps = serverTargetFps;
  s.serverCodec = serverCodec;
  s.serverEncodeFPS = metrics_.serverEncodeFPS;
  s.decodeFPS = metrics_.decodeFPS;
  s.renderFPS = metrics_.renderFPS;
  s.networkLatencyMs = metrics_.networkLatencyMs;
  s.decodeTimeMs = metrics_.decodeTimeMs;
  s.bitrateBps = metrics_.bitrateBps;
  s.availBwBps = availBwBps;
  s.deliveredBps = deliveredBps;
  s.pathRttMs = pathRttMs;
  s.pathMinRttMs = pathMinRttMs;
  s.budgetBps = budgetBps;
  s.abrScalePct = abrScalePct;
  s.sendBacklogDrops = sendBacklogDrops;
  s.framesReceived = metrics_.framesReceived;
  s.framesDropped = metrics_.framesDropped;
  s.unshownPerSec = counters_->UnshownPerSec();
  s.transport = metrics_.transport;
  s.audioTransport = metrics_.audioTransport;
  s.tls = metrics_.tls;
  s.receivedBps = receivedBps;
  s.hostEncodeBps = hostEncodeBps;
  s.clientTargetFps = options_.targetFPS;
  s.requestedWidth = requestedResolution->first;
  s.requestedHeight = requestedResolution->second;
  s.codecVerified = codecVerified;
  s.connectionStalledSeconds = connectionStalledSeconds;
  s.secondsSinceLastFrame = sinceFrame;
  s.lastStatsAge = lastStatsDate ? now - *lastStatsDate : 999;
  s.serverMonitorCount = static_cast<int>(serverMonitors.size());
  s.webcamFPS = metrics_.webcamFPS;
  s.pendingDepth = pendingDepth;
  s.maxPendingDepth = media_->maxPendingDecodes;
  stats_.Store(s);
}

void StreamManager::RecordLatencySample() {
  Platform::CheckMainThread(*env_.main);
  const auto& snapshot = stats_.Snapshot();
  latencyHistory.emplace_back(static_cast<int>(std::lround(snapshot.networkLatencyMs)),
                              snapshot.receivedBps / 1000000.0);
  while (latencyHistory.size() > kLatencyHistoryLimit)
    latencyHistory.pop_front();
}

void StreamManager::LogStats() {
  Platform::CheckMainThread(*env_.main);
  if (GetConnectionState().kind != ConnectionState::Kind::connected)
    return;
  uint64_t noIdr = 0, superseded = 0, keyframeReqs = 0;
  {
    Platform::MutexLock lock(media_->pendingLock);
    for (const auto& [m, v] : media_->droppedByMon)
      noIdr += v;
    for (const auto& [m, v] : media_->supersededByMon)
      superseded += v;
    for (const auto& [m, v] : media_->keyframeReqByMon)
      keyframeReqs += v;
  }
  const char* mode = serverMode == StreamingMode::quality      ? "quality"
                     : serverMode == StreamingMode::responsive ? "responsive"
                                                               : "adaptive";
  uint64_t noDrawable = 0;
  if (env_.renderers)
    for (const auto& [m, r] : env_.renderers())
      noDrawable += r.skippedNoDrawable;
  Logf("[Stats] all render=%.1ffps decode=%.1ffps server=%.1ffps latency=%.1fms "
       "bitrate=%.2fMbps codec=%s %s mode=%s webcam=%s unshown=%llu/s(fail=%llu nokey=%llu "
       "superseded=%llu nodrawable=%llu) kfreq=%llu",
       metrics_.renderFPS, metrics_.decodeFPS, metrics_.serverEncodeFPS, metrics_.networkLatencyMs,
       metrics_.bitrateBps / 1000000.0, serverCodec ? "H.265" : "H.264",
       ColourFormatLabel().c_str(), mode, WebcamStatsLabel().c_str(),
       static_cast<unsigned long long>(counters_->UnshownPerSec()),
       static_cast<unsigned long long>(metrics_.framesDropped),
       static_cast<unsigned long long>(noIdr), static_cast<unsigned long long>(superseded),
       static_cast<unsigned long long>(noDrawable), static_cast<unsigned long long>(keyframeReqs));
  LogPathHealth();
  LogFrameLedger();
  LogMonitorStats();
}

} // namespace Quorvane::Stream
