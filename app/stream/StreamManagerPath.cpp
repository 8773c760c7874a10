// The link medium, the path health's samples, the frame-rate feedback and the frame ledger's
// inputs (the renderers and the screens' rates).
#include "app/stream/StreamManager.h"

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

// Reduces the interface kind to a fixed set of words. Both loopback spellings become one, and a
// kind not listed here becomes "other".
std::string MediumOf(const Platform::NetworkPath& path) {
  const auto& kind = path.interfaceKind;
  if (kind == "ethernet" || kind == "wifi" || kind == "cellular")
    return kind;
  if (kind == "loopback" || kind == "lo")
    return "loopback";
  return "other";
}
} // namespace

void StreamManager::startLinkMonitor() {
  // Repeated calls do nothing. Without a monitor the started flag stays unset, so a later call can
  // still start one.
  if (linkMonitorStarted_ || !env_.linkMonitor)
    return;
  linkMonitorStarted_ = true;
  // The monitor's thread never holds the controller (it could end it there): it only posts.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  env_.linkMonitor->Start([weak, main = env_.main](const Platform::NetworkPath& path) {
    main->Post([weak, path] {
      if (auto self = weak.lock())
        self->linkPathChanged(path);
    });
  });
}

void StreamManager::linkPathChanged(const Platform::NetworkPath& path) {
  const std::string medium = MediumOf(path);
  // The first report is logged even if its medium equals the initial value. After that only a
  // change of medium is: a path that merely turns expensive or constrained writes no line.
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
  log("[Link] medium=" + medium + " expensive=" + (path.expensive ? "true" : "false") +
      " constrained=" + (path.constrained ? "true" : "false") + wifi);
}

// The display form of linkMedium. "loopback" and "other" both read as Other; the dash stands for
// "unknown", a word MediumOf never returns.
std::string StreamManager::linkMediumLabel() const {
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

void StreamManager::pathVerdict() {
  // Samples are taken only while connected, so round-trip values left from before do not enter the
  // path health during a connect or a break.
  if (connectionState().kind == ConnectionState::Kind::connected)
    pathHealth_.Sample(pathRttMs, pathMinRttMs);
}

void StreamManager::logPathHealth() {
  pathHealth_.WriteLine(linkMedium, receivedBps);
}

void StreamManager::logFrameLedger() {
  if (!ledger_->Enabled())
    return;
  std::set<uint8_t> rendered;
  for (const auto& [m, r] : metalRenderers)
    rendered.insert(m);
  std::vector<int> hz;
  // Rates above 60 are reported as 60, and negative ones as 0.
  for (const auto& screen : orderedScreens())
    hz.push_back(std::clamp(screen.refreshHz, 0, 60));
  ledger_->WriteLines(rendered, hz);
}

// Makes fps both the automatic rate and the current target, then tells the machine. Recording the
// time and clearing the lagging count makes the next judgement start afresh from this change.
void StreamManager::setAutoFps(uint16_t fps, const std::string& reason) {
  autoFps = fps;
  targetFPS = fps;
  autoFpsLastChange = nowSeconds();
  autoFpsLaggingTicks = 0;
  sendCommand(kSetFps, fps, 0, kSetFpsAutomatic);
  // The ceiling, the user's override or else the preferred refresh rate, is only logged here. The
  // fps is sent as given, so a caller must have limited it already.
  const uint16_t ceiling = displayRefreshOverride.value_or(preferredRefreshRate());
  log("[FpsFeedback] SET_FPS " + std::to_string(fps) + " (ceiling " + std::to_string(ceiling) +
      ") \u2014 " + reason);
}

} // namespace Quorvane::Stream
