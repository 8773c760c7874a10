#pragma once
// The input channel's host on GTK: the window-system answers come from the app's GTK windows and
// the stream view's input; the session controller's, shell's and kiosk's come from hooks that
// their owners fill (each hook left empty answers "no" or does nothing).
// Threads: the GTK main thread only.

#include "app/channels/InputSeams.h"
#include "app/stream/session/SessionControls.h"
#include "platform/input/GdkStreamInput.h"

#include <functional>

namespace Quorvane::Channels {

class GtkInputHost final : public InputHost {
public:
  struct Hooks {
    std::function<bool()> inputSuspendedForJoin, localOverlayActive, sessionConnected;
    std::function<bool()> hasStreamManager, appShellExists, settingsPanelVisible;
    std::function<HudMode()> hudMode;
    std::function<void(HudMode)> setHudMode;
    std::function<void()> copyDiagnostics, openSettingsPanel, closeSettingsPanel, minimiseAllKiosk;
    std::function<void(const std::string&)> postNotification, menuCommand;
    std::function<bool(WindowId)> kioskFullscreen;
    std::function<std::string(WindowId)> windowIdentifier;
  };

  GtkInputHost(Platform::GdkStreamInput& input, Hooks hooks)
      : input_(input), hooks_(std::move(hooks)) {}

  // The session's join cards hold input back (the hook asks the join controller).
  bool InputSuspendedForJoin() const override { return Ask(hooks_.inputSuspendedForJoin); }
  bool LocalOverlayActive() const override { return Ask(hooks_.localOverlayActive); }
  bool SessionConnected() const override { return Ask(hooks_.sessionConnected); }
  bool AppActive() const override { return KeyWindow().has_value(); }
  std::optional<WindowId> KeyWindow() const override;
  bool WindowVisible(WindowId window) const override;
  std::string WindowIdentifier(WindowId window) const override;
  KeyModifiers CurrentModifiers() const override;
  void SetCurrentCursor(const std::string& name) override { input_.SetCursor(name); }
  void SetWindowCursor(WindowId window, const std::string& name) override;
  bool HasStreamManager() const override { return Ask(hooks_.hasStreamManager); }
  HudMode GetHudMode() const override { return hooks_.hudMode ? hooks_.hudMode() : HudMode::off; }
  void SetHudMode(HudMode mode) override {
    if (hooks_.setHudMode)
      hooks_.setHudMode(mode);
  }
  void CopyDiagnostics() override { Do(hooks_.copyDiagnostics); }
  void PostNotification(const std::string& name) override {
    if (hooks_.postNotification)
      hooks_.postNotification(name);
  }
  bool AppShellExists() const override { return Ask(hooks_.appShellExists); }
  bool SettingsPanelVisible() const override { return Ask(hooks_.settingsPanelVisible); }
  void OpenSettingsPanel() override { Do(hooks_.openSettingsPanel); }
  void CloseSettingsPanel() override { Do(hooks_.closeSettingsPanel); }
  bool KioskFullscreen(WindowId window) const override {
    return hooks_.kioskFullscreen && hooks_.kioskFullscreen(window);
  }
  void MinimiseAllKiosk() override { Do(hooks_.minimiseAllKiosk); }
  void RunMenuCommand(const std::string& action) override {
    if (hooks_.menuCommand)
      hooks_.menuCommand(action);
  }

private:
  static bool Ask(const std::function<bool()>& f) { return f && f(); }
  static void Do(const std::function<void()>& f) {
    if (f)
      f();
  }

  Platform::GdkStreamInput& input_;
  Hooks hooks_;
};

} // namespace Quorvane::Channels
