#pragma once
// What the input channel needs of its neighbours, each as a small interface: the stream view and
// its renderer's video rectangle, and the session controller's and window system's hooks. The
// link's send is the session's LinkInputSender, handed over by the controller. Fakes live in
// testing/. Timers are the main executor's.

#include "app/channels/InputTypes.h"
#include "app/hudrecords/HudMode.h"
#include "app/stream/link/LinkDelegates.h"
#include "app/stream/link/LinkInputSender.h"
#include "platform/screen/Rect.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Channels {

// The stream link's answer, the same the clipboard and the session controller read.
using Stream::SendResult;
using Stream::SendResultName;

using Platform::Rect;

// The stream view of the main window and its renderer.
class InputView {
public:
  virtual ~InputView() = default;
  virtual WindowId Window() const = 0;
  virtual double ScaleFactor() const = 0; // device pixels per point
  virtual Rect Bounds() const = 0;        // points, origin top left
  // Where the picture is drawn, in drawable pixels, origin top left. The implementation copies
  // it under the renderer's lock.
  virtual Rect VideoRect() const = 0;
  virtual bool InLiveResize() const = 0;
  virtual void SetHostCursor(const std::string& cursorName) = 0;
};

// One window of multi-monitor mode as the window system places it.
struct MonitorWindow {
  WindowId id = 0;
  std::optional<Rect> screenFrame; // points, origin top left; none without a screen
  double screenScale = 1;
  Rect frame; // the window's own frame (used without a screen)
  double windowScale = 1;
};

using Hud::HudMode;

// The session controller, app shell, kiosk and window system as the input channel sees them.
// Every call is on the main thread.
class InputHost {
public:
  virtual ~InputHost() = default;
  // Process-wide gates.
  virtual bool InputSuspendedForJoin() const = 0;
  virtual bool LocalOverlayActive() const = 0;
  virtual bool SessionConnected() const = 0;
  // Window system.
  virtual bool AppActive() const = 0;
  virtual std::optional<WindowId> KeyWindow() const = 0;
  virtual bool WindowVisible(WindowId window) const = 0;
  virtual std::string WindowIdentifier(WindowId window) const = 0;
  virtual KeyModifiers CurrentModifiers() const = 0; // what the keyboard holds right now
  virtual void SetCurrentCursor(const std::string& cursorName) = 0;
  virtual void SetWindowCursor(WindowId window, const std::string& cursorName) = 0;
  // Session controller (absent before it exists).
  virtual bool HasStreamManager() const = 0;
  virtual HudMode GetHudMode() const = 0;
  virtual void SetHudMode(HudMode mode) = 0;
  virtual void CopyDiagnostics() = 0;
  virtual void PostNotification(const std::string& name) = 0;
  // App shell and kiosk.
  virtual bool AppShellExists() const = 0;
  virtual bool SettingsPanelVisible() const = 0;
  virtual void OpenSettingsPanel() = 0;
  virtual void CloseSettingsPanel() = 0;
  virtual bool KioskFullscreen(WindowId window) const = 0;
  virtual void MinimiseAllKiosk() = 0;
  // Runs the stream menu's command of that name ("fullscreen", "ctrl-alt-del", "disconnect"), as
  // its accelerator would had the stream not taken the key.
  virtual void RunMenuCommand(const std::string& action) = 0;
};

} // namespace Quorvane::Channels
