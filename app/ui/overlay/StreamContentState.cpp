#include "app/ui/overlay/StreamContentState.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/NotificationBus.h"

namespace Quorvane::Overlay {

void StreamContentState::Set(bool fullscreen, bool revealed) {
  // Compared before storing and reported after, so the hook already reads the new values.
  bool differs = fullscreen != isFullscreen_ || revealed != menuRevealed_;
  isFullscreen_ = fullscreen;
  menuRevealed_ = revealed;
  if (differs && hooks_.changed)
    hooks_.changed();
}

void StreamContentState::Appeared(bool kioskHoldsStreamWindow) {
  Set(kioskHoldsStreamWindow, menuRevealed_);
}

void StreamContentState::FullscreenDidEnter() {
  Set(true, menuRevealed_);
  if (hooks_.setRendererFullscreen)
    hooks_.setRendererFullscreen(true);
  if (hooks_.requestKeyframeAll)
    hooks_.requestKeyframeAll();
}

void StreamContentState::FullscreenDidExit() {
  // Leaving also clears the reveal, so the next full screen starts with the tab shown.
  Set(false, false);
  if (hooks_.setRendererFullscreen)
    hooks_.setRendererFullscreen(false);
  if (hooks_.requestKeyframeAll)
    hooks_.requestKeyframeAll();
}

void StreamContentState::MenuRevealChanged(const std::any& object) {
  // The pointer form of any_cast gives null for an empty object or another type instead of
  // throwing.
  if (const bool* revealed = std::any_cast<bool>(&object))
    Set(isFullscreen_, *revealed);
}

KioskMenuRevealStandIn::KioskMenuRevealStandIn(Platform::NotificationBus* bus, OverlayHover& hover,
                                               std::function<void(const std::any&)> deliver,
                                               Platform::MainExecutor* main)
    : bus_(bus), hover_(hover), deliver_(std::move(deliver)), main_(main) {}

// Defined here because the header only declares TimerHandle, and unique_ptr needs the whole type
// to delete it.
KioskMenuRevealStandIn::~KioskMenuRevealStandIn() = default;

void KioskMenuRevealStandIn::Tell(bool revealed) {
  revealed_ = revealed;
  if (deliver_)
    deliver_(std::any(revealed));
  if (bus_)
    bus_->Post(kNotification);
}

void KioskMenuRevealStandIn::RevealUnderPointer() {
  // The strip takes the pointer from here: every overlay lets go of it.
  hover_.Clear();
  Tell(true);
  if (!main_)
    return;
  // A second click restarts the time the reveal is held.
  hide_ = std::make_unique<Platform::TimerHandle>(main_->PostAfter(kHoldRevealed, [this] {
    if (revealed_)
      Tell(false);
  }));
}

} // namespace Quorvane::Overlay
