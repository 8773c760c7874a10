// The link medium, the path health's samples, the frame-rate feedback and the frame ledger's
// inputs (the renderers and the screens' rates).
#include "app/stream/session/StreamManager.h"

#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/TypedDefaults.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kSetFps = 3;
constexpr uint16_t kSetFpsAutomatic = 2;
constexpr int kLaggingTicks = 3;
constexpr int kClearTicks = 5;
constexpr double kSettleSeconds = 3.0;
constexpr uint16_t kFpsFloor = 15;
constexpr uint16_t kRaiseStep = 5;
constexpr double kCountedFromFps = 5.0;
constexpr std::chrono::milliseconds kStallInterval{50};

std::string MediumOf(const Platform::NetworkPath& path) {
  const auto& kind = path.interfaceKind;
  if (kind == "ethernet" || kind == "wifi" || kind == "cellular")
    return kind;
  if (kind == "loopback" || kind == "lo")
    return "loopback";
  return "other";
}
} // namespace

void StreamManager::StartLinkMonitor() {
  Platform::CheckMainThread(*env_.main);
  if (linkMonitorStarted_ || !env_.linkMonitor)
    return;
  linkMonitorStarted_ = true;
  // The monitor's thread never holds the controller (it could end it there): it only posts.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  env_.linkMonitor->Start([weak, main = env_.main](const Platform::NetworkPath& path) {
    main->Post([weak, path] {
      if (auto self = weak.lock())
        self->LinkPathChanged(path);
    });
  });
}

void StreamManager::LinkPathChanged(const Platform::NetworkPath& path) {
  Platform::CheckMainThread(*env_.main);
  const std::string medium = MediumOf(path);
  const bool changed = medium != linkMedium || !loggedLinkOnce;
  linkMedium = medium;
  if (!changed)
    return;
  loggedLinkOnce = true;
  // A new Wi-Fi sample starts first, so the line carries the previous one (empty until a sample
  // has finished).
  std::string wifi;
  if (env_.wifi) {
    env_.wifi->Refresh();
    wifi = env_.wifi->Detail();
  }
  Log("[Link] medium=" + medium + " expensive=" + (path.expensive ? "true" : "false") +
      " constrained=" + (path.constrained ? "true" : "false") + wifi);
}

std::string StreamManager::LinkMediumLabel() const {
  if (linkMedium == "wifi")
    return "Wi-Fi";
  if (linkMedium == "ethernet")
    return "Ethernet";
  if (linkMedium == "cellular")
    return "Cellular";
  if (linkMedium == "unknown")
    return "\u2014";
  return "Other";
}

void StreamManager::PathVerdict() {
  Platform::CheckMainThread(*env_.main);
  if (GetConnectionState().kind == ConnectionState::Kind::connected)
    pathHealth_.Sample(pathRttMs, pathMinRttMs);
}

void StreamManager::LogPathHealth() {
  Platform::CheckMainThread(*env_.main);
  pathHealth_.WriteLine(linkMedium, receivedBps);
}

std::optional<std::vector<std::pair<double, double>>> StreamManager::SamplerDelivery() const {
  const auto sample = env_.hudSampler ? env_.hudSampler->Newest() : std::nullopt;
  if (!sample || !sample->valid)
    return std::nullopt;
  std::vector<std::pair<double, double>> out;
  for (const auto& [monitor, rates] : sample->streams)
    out.emplace_back(rates.arrivedFps, rates.shownFps);
  return out;
}

void StreamManager::FpsFeedbackTick() {
  Platform::CheckMainThread(*env_.main);
  if (!Platform::PlainBool(*env_.settings, "quorvane.fpsFeedback") ||
      GetConnectionState().kind != ConnectionState::Kind::connected)
    return;
  const auto sample = newestDelivery ? newestDelivery() : SamplerDelivery();
  if (!sample)
    return;
  const uint16_t ceiling = options_.displayRefreshOverride.value_or(PreferredRefreshRate());
  const uint16_t current = autoFps != 0 ? autoFps : ceiling;
  int counted = 0, lagging = 0, drawing = 0;
  double slowest = 0;
  for (const auto& [arrived, shown] : *sample) {
    if (arrived < kCountedFromFps)
      continue;
    ++counted;
    if (shown < 0.9 * arrived) {
      slowest = lagging == 0 ? shown : std::min(slowest, shown);
      ++lagging;
    }
    if (shown >= 0.95 * arrived)
      ++drawing;
  }
  if (counted == 0) {
    autoFpsLaggingTicks = autoFpsClearTicks = 0;
    return;
  }
  const double now = NowSeconds();
  if (lagging >= 1) {
    autoFpsClearTicks = 0;
    if (++autoFpsLaggingTicks < kLaggingTicks || now - autoFpsLastChange < kSettleSeconds)
      return;
    const auto target = static_cast<long>(std::lround(slowest * 1.15));
    const auto next =
        static_cast<uint16_t>(std::min<long>(ceiling, std::max<long>(kFpsFloor, target)));
    if (current < next + 2)
      return;
    char reason[96];
    snprintf(reason, sizeof reason, "%d of %d head(s) drawing %.0f of the %d sent", lagging,
             counted, slowest, current);
    return SetAutoFps(next, reason);
  }
  autoFpsLaggingTicks = 0;
  if (drawing != counted) {
    autoFpsClearTicks = 0;
    return;
  }
  if (++autoFpsClearTicks < kClearTicks || autoFps == 0 || current >= ceiling ||
      now - autoFpsLastChange < kSettleSeconds)
    return;
  autoFpsClearTicks = 0;
  SetAutoFps(std::min<uint16_t>(current + kRaiseStep, ceiling),
             "every head drawing what it is sent");
}

void StreamManager::StartMainStallTimer() {
  Platform::CheckMainThread(*env_.main);
  if (mainStallTimer_.Active() || !Platform::PlainBool(*env_.settings, "quorvane.frameLedger"))
    return;
  std::weak_ptr<StreamManager> weak = weak_from_this();
  // Shared: an executor may run copies of the task.
  auto previous = std::make_shared<double>(NowSeconds());
  auto tick = [weak, previous] {
    auto self = weak.lock();
    if (!self)
      return;
    const double now = self->NowSeconds();
    const double stall = (now - *previous - kStallInterval.count() / 1000.0) * 1000;
    *previous = now;
    self->GetFrameLedger().NoteMainStall(stall);
  };
  // Ahead of ordinary main-thread work, so a busy loop cannot hide a stall by running the check
  // after the work that queued up behind it.
  mainStallTimer_ = env_.main->PostRepeatingHighPriority(kStallInterval, tick);
}

void StreamManager::LogFrameLedger() {
  Platform::CheckMainThread(*env_.main);
  if (!ledger_->Enabled())
    return;
  std::set<uint8_t> rendered;
  for (const auto& [m, r] : metalRenderers)
    rendered.insert(m);
  std::vector<int> hz;
  for (const auto& screen : OrderedScreens())
    hz.push_back(std::clamp(screen.refreshHz, 0, 60));
  ledger_->WriteLines(rendered, hz);
}

void StreamManager::SetAutoFps(uint16_t fps, const std::string& reason) {
  Platform::CheckMainThread(*env_.main);
  autoFps = fps;
  options_.targetFPS = fps;
  autoFpsLastChange = NowSeconds();
  autoFpsLaggingTicks = 0;
  SendCommand(kSetFps, fps, 0, kSetFpsAutomatic);
  const uint16_t ceiling = options_.displayRefreshOverride.value_or(PreferredRefreshRate());
  Log("[FpsFeedback] SET_FPS " + std::to_string(fps) + " (ceiling " + std::to_string(ceiling) +
      ") \u2014 " + reason);
}

} // namespace Quorvane::Stream
