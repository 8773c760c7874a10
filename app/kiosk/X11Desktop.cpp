/*
 * Turns X root windows black, marks them, and tells later whether they still are. Screens() makes
 * the names that IsBlack() and SetBlack() take back, and ScreenNumber() turns such a name into an
 * index again. The constructor ties the connection's file descriptor to the GLib main loop, which
 * calls Pump() to drain events and report RandR changes. Without a connection the object stays
 * usable but lists no screens.
 */
#include "app/kiosk/X11Desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <glib-unix.h>

namespace Quorvane::Kiosk {
namespace {

constexpr const char* kMarker = "_QUORVANE_KIOSK_BLACK";
constexpr const char* kPictureProperties[] = {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"};

// Global because an Xlib error handler gets no user pointer. SetBlack() resets it before each use.
int gDesktopErrors = 0;
int CountDesktopError(Display*, XErrorEvent*) {
  ++gDesktopErrors;
  return 0;
}

bool HasProperty(Display* d, Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for a single 32-bit unit, since only existence matters. For a missing property the call
  // still succeeds but leaves the type at None.
  int rc = XGetWindowProperty(d, w, property, 0, 1, False, AnyPropertyType, &type, &format, &items,
                              &after, &data);
  if (data)
    XFree(data);
  return rc == Success && type != None;
}

} // namespace

struct X11Desktop::Connection {
  Display* display = nullptr;
  guint watch = 0;
  int randrEvent = -1; // RandR's first event code, -1 without the extension
};

X11Desktop::X11Desktop(const std::string& display) : x_(std::make_unique<Connection>()) {
  x_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!x_->display)
    return;
  int eventBase = 0, errorBase = 0;
  if (XRRQueryExtension(x_->display, &eventBase, &errorBase)) {
    x_->randrEvent = eventBase;
    for (int s = 0; s < ScreenCount(x_->display); ++s)
      XRRSelectInput(x_->display, RootWindow(x_->display, s), RRScreenChangeNotifyMask);
    // Sends the buffered selection now; otherwise it could wait in Xlib's buffer until some later
    // request.
    XFlush(x_->display);
  }
  x_->watch = g_unix_fd_add(
      ConnectionNumber(x_->display), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<X11Desktop*>(self)->Pump();
        return G_SOURCE_CONTINUE;
      },
      this);
}

X11Desktop::~X11Desktop() {
  // The watch holds a raw this and the connection's descriptor, so it goes before the connection
  // is closed.
  if (x_->watch)
    g_source_remove(x_->watch);
  if (x_->display)
    XCloseDisplay(x_->display);
}

bool X11Desktop::Connected() const {
  return x_->display != nullptr;
}

std::vector<std::string> X11Desktop::Screens() {
  std::vector<std::string> names;
  if (!x_->display)
    return names;
  for (int s = 0; s < ScreenCount(x_->display); ++s)
    names.push_back("screen " + std::to_string(s) + " of " + DisplayString(x_->display));
  return names;
}

int X11Desktop::ScreenNumber(const std::string& name) {
  std::vector<std::string> names = Screens();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name)
      return static_cast<int>(i);
  // Also the answer without a connection, as the list is then empty. Callers rely on this before
  // they use the display.
  return -1;
}

bool X11Desktop::IsBlack(const std::string& screen) {
  int s = ScreenNumber(screen);
  if (s < 0)
    return false;
  Display* d = x_->display;
  Window root = RootWindow(d, s);
  if (!HasProperty(d, root, XInternAtom(d, kMarker, False)))
    return false;
  for (const char* picture : kPictureProperties)
    if (HasProperty(d, root, XInternAtom(d, picture, False)))
      return false;
  return true;
}

std::optional<std::string> X11Desktop::SetBlack(const std::string& screen) {
  int s = ScreenNumber(screen);
  if (s < 0)
    return "no such screen";
  Display* d = x_->display;
  Window root = RootWindow(d, s);
  // Errors of earlier requests arrive here, under the old handler, and are not counted against
  // this change.
  XSync(d, False);
  gDesktopErrors = 0;
  auto previous = XSetErrorHandler(CountDesktopError);
  XSetWindowBackground(d, root, BlackPixel(d, s));
  for (const char* picture : kPictureProperties)
    XDeleteProperty(d, root, XInternAtom(d, picture, False));
  // A new background is not painted until the window is cleared.
  XClearWindow(d, root);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  long one = 1;
  XChangeProperty(d, root, XInternAtom(d, kMarker, False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&one), 1);
  // Waits for the server's errors while the counting handler is still in place.
  XSync(d, False);
  XSetErrorHandler(previous);
  if (gDesktopErrors != 0)
    return "the X server refused the root window's background";
  return std::nullopt;
}

void X11Desktop::Pump() {
  if (!x_->display)
    return;
  bool changed = false;
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event);
    if (x_->randrEvent >= 0 && event.type == x_->randrEvent + RRScreenChangeNotify) {
      // Refreshes the screen size Xlib keeps for this connection.
      XRRUpdateConfiguration(&event);
      changed = true;
    }
  }
  // Called once after the queue is empty, however many changes came together.
  if (changed && changed_)
    changed_();
}

} // namespace Quorvane::Kiosk
