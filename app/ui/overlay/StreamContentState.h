#pragma once
// The main stream window's own two states: whether it is in kiosk full screen, and whether the
// menu strip has been revealed over it (the menu tab shows only while the first is true and the
// second false). Each full-screen change also tells the monitor-0 renderer and asks for a key
// frame on every monitor. KioskMenuRevealStandIn reveals the menu strip until the kiosk code's own
// reveal lands: it posts "quorvaneKioskMenuRevealChanged" with true and lets go of the pointer,
// and with no strip of its own to hold the pointer, hides again (false) once the 2.5 s in which
// a reveal may not hide have passed, so the tab comes back.
//
// Threads: main thread only.

#include "app/ui/overlay/OverlayHover.h"

#include <any>
#include <chrono>
#include <functional>
#include <memory>

namespace Quorvane::Platform {
class NotificationBus;
class MainExecutor;
class TimerHandle;
} // namespace Quorvane::Platform

namespace Quorvane::Overlay {

class StreamContentState {
public:
  struct Hooks {
    std::function<void(bool)> setRendererFullscreen; // the monitor-0 renderer, when there is one
    std::function<void()> requestKeyframeAll;
    std::function<void()> changed; // the overlay re-reads the two states
  };
  explicit StreamContentState(Hooks hooks) : hooks_(std::move(hooks)) {}

  // The view appeared: full screen when the kiosk code holds saved state for the stream window.
  void Appeared(bool kioskHoldsStreamWindow);
  // "quorvaneKioskFullscreenDidEnter" / "...DidExit".
  void FullscreenDidEnter();
  void FullscreenDidExit();
  // "quorvaneKioskMenuRevealChanged": only a bool object counts.
  void MenuRevealChanged(const std::any& object);

  bool IsFullscreen() const { return isFullscreen_; }
  bool MenuRevealed() const { return menuRevealed_; }
  bool TabShown() const { return isFullscreen_ && !menuRevealed_; }

private:
  void Set(bool fullscreen, bool revealed);
  Hooks hooks_;
  bool isFullscreen_ = false, menuRevealed_ = false;
};

class KioskMenuRevealStandIn {
public:
  static constexpr const char* kNotification = "quorvaneKioskMenuRevealChanged";
  static constexpr std::chrono::milliseconds kHoldRevealed{2500};
  // `main` times the hiding; none: the reveal stays until the full screen ends.
  KioskMenuRevealStandIn(Platform::NotificationBus* bus, OverlayHover& hover,
                         std::function<void(const std::any&)> deliver,
                         Platform::MainExecutor* main = nullptr);
  ~KioskMenuRevealStandIn();
  KioskMenuRevealStandIn(const KioskMenuRevealStandIn&) = delete;
  KioskMenuRevealStandIn& operator=(const KioskMenuRevealStandIn&) = delete;
  void RevealUnderPointer();
  bool Revealed() const { return revealed_; }

private:
  void Tell(bool revealed);
  Platform::NotificationBus* bus_;
  OverlayHover& hover_;
  std::function<void(const std::any&)> deliver_;
  Platform::MainExecutor* main_;
  std::unique_ptr<Platform::TimerHandle> hide_;
  bool revealed_ = false;
};

} // namespace Quorvane::Overlay
