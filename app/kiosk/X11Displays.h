#pragma once
// The terminal's displays as XRandR reports them: connected outputs in the server's order. Also
// the configurator behind display changes: a configuration is applied as one change under a
// server grab (no client sees a half-made arrangement); mirrors are outputs showing the same place
// at the same size; the main display is the primary output, which a configuration moves to the
// display it places at the origin.
//
// Threads: main thread.

#include "app/kiosk/DisplayChanges.h"
#include "app/kiosk/TerminalDisplays.h"

#include <memory>

namespace Quorvane::Kiosk {

class X11Displays final : public DisplayConfigurator {
public:
  explicit X11Displays(const std::string& display = {});
  ~X11Displays() override;
  X11Displays(const X11Displays&) = delete;
  X11Displays& operator=(const X11Displays&) = delete;
  std::vector<DisplayInfo> OnlineDisplays() override;
  uint32_t MainDisplay() override;
  Result Apply(const DisplayConfiguration& configuration) override;

private:
  struct Connection;
  std::unique_ptr<Connection> x_;
};

} // namespace Quorvane::Kiosk
