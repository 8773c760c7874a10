// The link medium, the path health's samples, the frame-rate feedback and the frame ledger's
// inputs (the renderers and the screens' rates).
#include "app/stream/session/StreamManager.h"

#include "app/stream/session/ScreenFacts.h"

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
  Platform::CheckMainThread(main_);
  if (linkMonitorStarted_ || !env_.linkMonitor)
    return;
  linkMonitorStarted_ = true;
  // The monitor's thread never holds the controller (it could end it there): it only posts.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  env_.linkMonitor->Start([weak, main = &main_](const Platform::NetworkPath& path) {
    main->Post([weak, path] {
      if (auto self = weak.lock())
        self->LinkPathChanged(path);
    });
  });
}

void StreamManager::LinkPathChanged(const Platform::NetworkPath& path) {
  Platform::CheckMainThread(main_);
  const std::string medium = MediumOf(path);
  const bool changed = medium != linkMedium_ || !loggedLinkOnce_;
  linkMedium_ = medium;
  if (!changed)
    return;
  loggedLinkOnce_ = true;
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
  if (linkMedium_ == "wifi")
    return "Wi-Fi";
  if (linkMedium_ == "ethernet")
    return "Ethernet";
  if (linkMedium_ == "cellular")
    return "Cellular";
  if (linkMedium_ == "unknown")
    return "\u2014";
  return "Other";
}

void StreamManager::PathVerdict() {
  Platform::CheckMainThread(main_);
  if (GetConnectionState().kind == ConnectionState::Kind::connected)
    pathHealth_.Sample(CurrentStatus().pathRttMs, CurrentStatus().pathMinRttMs);
}

void StreamManager::StartMainStallTimer() {
  Platform::CheckMainThread(main_);
  if (mainStallTimer_.Active() || !Platform::PlainBool(settings_, "quorvane.frameLedger"))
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
    self->ledger_->NoteMainStall(stall);
  };
  // Ahead of ordinary main-thread work, so a busy loop cannot hide a stall by running the check
  // after the work that queued up behind it.
  mainStallTimer_ = main_.PostRepeatingHighPriority(kStallInterval, tick);
}

void StreamManager::LogFrameLedger() {
  Platform::CheckMainThread(main_);
  if (!ledger_->Enabled())
    return;
  std::set<uint8_t> rendered;
  for (const auto& [m, r] : renderers_)
    rendered.insert(m);
  std::vector<int> hz;
  for (const auto& screen : OrderedScreens(screens_))
    hz.push_back(std::clamp(screen.refreshHz, 0, 60));
  ledger_->WriteLines(rendered, hz);
}

} // namespace Quorvane::Stream
