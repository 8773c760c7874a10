#pragma once
// The program's windows go through X11 on every desktop: on a Wayland desktop that is XWayland.
// Keyboard capture (a grab on the stream window), the X keyboard layout and the per-window
// pointer mapping all need an X display, and a native Wayland window would leave them off.
//
// Threads: the main thread, before anything opens a display.

#include <string>

namespace Quorvane::Platform {

// Chooses GTK's X11 back-end and opens the display. False, with one line saying why, when no X
// display can be opened.
bool UseX11Display(std::string& why);

} // namespace Quorvane::Platform
