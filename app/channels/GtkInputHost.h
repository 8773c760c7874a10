#pragma once
// The input channel's host on GTK: the window-system answers come from the app's GTK windows and
// the stream view's input; the session controller's, shell's and kiosk's come from hooks that
// their owners fill, every one of them.
// Threads: the GTK main thread only.

#include "app/channels/InputSeams.h"
#include "app/stream/session/SessionControls.h"
#include "platform/core/Required.h"
#include "platform/input/GdkStreamInput.h"

#include <functional>

namespace Quorvane::Channels {

class GtkInputHost final : public InputHost {
public:
  struct Hooks {
    Platform::RequiredFn<bool()> inputSuspendedForJoin;
    Platform::RequiredFn<bool()> localOverlayActive;
    Platform::RequiredFn<bool()> sessionConnected;
    Platform::RequiredFn<bool()> hasStreamManager;
    Platform::RequiredFn<bool()> appShellExists;
    Platform::RequiredFn<bool()> settingsPanelVisible;
    Platform::RequiredFn<HudMode()> hudMode;
    Platform::RequiredFn<void(HudMode)> setHudMode;
    Platform::RequiredFn<void()> copyDiagnostics;
    Platform::RequiredFn<void()> openSettingsPanel;
    Platform::RequiredFn<void()> closeSettingsPanel;
    Platform::RequiredFn<void()> minimiseAllKiosk;
    Platform::RequiredFn<void(const std::string&)> postNotification;
    Platform::RequiredFn<void(const std::string&)> menuCommand;
    Platform::RequiredFn<bool(WindowId)> kioskFullscreen;
    // The stream view's own window is "quorvane.stream.surface".
    Platform::RequiredFn<std::string(WindowId)> windowIdentifier;
  };

  GtkInputHost(Platform::GdkStreamInput& input, Hooks hooks)
      : input_(input), hooks_(std::move(hooks)) {}

  // The session's join cards hold input back (the hook asks the join controller).
  bool InputSuspendedForJoin() const override { return hooks_.inputSuspendedForJoin(); }
  bool LocalOverlayActive() const override { return hooks_.localOverlayActive(); }
  bool SessionConnected() const override { return hooks_.sessionConnected(); }
  bool AppActive() const override { return KeyWindow().has_value(); }
  std::optional<WindowId> KeyWindow() const override;
  bool WindowVisible(WindowId window) const override;
  std::string WindowIdentifier(WindowId window) const override;
  KeyModifiers CurrentModifiers() const override;
  void SetCurrentCursor(const std::string& name) override { input_.SetCursor(name); }
  void SetWindowCursor(WindowId window, const std::string& name) override;
  bool HasStreamManager() const override { return hooks_.hasStreamManager(); }
  HudMode GetHudMode() const override { return hooks_.hudMode(); }
  void SetHudMode(HudMode mode) override { hooks_.setHudMode(mode); }
  void CopyDiagnostics() override { hooks_.copyDiagnostics(); }
  void PostNotification(const std::string& name) override { hooks_.postNotification(name); }
  bool AppShellExists() const override { return hooks_.appShellExists(); }
  bool SettingsPanelVisible() const override { return hooks_.settingsPanelVisible(); }
  void OpenSettingsPanel() override { hooks_.openSettingsPanel(); }
  void CloseSettingsPanel() override { hooks_.closeSettingsPanel(); }
  bool KioskFullscreen(WindowId window) const override { return hooks_.kioskFullscreen(window); }
  void MinimiseAllKiosk() override { hooks_.minimiseAllKiosk(); }
  void RunMenuCommand(const std::string& action) override { hooks_.menuCommand(action); }

private:
  Platform::GdkStreamInput& input_;
  Hooks hooks_;
};

} // namespace Quorvane::Channels
