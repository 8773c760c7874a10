/*
 * Stands in for the app on both sides of the input handler. Queries answer straight from public
 * fields, while commands either change such a field or record that they were called, so a test
 * sets the scene first and reads the effects afterwards. Nothing here acts on a real window.
 */
#pragma once
// The app around the input handler, as plain fields a test sets and reads.

#include "app/channels/InputSeams.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Quorvane::Channels {

class FakeInputHost final : public InputHost {
public:
  bool InputSuspendedForJoin() const override { return joinCard; }
  bool LocalOverlayActive() const override { return overlay; }
  bool SessionConnected() const override { return connected; }
  bool AppActive() const override { return active; }
  std::optional<WindowId> KeyWindow() const override { return key; }
  // Windows are hidden until the test adds them to `visible`.
  bool WindowVisible(WindowId w) const override { return visible.contains(w); }
  std::string WindowIdentifier(WindowId w) const override;
  KeyModifiers CurrentModifiers() const override { return held; }
  void SetCurrentCursor(const std::string& name) override { currentCursor = name; }
  // Keeps only the last cursor set for each window, not the history.
  void SetWindowCursor(WindowId w, const std::string& name) override { windowCursors[w] = name; }
  bool HasStreamManager() const override { return streamManager; }
  HudMode GetHudMode() const override { return hud; }
  void SetHudMode(HudMode mode) override { hud = mode; }
  void CopyDiagnostics() override { ++diagnosticsCopies; }
  void PostNotification(const std::string& name) override { notifications.push_back(name); }
  bool AppShellExists() const override { return shell; }
  bool SettingsPanelVisible() const override { return panelVisible; }
  // Opening and closing write the same flag that SettingsPanelVisible reads, so a handler that
  // toggles the panel sees its own effect.
  void OpenSettingsPanel() override { panelVisible = true; }
  void CloseSettingsPanel() override { panelVisible = false; }
  bool KioskFullscreen(WindowId w) const override { return kioskWindows.contains(w); }
  // Only counts the call; `kioskWindows` stays as it was.
  void MinimiseAllKiosk() override { ++minimiseCalls; }
  void RunMenuCommand(const std::string& action) override { menuCommands.push_back(action); }

  // The defaults describe a connected, active app with nothing in the way. There is no key window
  // yet, so a test that needs one must set `key`.
  bool joinCard = false, overlay = false, connected = true, active = true;
  std::optional<WindowId> key;
  std::set<WindowId> visible;
  std::map<WindowId, std::string> identifiers;
  KeyModifiers held;
  std::string currentCursor = "default";
  std::map<WindowId, std::string> windowCursors;
  bool streamManager = true;
  HudMode hud = HudMode::off;
  int diagnosticsCopies = 0;
  std::vector<std::string> notifications;
  bool shell = true, panelVisible = false;
  std::set<WindowId> kioskWindows;
  int minimiseCalls = 0;
  std::vector<std::string> menuCommands;
};

} // namespace Quorvane::Channels
