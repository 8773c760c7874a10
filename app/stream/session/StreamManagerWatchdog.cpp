// The session timers, the one-second watchdog and the statistics it publishes.
#include "app/stream/session/StreamManager.h"

#include "platform/settings/Settings.h"

#include <cmath>

namespace Quorvane::Stream {

namespace {
using std::chrono::milliseconds;
// All of these limits are in seconds, compared with differences of NowSeconds().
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
} // namespace

// The timer holds the manager weakly, so it does not keep it alive, and a firing after the manager
// is gone does nothing. The manager must already be owned by a shared_ptr when this is called.
template <class F>
Platform::TimerHandle StreamManager::Every(std::chrono::milliseconds interval, F work) {
  std::weak_ptr<StreamManager> weak = weak_from_this();
  // Each firing runs as its own main-thread task, never inside other main-thread work.
  return main_.PostRepeating(interval, [weak, work] {
    if (auto self = weak.lock())
      self->Post(work);
  });
}

void StreamManager::StartSessionTimers() {
  Platform::CheckMainThread(main_);
  // With no pong on record TickLiveness cannot fire, so a new session is not judged by the last
  // answer of the previous one.
  live_.lastPongDate.reset();
  live_.lastDataReceivedDate.reset();
  live_.noPictureLayoutResent = false;
  status_.Edit([](SessionStatus& s) {
    s.awaitingPicture = s.pictureStale = s.networkDelayed = s.codecVerified = false;
    s.pictureStaleSeconds = 0;
  });
  live_.networkDelayedUntil.reset();
  live_.frameGapKeyframeRequested = false;
  live_.frameGapProbeSentAt.reset();
  // The byte count starts again from 0. Kept from a longer session, the old total would hide
  // growth on a new link until the new count passed it.
  live_.lastRecvBytes = 0;
  live_.lastRecvBytesGrowth.reset();
  // The held ping timer is cancelled before it is replaced, so no second one keeps pinging.
  pingTimer_.Cancel();
  pingTimer_ = Every(milliseconds(2000), [](StreamManager& self) { self.SendPing(); });
  statsLogTimer_.Cancel();
  statsLogTimer_ = Every(milliseconds(10000), [](StreamManager& self) { self.LogStats(); });
  bitrateTimer_.Cancel();
  statistics_->StartSession(NowSeconds());
  bitrateTimer_ = Every(milliseconds(1000), [](StreamManager& self) { self.SecondTick(); });
  live_.sessionStartDate = NowSeconds();
  live_.lastStatsDate.reset();
  hudSampler_.Reset();
  options_.ForgetSentDpi();
  presets_.SessionStarted();
  layout_.lastSentMonitorSig.clear();
  fpsFeedback_.Reset();
  // Only a HUD without a deadline gets one here, so restarting the timers does not extend the
  // lifetime of a HUD that is already counting down.
  if (CurrentStatus().hudMode != HudMode::off && !live_.hudDeadline)
    live_.hudDeadline = NowSeconds() + kHudLifetime;
  statistics_->Publish(NowSeconds());
}

void StreamManager::SetHudMode(HudMode mode) {
  Platform::CheckMainThread(main_);
  status_.Set(&SessionStatus::hudMode, mode);
  settings_.Set("quorvane.hudMode", static_cast<int>(mode));
  // Every opening call restarts the lifetime.
  if (mode == HudMode::off)
    live_.hudDeadline.reset();
  else
    live_.hudDeadline = NowSeconds() + kHudLifetime;
  input_.InputSetHudVisible(mode != HudMode::off);
  statistics_->Publish(NowSeconds());
}

void StreamManager::SendPing() {
  Platform::CheckMainThread(main_);
  live_.lastPingTime = NowSeconds();
  SendCommand(8);
}

// A reported frame rate counts only while the stats are under 4 s old; without that, the last rate
// would stand for a host that has stopped reporting.
bool StreamManager::HostIsEncoding() const {
  return live_.lastStatsDate && NowSeconds() - *live_.lastStatsDate < kStatsFresh &&
         metrics_.serverEncodeFPS > 0;
}

// Byte growth is noted first because the checks after it depend on it. The three loss checks run
// in order and the first to report a loss ends the tick, so the delay flag, the bitrate and the
// publishing are left alone in that second.
void StreamManager::SecondTick() {
  Platform::CheckMainThread(main_);
  const double now = NowSeconds();
  if (CurrentStatus().hudMode != HudMode::off && live_.hudDeadline && now >= *live_.hudDeadline) {
    Log("[HUD] overlay open 30 min \u2014 closing automatically");
    SetHudMode(HudMode::off);
  }
  if (transport_) {
    // Only the broker client's byte counter is read. For another transport the total is 0, no
    // growth is noted here, and liveness then rests on the pong.
    const uint64_t total = transport_ == brokerClient_ ? brokerClient_->RecvBytesTotal() : 0;
    if (live_.lastRecvBytes < total) {
      live_.lastRecvBytes = total;
      live_.lastRecvBytesGrowth = now;
    }
  }
  const bool bytesRecent =
      live_.lastRecvBytesGrowth && now - *live_.lastRecvBytesGrowth < kByteQuiet;
  if (TickLiveness(now, bytesRecent) || TickNoPicture(now) || TickFrameGap(now, bytesRecent))
    return;
  const bool delayed = Connected() && live_.networkDelayedUntil && now < *live_.networkDelayedUntil;
  status_.Set(&SessionStatus::networkDelayed, delayed);
  TickBitrate(now);
}

// Loss needs both signs: the last pong more than 25 s old and no byte growth for at least 25 s. A
// late pong alone is not enough while bytes still arrive.
bool StreamManager::TickLiveness(double now, bool bytesRecent) {
  if (!Connected() || reconnect_->Running() || bytesRecent || !live_.lastPongDate ||
      now - *live_.lastPongDate <= kPingSilence)
    return false;
  ConnectionLost("No ping echo for >25s and no packets on the wire \u2014 host unreachable");
  return true;
}

// Covers the time before the first data arrives; after that TickFrameGap takes over. It flags the
// wait at 2 s, resends the layout once at 5 s and gives the connection up at 35 s.
bool StreamManager::TickNoPicture(double now) {
  if (!Connected() || reconnect_->Running() || join_.WaitingOrChoosing() ||
      live_.lastDataReceivedDate || !live_.sessionStartDate)
    return false;
  const double t = now - *live_.sessionStartDate;
  if (t >= kAwaitPicture && !CurrentStatus().awaitingPicture)
    status_.Set(&SessionStatus::awaitingPicture, true);
  if (t >= kNoPicture) {
    ConnectionLost("No picture " + std::to_string(static_cast<int>(t)) + "s after connecting");
    return true;
  }
  if (t >= kLayoutResend && !live_.noPictureLayoutResent) {
    live_.noPictureLayoutResent = true;
    Log("[StreamManager] no picture " + std::to_string(static_cast<int>(t)) +
        "s after connecting \u2014 sending the layout again");
    // The last sent signature and DPI are forgotten before the resend, so it has no earlier values
    // to be compared with.
    layout_.lastSentMonitorSig.clear();
    options_.ForgetSentDpi();
    layout_.pendingInitialLayout = false;
    windows_.ResendLayout("no picture yet");
    RequestKeyframe();
  }
  return false;
}

bool StreamManager::TickFrameGap(double now, bool bytesRecent) {
  if (!Connected() || reconnect_->Running() || join_.WaitingOrChoosing() ||
      !live_.lastDataReceivedDate)
    return false;
  const double g = now - *live_.lastDataReceivedDate;
  const bool encoding = HostIsEncoding();
  const bool statsFresh = live_.lastStatsDate && now - *live_.lastStatsDate < kStatsFresh;
  // A gap over 5 s is not stale when fresh stats report no encoding, as with an unchanging
  // desktop. A 6 s gap with fresh stats at 0 fps is not stale; the same gap with stats 5 s old is.
  const bool stale = g > kStaleGap && !(statsFresh && !encoding);
  status_.Set(&SessionStatus::pictureStale, stale);
  status_.Set(&SessionStatus::pictureStaleSeconds, stale ? static_cast<int>(g) : 0);
  // Frames and bytes must both be quiet for over 2.5 s. Each tick that finds this moves the hold
  // on by 3 s, so the notice does not flicker; SecondTick turns it into the status.
  if (live_.lastRecvBytesGrowth && g > kDelayed && now - *live_.lastRecvBytesGrowth > kDelayed &&
      !CurrentStatus().desktopReconfiguring && !CurrentStatus().hostRebooting)
    live_.networkDelayedUntil = now + kDelayedHold;
  if (bytesRecent && g > kProbe && !live_.frameGapProbeSentAt) {
    live_.frameGapProbeSentAt = now;
    Log("[StreamManager] no video frame for " + std::to_string(static_cast<int>(g)) +
        "s but the host is answering \u2014 asking for a keyframe before calling it a stall");
    RequestKeyframe();
  }
  // The probe gets more than 10 s to bring a frame. Sent at 31 s it leaves the loss at 46 s, the
  // first tick past 45; sent at 36 s it moves the loss to 47.
  if (g > kGapLost &&
      (!live_.frameGapProbeSentAt || now - *live_.frameGapProbeSentAt > kProbeGrace)) {
    live_.reconfigArmed = false;
    status_.Set(&SessionStatus::desktopReconfiguring, false);
    ConnectionLost("No video frame for " + std::to_string(static_cast<int>(g)) +
                   "s on a live connection");
    return true;
  }
  // The flag limits this to one keyframe request while the condition lasts. It is armed again once
  // the gap is 5 s or less or the host no longer counts as encoding.
  if (g > kKeyframeWhileEncoding && encoding) {
    if (!live_.frameGapKeyframeRequested) {
      live_.frameGapKeyframeRequested = true;
      Logf("[StreamManager] host reports %.1ffps but no video frame for %.1fs \u2014 requesting "
           "keyframe",
           metrics_.serverEncodeFPS, g);
      RequestKeyframe();
    }
  } else {
    live_.frameGapKeyframeRequested = false;
  }
  return false;
}

void StreamManager::TickBitrate(double now) {
  if (!statistics_->SampleBitrate(now))
    return;
  // The link was last heard at the later of the last pong and the last data, so either one keeps
  // the stall count low. The count drops fractions: 9.9 s is 9 and does not yet clear the
  // reconfiguration notice.
  std::optional<double> heard = live_.lastPongDate;
  if (live_.lastDataReceivedDate && (!heard || *live_.lastDataReceivedDate > *heard))
    heard = live_.lastDataReceivedDate;
  const int stalled = Connected() && heard ? static_cast<int>(now - *heard) : 0;
  status_.Set(&SessionStatus::connectionStalledSeconds, stalled);
  if (stalled >= kStallClearsReconfigure && CurrentStatus().desktopReconfiguring) {
    live_.reconfigArmed = false;
    status_.Set(&SessionStatus::desktopReconfiguring, false);
  }
  statistics_->Publish(NowSeconds());
  statistics_->RecordLatencySample();
  PathVerdict();
  if (!Connected())
    return;
  // While no one sees the stream the feedback stands still: nothing hidden is drawn.
  CheckShown();
  if (!hiddenRate_->Hidden())
    fpsFeedback_.Tick();
}

void StreamManager::CheckShown() {
  hiddenRate_->Check();
  mediaSide_.SetPictureShown(!media_->NoneShowing());
}

void StreamManager::LogStats() {
  Platform::CheckMainThread(main_);
  // The timer keeps running while the link is down, so the check here is what keeps those periods
  // out of the log.
  if (!Connected())
    return;
  statistics_->LogTotals();
  pathHealth_.WriteLine(medium_.Medium(), statistics_->ReceivedBps());
  LogFrameLedger();
  statistics_->LogMonitors();
}

} // namespace Quorvane::Stream
