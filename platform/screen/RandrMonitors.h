#pragma once
// The monitors RandR reports, user-defined ones ("xrandr --setmonitor") included. GDK 3 leaves out
// a monitor that has no output of its own, so a screen split into monitors by hand reaches GTK as
// one; X clients that honour the split read the list themselves, and so do we.
//
// Threads: main thread (GDK).

#include "platform/core/MainExecutor.h"
#include "platform/core/Subscription.h"
#include "platform/screen/ScreenProvider.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace Quorvane::Platform {

struct RandrMonitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0; // device pixels
  int refreshHz = 0;                       // 0 when it has no output with a mode
  bool primary = false;
  bool operator==(const RandrMonitor&) const = default;
};

// RandR 1.5 monitors of the display's default screen; empty without RandR 1.5.
std::vector<RandrMonitor> ReadRandrMonitors(Display* display);

// GDK's screens unless RandR lists other monitors; then RandR's, in logical pixels at `scale`,
// each with the work area of the GDK screen it overlaps most.
std::vector<Screen> MergeRandrMonitors(const std::vector<Screen>& gdk,
                                       const std::vector<RandrMonitor>& randr, int scale);

// Calls `changed` (once per burst, from the main loop) when monitors come, go or change, user
// defined ones included (those the X server announces with no event are polled for once a
// second, on `main`'s timers). Nothing to watch without a display.
Subscription WatchScreens(MainExecutor& main, std::function<void()> changed);

} // namespace Quorvane::Platform
