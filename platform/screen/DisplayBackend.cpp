#include "platform/screen/DisplayBackend.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace Quorvane::Platform {

bool UseX11Display(std::string& why) {
  // A session that names another back-end in GDK_BACKEND (some Wayland sessions set "wayland")
  // would have GDK skip X11 altogether, and the program would say there is no X display where
  // XWayland is running. Our child processes choose their own back-end without it.
  g_unsetenv("GDK_BACKEND");
  gdk_set_allowed_backends("x11");
  if (gtk_init_check(nullptr, nullptr))
    return true;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!display || !*display)
    why = "no X display (DISPLAY is not set)";
  else
    why = std::string("cannot open the X display ") + display;
  if (wayland && *wayland)
    why += ": on a Wayland desktop the program needs XWayland";
  return false;
}

} // namespace Quorvane::Platform
