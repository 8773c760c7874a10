#pragma once
// The app's own full screen, used for every session's full screen: the window loses its
// decorations, stays above other windows and covers its monitor; leaving restores it centred at
// 80% of its screen. A saved-state table keyed by window says which windows are in it. Listeners
// hear the four transitions, each with the window, on the main thread.
//
// Threads: main thread only.

#include "app/kiosk/KioskLockdown.h"
#include "app/windows/WindowSystem.h"
#include "platform/core/Required.h"
#include "platform/core/Subscription.h"

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace Quorvane::Windows {

enum class KioskEvent { willEnter, didEnter, willExit, didExit };
// "quorvaneKioskFullscreenWillEnter" and its three siblings.
const char* KioskEventName(KioskEvent event);

class KioskFullscreen {
public:
  struct Environment {
    Platform::Required<WindowSystem*> windows;
    Platform::Required<Platform::ScreenProvider*> screens;
    Platform::Required<Kiosk::PresentationOptions*> presentation;
    Platform::Required<const Kiosk::KioskLockdown*> lockdown;
    Platform::RequiredFn<void()> closeSettingsPanel;
    Platform::RequiredFn<void(std::string_view)> log;
  };
  using Listener = std::function<void(KioskEvent, WindowRef)>;
  using Token = Platform::Subscription;

  explicit KioskFullscreen(Environment env);
  ~KioskFullscreen();
  KioskFullscreen(const KioskFullscreen&) = delete;
  KioskFullscreen& operator=(const KioskFullscreen&) = delete;

  // Over the screen the window is on (the main one when it is on none).
  void Enter(WindowRef window);
  // Over the given screen, wherever the window is now.
  void EnterOn(WindowRef window, const Platform::Screen& screen);
  void Exit(WindowRef window);
  bool IsFullscreen(WindowRef window) const { return saved_.count(window) != 0; }
  // Closes the in-stream settings panel and miniaturises every visible kiosk stream window; true
  // when any was (none: nothing is closed or logged).
  bool MinimiseAll();
  // One kiosk stream window went down or came back: the others follow, so the stream windows of
  // every screen go and return together, each back over its whole screen.
  void WindowDidMiniaturise(WindowRef window);
  void WindowDidDeminiaturise(WindowRef window);
  // The listener is kept while the token is.
  [[nodiscard]] Token Subscribe(Listener listener);
  // A window that went away leaves the table.
  void Forget(WindowRef window) { saved_.erase(window); }

private:
  struct Saved {
    Platform::Rect frame;
  };
  void Post(KioskEvent event, WindowRef window);
  void EnterOver(WindowRef window, std::optional<Platform::Screen> screen);
  // Kiosk stream windows in list order: shown ones, or minimised ones.
  std::vector<WindowRef> StreamWindows(bool minimised);
  void Log(const std::string& line) const;
  bool Locked() const { return env_.lockdown->IsEnabled(); }

  Environment env_;
  std::map<WindowRef, Saved> saved_;
  std::vector<std::weak_ptr<Listener>> listeners_;
};

} // namespace Quorvane::Windows
