#include "app/ui/overlay/StreamContentState.h"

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

void KioskMenuRevealStandIn::revealUnderPointer() {
  // The strip takes the pointer from here: every overlay lets go of it.
  hover_.clear();
  if (deliver_)
    deliver_(std::any(true));
  if (bus_)
    bus_->Post(kNotification);
}

} // namespace Quorvane::Overlay
