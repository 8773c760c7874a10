#pragma once
// Keyboard layouts of the terminal settings: "keyboard" lists the installed layouts (xkb-data's
// catalogue, variants included) with the ones the X server has enabled and the current one;
// "setKeyboard" enables a layout (adds it to the server's layout list) and selects it (locks its
// group). A layout id is "layout" or "layout(variant)", as setxkbmap and localed write them.
//
// Threads: the layouts may block (the catalogue is a large file, enabling runs setxkbmap), so
// ServeKeyboard calls them on its background queue, one at a time, and replies on the main
// thread. SavedKeyboardLayouts and RestoreKeyboard run where their layouts run.

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/BackgroundWork.h"
#include "platform/settings/Settings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct KeyboardLayoutInfo {
  std::string id;
  std::string name; // empty: the id
  bool selectable = true;
  bool operator==(const KeyboardLayoutInfo&) const = default;
};

class KeyboardLayouts {
public:
  virtual ~KeyboardLayouts() = default;
  virtual std::vector<KeyboardLayoutInfo> Installed() = 0;
  virtual std::vector<std::string> Enabled() = 0;
  virtual std::optional<std::string> Current() = 0;
  // Nothing on success, else the reason.
  virtual std::optional<std::string> Enable(const std::string& id) = 0;
  virtual std::optional<std::string> Select(const std::string& id) = 0;
};

// The layouts and variants of an xkb rules catalogue (evdev.xml); empty when unreadable.
std::vector<KeyboardLayoutInfo> ReadXkbCatalogue(const std::string& text);

// The ids of setxkbmap's comma lists ("us,de" and ",nodeadkeys" give us, de(nodeadkeys)).
std::vector<std::string> LayoutIds(const std::string& layouts, const std::string& variants);

Json KeyboardReport(KeyboardLayouts& keyboard);
Json SetKeyboard(KeyboardLayouts& keyboard, const Json& argument, const LogFn& log);

// The layouts chosen at the terminal outlive the X session: each change that succeeds is saved
// under kKeyboardSettingsKey ({"enabled": [ids], "current": id}), and RestoreKeyboard applies the
// saved choice at kiosk start. Before any choice the server keeps the system's own layout (what
// localed gave the X configuration).
inline constexpr const char* kKeyboardSettingsKey = "quorvane.kiosk.keyboardLayouts";

class SavedKeyboardLayouts final : public KeyboardLayouts {
public:
  SavedKeyboardLayouts(std::shared_ptr<KeyboardLayouts> inner, Platform::Settings& settings)
      : inner_(std::move(inner)), settings_(settings) {}
  std::vector<KeyboardLayoutInfo> Installed() override { return inner_->Installed(); }
  std::vector<std::string> Enabled() override { return inner_->Enabled(); }
  std::optional<std::string> Current() override { return inner_->Current(); }
  std::optional<std::string> Enable(const std::string& id) override;
  std::optional<std::string> Select(const std::string& id) override;

private:
  void Save();
  std::shared_ptr<KeyboardLayouts> inner_;
  Platform::Settings& settings_;
};

// Applies the saved choice; ids the catalogue does not name are skipped (the file is not trusted
// to steer setxkbmap). Logs what it could not apply.
void RestoreKeyboard(KeyboardLayouts& keyboard, const Platform::Settings& settings,
                     const LogFn& log);

class TerminalSettings;
void ServeKeyboard(TerminalSettings& settings, std::shared_ptr<KeyboardLayouts> keyboard, LogFn log,
                   std::shared_ptr<Platform::BackgroundWork> background);

} // namespace Quorvane::Kiosk
