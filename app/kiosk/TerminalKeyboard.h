#pragma once
// Keyboard layouts of the terminal settings: "keyboard" lists the installed layouts (xkb-data's
// catalogue, variants included) with the ones the X server has enabled and the current one;
// "setKeyboard" enables a layout (adds it to the server's layout list) and selects it (locks its
// group). A layout id is "layout" or "layout(variant)", as setxkbmap and localed write them.
//
// Threads: main thread.

#include "app/kiosk/KioskHelperClient.h"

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

class TerminalSettings;
void ServeKeyboard(TerminalSettings& settings, std::shared_ptr<KeyboardLayouts> keyboard,
                   LogFn log);

} // namespace Quorvane::Kiosk
