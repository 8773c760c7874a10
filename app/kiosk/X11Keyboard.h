#pragma once
// Keyboard layouts on the X server: installed = xkb-data's catalogue, enabled = the server's
// layout list (_XKB_RULES_NAMES), current = the layout of the locked group. Enabling runs
// setxkbmap (by absolute path, no shell, with a layout the catalogue names) with the list plus the
// new layout; selecting locks that layout's group.
//
// Threads: any one thread at a time (the program's keyboard worker); made on any thread.

#include "app/kiosk/TerminalKeyboard.h"

namespace Quorvane::Kiosk {

class X11Keyboard final : public KeyboardLayouts {
public:
  explicit X11Keyboard(std::string display = {},
                       std::string catalogue = "/usr/share/X11/xkb/rules/evdev.xml",
                       std::string setxkbmap = "/usr/bin/setxkbmap");
  ~X11Keyboard() override;
  X11Keyboard(const X11Keyboard&) = delete;
  X11Keyboard& operator=(const X11Keyboard&) = delete;

  std::vector<KeyboardLayoutInfo> Installed() override;
  std::vector<std::string> Enabled() override;
  std::optional<std::string> Current() override;
  std::optional<std::string> Enable(const std::string& id) override;
  std::optional<std::string> Select(const std::string& id) override;

private:
  struct Connection;
  std::unique_ptr<Connection> x_;
  std::string catalogue_, setxkbmap_, displayName_;
  std::vector<KeyboardLayoutInfo> installed_; // read once: the package changes only on upgrade
};

} // namespace Quorvane::Kiosk
