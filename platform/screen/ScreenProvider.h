#pragma once
// The screens the app can show windows on: geometry, work area, scale and refresh rate.
//
// Threads: main thread (GDK).

#include "platform/screen/Rect.h"

#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Platform {

struct Screen {
  Rect frame;    // logical pixels, desktop coordinates
  Rect workArea; // the frame less panels and docks
  double scale = 1;
  int refreshHz = 0; // 0 when the display does not say
  bool primary = false;
  std::string name{}; // the monitor's own name where the display gives one
  bool operator==(const Screen&) const = default;
};

// The screen of `screens` that shows the most of `frame`; the nearest one when it overlaps none (a
// window not placed yet, or moved off every screen); none when there is no screen.
std::optional<Screen> ScreenShowing(const std::vector<Screen>& screens, const Rect& frame);

class ScreenProvider {
public:
  virtual ~ScreenProvider() = default;
  virtual std::vector<Screen> All() = 0;
  // The screen that shows the given window (the primary one when none is given or known).
  virtual std::optional<Screen> Current(GtkWidget* window = nullptr) = 0;
  virtual std::optional<Screen> Main() = 0;
};

// GdkMonitor of the default display, or RandR's monitors where they differ (RandrMonitors.h).
class GdkScreenProvider final : public ScreenProvider {
public:
  std::vector<Screen> All() override;
  std::optional<Screen> Current(GtkWidget* window = nullptr) override;
  std::optional<Screen> Main() override;
};

} // namespace Quorvane::Platform
