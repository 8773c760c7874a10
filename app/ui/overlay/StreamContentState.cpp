#include "app/ui/overlay/StreamContentState.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/NotificationBus.h"

namespace Quorvane::Overlay {

void StreamContentState::set(bool fullscreen, bool revealed) {
  bool differs = fullscreen != isFullscreen_ || revealed != menuRevealed_;
  isFullscreen_ = fullscreen;
  menuRevealed_ = revealed;
  if (differs && hooks_.changed)
    hooks_.changed();
}

void StreamContentState::appeared(bool kioskHoldsStreamWindow) {
  set(kioskHoldsStreamWindow, menuRevealed_);
}

void StreamContentState::fullscreenDidEnter() {
  set(true, menuRevealed_);
  if (hooks_.setRendererFullscreen)
    hooks_.setRendererFullscreen(true);
  if (hooks_.requestKeyframeAll)
    hooks_.requestKeyframeAll();
}

void StreamContentState::fullscreenDidExit() {
  set(false, false);
  if (hooks_.setRendererFullscreen)
    hooks_.setRendererFullscreen(false);
  if (hooks_.requestKeyframeAll)
    hooks_.requestKeyframeAll();
}

void StreamContentState::menuRevealChanged(const std::any& object) {
  if (const bool* revealed = std::any_cast<bool>(&object))
    set(isFullscreen_, *revealed);
}

KioskMenuRevealStandIn::KioskMenuRevealStandIn(Platform::NotificationBus* bus, OverlayHover& hover,
                                               std::function<void(const std::any&)> deliver,
                                               Platform::MainExecutor* main)
    : bus_(bus), hover_(hover), deliver_(std::move(deliver)), main_(main) {}

KioskMenuRevealStandIn::~KioskMenuRevealStandIn() = default;

void KioskMenuRevealStandIn::tell(bool revealed) {
  revealed_ = revealed;
  if (deliver_)
    deliver_(std::any(revealed));
  if (bus_)
    bus_->Post(kNotification);
}

void KioskMenuRevealStandIn::revealUnderPointer() {
  // The strip takes the pointer from here: every overlay lets go of it.
  hover_.clear();
  tell(true);
  if (!main_)
    return;
  // A second click restarts the time the reveal is held.
  hide_ = std::make_unique<Platform::TimerHandle>(main_->PostAfter(kHoldRevealed, [this] {
    if (revealed_)
      tell(false);
  }));
}

} // namespace Quorvane::Overlay
