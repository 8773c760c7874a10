#pragma once
// The black desktop on X: each X screen's root window gets a black background, any desktop
// picture a setter left there (_XROOTPMAP_ID, ESETROOT_PMAP_ID) is forgotten, and our marker
// property says the root is ours and black. A root counts as black while the marker is there and
// no picture property has come back. RandR screen changes are reported through OnChanged.
//
// Threads: main thread only; events are drained from a GLib watch on the default main context
// (or by Pump()).

#include "app/kiosk/KioskDesktop.h"

#include <memory>

namespace Quorvane::Kiosk {

class X11Desktop final : public DesktopScreens {
public:
  // Opens its own connection to `display` ($DISPLAY when empty).
  explicit X11Desktop(const std::string& display = {});
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool Connected() const;
  // "screen N of :D".
  std::vector<std::string> Screens() override;
  bool IsBlack(const std::string& screen) override;
  std::optional<std::string> SetBlack(const std::string& screen) override;
  void OnChanged(std::function<void()> changed) override { changed_ = std::move(changed); }
  void Pump();

private:
  struct Connection;
  int ScreenNumber(const std::string& name);
  std::unique_ptr<Connection> x_;
  std::function<void()> changed_;
};

} // namespace Quorvane::Kiosk
