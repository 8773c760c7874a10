#pragma once
// The terminal's displays as XRandR reports them: connected outputs in the server's order.
//
// Threads: main thread.

#include "app/kiosk/TerminalDisplays.h"

#include <memory>

namespace Quorvane::Kiosk {

class X11Displays final : public DisplaySource {
public:
  explicit X11Displays(const std::string& display = {});
  ~X11Displays() override;
  X11Displays(const X11Displays&) = delete;
  X11Displays& operator=(const X11Displays&) = delete;
  std::vector<DisplayInfo> OnlineDisplays() override;

private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

} // namespace Quorvane::Kiosk
