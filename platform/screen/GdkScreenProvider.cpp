#include "platform/screen/ScreenProvider.h"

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
  screen.refreshHz = (gdk_monitor_get_refresh_rate(monitor) + 500) / 1000; // millihertz
  screen.primary = gdk_monitor_is_primary(monitor);
  return screen;
}

GdkMonitor* PrimaryMonitor(GdkDisplay* display) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}
} // namespace

std::vector<Screen> GdkScreenProvider::All() {
  std::vector<Screen> screens;
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return screens;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    screens.push_back(FromMonitor(gdk_display_get_monitor(display, i)));
  return screens;
}

std::optional<Screen> GdkScreenProvider::Current(GtkWidget* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return std::nullopt;
  GdkWindow* gdkWindow = window ? gtk_widget_get_window(window) : nullptr;
  GdkMonitor* monitor = gdkWindow ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
  if (!monitor)
    monitor = PrimaryMonitor(display);
  return monitor ? std::optional<Screen>(FromMonitor(monitor)) : std::nullopt;
}

std::optional<Screen> GdkScreenProvider::Main() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? PrimaryMonitor(display) : nullptr;
  return monitor ? std::optional<Screen>(FromMonitor(monitor)) : std::nullopt;
}

} // namespace Quorvane::Platform
