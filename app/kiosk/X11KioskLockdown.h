#pragma once
// The kiosk option sets on an X session. The kiosk session runs a window manager with no key
// bindings or menus, so the Dock and menu bar of the option sets have nothing to hide here; what
// the locked sets (506 and 501) still have to stop are the keys that lead out of the app: while
// one of them holds, this grabs Alt+Tab, Alt+F4, Super and Ctrl+Alt+Delete/BackSpace on the root
// window, so their presses come to us and go nowhere. It cannot stop SysRq, the power key, VT
// switches before the helper's Xorg drop-in applies, or anything outside X.
//
// Threads: main thread only. The connection's events are drained from a GLib watch on the
// default main context (or by Pump()).

#include "app/kiosk/KioskLockdown.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// True for the option sets that lock the terminal.
bool LocksKeys(int options);

class X11KeyGrabs final : public PresentationOptions {
public:
  // Opens its own connection to `display` ($DISPLAY when empty); without one nothing is grabbed
  // and Apply only remembers the set.
  explicit X11KeyGrabs(const std::string& display = {}, LogFn log = {});
  ~X11KeyGrabs() override;
  X11KeyGrabs(const X11KeyGrabs&) = delete;
  X11KeyGrabs& operator=(const X11KeyGrabs&) = delete;

  void Apply(int options) override;
  bool Connected() const;
  int Options() const { return options_; }
  // The names of the combinations another client held when we asked (e.g. "Alt+Tab").
  const std::vector<std::string>& Refused() const { return refused_; }
  // Reads and drops the pending events of the connection (the grabbed key presses).
  void Pump();

private:
  struct Connection;
  void Grab();
  void Ungrab();

  std::unique_ptr<Connection> x_;
  LogFn log_;
  int options_ = kPresentationNone;
  bool grabbed_ = false;
  std::vector<std::string> refused_;
};

// The X server's idle time (XScreenSaver): how long since the last key or pointer input.
class X11IdleTime {
public:
  explicit X11IdleTime(const std::string& display = {});
  ~X11IdleTime();
  X11IdleTime(const X11IdleTime&) = delete;
  X11IdleTime& operator=(const X11IdleTime&) = delete;
  // Nothing without a display or the extension.
  std::optional<std::chrono::milliseconds> Read();

private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

} // namespace Quorvane::Kiosk
