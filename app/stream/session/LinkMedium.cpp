#include "app/stream/session/LinkMedium.h"

#include "platform/network/PathMonitor.h"
#include "platform/network/WifiDetail.h"

namespace Quorvane::Stream {

namespace {
std::string MediumOf(const Platform::NetworkPath& path) {
  const auto& kind = path.interfaceKind;
  if (kind == "ethernet" || kind == "wifi" || kind == "cellular")
    return kind;
  if (kind == "loopback" || kind == "lo")
    return "loopback";
  return "other";
}
} // namespace

LinkMedium::LinkMedium(Platform::MainExecutor& main, Platform::PathMonitor& monitor,
                       Platform::WifiDetail& wifi, Log log)
    : main_(main), monitor_(monitor), wifi_(wifi), log_(std::move(log)) {}

void LinkMedium::Start(std::weak_ptr<const void> owner) {
  Platform::CheckMainThread(main_);
  if (started_)
    return;
  started_ = true;
  // The monitor's thread never holds the owner (it could end it there), nor reads this object
  // (it may be gone): it only posts.
  monitor_.Start(
      [self = this, main = &main_, owner = std::move(owner)](const Platform::NetworkPath& path) {
        main->Post([self, owner, path] {
          if (auto held = owner.lock())
            self->PathChanged(path);
        });
      });
}

void LinkMedium::PathChanged(const Platform::NetworkPath& path) {
  Platform::CheckMainThread(main_);
  const std::string medium = MediumOf(path);
  const bool changed = medium != medium_ || !loggedOnce_;
  medium_ = medium;
  if (!changed)
    return;
  loggedOnce_ = true;
  // A new Wi-Fi sample starts first, so the line carries the previous one (empty until a sample
  // has finished).
  wifi_.Refresh();
  log_("[Link] medium=" + medium + " expensive=" + (path.expensive ? "true" : "false") +
       " constrained=" + (path.constrained ? "true" : "false") + wifi_.Detail());
}

std::string LinkMedium::Label() const {
  if (medium_ == "wifi")
    return "Wi-Fi";
  if (medium_ == "ethernet")
    return "Ethernet";
  if (medium_ == "cellular")
    return "Cellular";
  if (medium_ == "unknown")
    return "\u2014";
  return "Other";
}

} // namespace Quorvane::Stream
