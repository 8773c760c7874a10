#pragma once
// The menu strip of kiosk full-screen windows, revealed on demand. Kiosk windows sit above
// everything with the option sets hiding the rest; a click on the stream's menu tab drops the
// window under the pointer to the normal level and shows the app's menu strip, and a 0.06 s tick
// hides it again once the pointer has stayed more than 18 px below the strip for 0.9 s (never
// within 2.5 s of the click, or 0.6 s after a menu closed, or while a menu or the in-stream menu
// is open). Screen coordinates grow downwards, as on X.
//
// Threads: main thread only; the tick runs on the main executor and times itself by its clock.

#include "app/kiosk/KioskLockdown.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace Quorvane::Kiosk {

using RevealWindow = uint64_t; // a stable window id, 0 for none

struct RevealRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool Contains(double px, double py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

// What the reveal needs of the window system.
class RevealWindows {
public:
  virtual ~RevealWindows() = default;
  virtual bool Exists(RevealWindow window) = 0;
  virtual bool IsKioskFullscreen(RevealWindow window) = 0;
  virtual std::optional<RevealRect> ScreenFrame(RevealWindow window) = 0;
  // The height of the menu strip over the window's screen.
  virtual double MenuBand(RevealWindow window) = 0;
  virtual std::pair<double, double> Pointer() = 0;
  // Above: over every other window; else the normal level, where the menu strip shows.
  virtual void SetAbove(RevealWindow window, bool above) = 0;
  // A menu of the app is open or one of its titles is highlighted.
  virtual bool MenuTracking() = 0;
};

class KioskMenuReveal {
public:
  struct Environment {
    Platform::Required<RevealWindows*> windows;
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::Clock*> clock; // monotonic
    Platform::Required<PresentationOptions*> presentation;
    Platform::Required<const KioskLockdown*> lockdown;
    // The in-stream menu UI is in use (the menu tab hovered or the settings panel open), and its
    // reset when the reveal changes; none: the pointer alone decides when the menus hide.
    std::function<bool()> optionalOverlayActive;
    std::function<void()> optionalClearOverlayActive;
    Platform::RequiredFn<void(bool revealed)> revealChanged;
    Platform::Required<LogFn> log;
  };
  static constexpr std::chrono::milliseconds kTick{60};
  static constexpr double kHideDistance = 18;
  static constexpr std::chrono::milliseconds kHideDelay{900};
  static constexpr std::chrono::milliseconds kPostClickGuard{2500};
  static constexpr std::chrono::milliseconds kMenuClosedGuard{600};

  explicit KioskMenuReveal(Environment env);

  void Register(RevealWindow window);
  void Unregister(RevealWindow window);
  // The stream's menu tab was clicked.
  void RevealUnderPointer();
  void MenuClosed(); // an app menu stopped tracking
  void AppDidResignActive();
  void AppDidBecomeActive();
  void Tick();

  std::optional<RevealWindow> Revealed() const { return revealed_; }
  bool TimerRunning() const { return timer_.Active(); }

private:
  using TimePoint = std::chrono::steady_clock::time_point;
  std::vector<RevealWindow> KioskWindows();
  std::optional<RevealWindow> WindowUnderPointer(double x, double y);
  void DropDead();
  void ShowMenu(RevealWindow window);
  void HideMenu(RevealWindow window);
  void SetLevels(RevealWindow window, bool above);
  void StartTimer();
  bool Locked() const { return env_.lockdown->IsEnabled(); }
  bool RevealedAlive();
  // Starts the away clock; true once the pointer has been away for the whole hide delay.
  bool AwayLongEnough(TimePoint now);
  TimePoint Now() { return env_.clock->MonotonicNow(); }

  Environment env_;
  std::vector<RevealWindow> windows_;
  std::optional<RevealWindow> revealed_;
  Platform::TimerHandle timer_;
  std::optional<TimePoint> exitStart_;
  std::optional<TimePoint> guardUntil_;
};

// "[NotchCache] notched displays: 0/N": no X screen has a camera housing to keep clear of.
std::string NotchSurveyLine(size_t screens);

} // namespace Quorvane::Kiosk
