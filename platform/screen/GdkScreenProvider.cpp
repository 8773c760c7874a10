/*
 * Answers which screens exist, which one shows a window and which is the main one, reading the
 * display afresh on each call. GDK's monitors are read first and, on X11, merged with RandR's. If
 * the merge changes the list, the answers come from the merged one; otherwise GDK's own monitors
 * decide. Without a default display the results are empty.
 */
#include "platform/screen/RandrMonitors.h"
#include "platform/screen/ScreenProvider.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Platform {
namespace {
Screen FromMonitor(GdkMonitor* monitor) {
  Screen screen;
  GdkRectangle g, w;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &w);
  screen.frame = {double(g.x), double(g.y), double(g.width), double(g.height)};
  screen.workArea = {double(w.x), double(w.y), double(w.width), double(w.height)};
  screen.scale = gdk_monitor_get_scale_factor(monitor);
  // Adding 500 rounds to the nearest whole hertz: 59940 gives 60440 / 1000 = 60, where plain
  // division would give 59.
  screen.refreshHz = (gdk_monitor_get_refresh_rate(monitor) + 500) / 1000; // millihertz
  screen.primary = gdk_monitor_is_primary(monitor);
  return screen;
}

// A display may have no monitor marked primary; the first one then stands in. Null is left for a
// display without monitors.
GdkMonitor* PrimaryMonitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}
std::vector<Screen> GdkScreens(GdkDisplay* display) {
  std::vector<Screen> screens;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    screens.push_back(FromMonitor(gdk_display_get_monitor(display, i)));
  return screens;
}

// RandR's monitors where GDK's list misses some (a screen split by hand); empty when GDK's holds.
std::vector<Screen> RandrScreens(GdkDisplay* display, const std::vector<Screen>& gdk) {
  if (!GDK_IS_X11_DISPLAY(display))
    return {};
  const int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  auto merged =
      MergeRandrMonitors(gdk, ReadRandrMonitors(gdk_x11_display_get_xdisplay(display)), scale);
  // An empty result tells the callers to stay with GDK, so an unchanged merge must not be returned
  // as a list.
  return merged == gdk ? std::vector<Screen>{} : merged;
}

// Falls back to the first screen when none is marked primary, as PrimaryMonitor does for GDK's
// list.
std::optional<Screen> PrimaryOf(const std::vector<Screen>& screens) {
  for (const Screen& s : screens)
    if (s.primary)
      return s;
  return screens.empty() ? std::nullopt : std::optional<Screen>(screens.front());
}
} // namespace

std::vector<Screen> GdkScreenProvider::All() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return {};
  auto gdk = GdkScreens(display);
  auto randr = RandrScreens(display, gdk);
  return randr.empty() ? gdk : randr;
}

std::optional<Screen> GdkScreenProvider::Current(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  // A widget that is not realized yet has no GdkWindow and is treated like no widget: the primary
  // screen is returned.
  GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
  if (auto randr = RandrScreens(display, GdkScreens(display)); !randr.empty()) {
    if (!gdkWindow)
      return PrimaryOf(randr);
    GdkRectangle f;
    // The extents include the window manager's frame and are in root coordinates, the space the
    // monitors are placed in.
    gdk_window_get_frame_extents(gdkWindow, &f);
    return ScreenShowing(randr, {double(f.x), double(f.y), double(f.width), double(f.height)});
  }
  GdkMonitor* monitor = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
  if (!monitor)
    monitor = PrimaryMonitor(display);
  return monitor ? std::optional<Screen>(FromMonitor(monitor)) : std::nullopt;
}

std::optional<Screen> GdkScreenProvider::Main() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  // Same order as in Current, so both choose from the same list of screens.
  if (auto randr = RandrScreens(display, GdkScreens(display)); !randr.empty())
    return PrimaryOf(randr);
  GdkMonitor* monitor = PrimaryMonitor(display);
  return monitor ? std::optional<Screen>(FromMonitor(monitor)) : std::nullopt;
}

} // namespace Quorvane::Platform
