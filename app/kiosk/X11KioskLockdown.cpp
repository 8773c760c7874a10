/*
 * Holds key grabs on the root window while a locking option set is in force, and separately reads
 * the server's idle time over a connection of its own. Apply stores the set and then grabs or
 * ungrabs, with a flag that makes repeated calls do nothing. Grabbed presses arrive on the
 * grabbing connection, where a GLib watch calls Pump to discard them. Refusals come back as
 * asynchronous X errors, so the grab requests run under an error trap.
 */
#include "app/kiosk/X11KioskLockdown.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <glib-unix.h>

namespace Quorvane::Kiosk {
namespace {

// The name is what the log and the refused list show. Both Super keys share one, so it can be
// listed twice.
struct Combo {
  const char* name;
  KeySym key;
  unsigned int modifiers; // AnyModifier: whatever else is held
};

// The keys a window manager or the X server would act on to leave the app.
constexpr Combo kCombos[] = {
    {"Alt+Tab", XK_Tab, Mod1Mask},
    {"Alt+Shift+Tab", XK_Tab, Mod1Mask | ShiftMask},
    {"Alt+F4", XK_F4, Mod1Mask},
    {"Super", XK_Super_L, AnyModifier},
    {"Super", XK_Super_R, AnyModifier},
    {"Ctrl+Alt+Delete", XK_Delete, ControlMask | Mod1Mask},
    {"Ctrl+Alt+Delete", XK_KP_Delete, ControlMask | Mod1Mask},
    {"Ctrl+Alt+BackSpace", XK_BackSpace, ControlMask | Mod1Mask},
};

// Caps Lock and Num Lock change the modifier state, so each grab is made with and without them.
constexpr unsigned int kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Xlib reports errors through one process-wide handler; this one only counts, and is installed
// around our own requests (synchronised before it is taken away).
int gXErrors = 0;
// Replaces Xlib's default handler, which would end the process on a refused grab.
int CountError(Display*, XErrorEvent*) {
  ++gXErrors;
  return 0;
}

// The first XSync delivers errors of earlier requests to the previous handler, so the count starts
// with our own. Call Errors() before the trap goes out of scope, as the destructor does not
// synchronise. Traps must not nest: they share one counter, and an inner one resets it.
class ErrorTrap {
public:
  explicit ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    gXErrors = 0;
    previous_ = XSetErrorHandler(CountError);
  }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  int Errors() {
    XSync(display_, False);
    return gXErrors;
  }

private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

} // namespace

bool LocksKeys(int options) {
  return options == kPresentationLocked || options == kPresentationMinimised;
}

struct X11KeyGrabs::Connection {
  Display* display = nullptr;
  guint watch = 0;
};

X11KeyGrabs::X11KeyGrabs(const std::string& display, LogFn log)
    : x_(std::make_unique<Connection>()), log_(std::move(log)) {
  x_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!x_->display) {
    if (log_)
      log_("[Kiosk] no X display for the key grabs", CSLevel::warning);
    return;
  }
  x_->watch = g_unix_fd_add(
      ConnectionNumber(x_->display), G_IO_IN,
      [](gint, GIOCondition, gpointer self) -> gboolean {
        static_cast<X11KeyGrabs*>(self)->Pump();
        return G_SOURCE_CONTINUE;
      },
      this);
}

X11KeyGrabs::~X11KeyGrabs() {
  // The watch polls the connection's descriptor and holds a pointer to this object, so it goes
  // before the connection closes.
  if (x_->watch)
    g_source_remove(x_->watch);
  if (x_->display)
    XCloseDisplay(x_->display); // the server drops our grabs with the connection
}

bool X11KeyGrabs::Connected() const {
  return x_->display != nullptr;
}

void X11KeyGrabs::Apply(int options) {
  options_ = options;
  if (LocksKeys(options))
    Grab();
  else
    Ungrab();
}

void X11KeyGrabs::Pump() {
  if (!x_->display)
    return;
  // Xlib can read several events off the socket at once, and those already queued no longer make
  // the descriptor readable, so the queue is emptied here.
  while (XPending(x_->display) > 0) {
    XEvent event;
    XNextEvent(x_->display, &event); // grabbed presses end here
  }
}

void X11KeyGrabs::Grab() {
  if (!x_->display || grabbed_)
    return;
  Display* d = x_->display;
  Window root = DefaultRootWindow(d);
  refused_.clear();
  for (const Combo& combo : kCombos) {
    KeyCode code = XKeysymToKeycode(d, combo.key);
    if (code == 0)
      continue; // the keymap has no such key
    // One trap per combination, so that an error can be put down to its name.
    ErrorTrap trap(d);
    if (combo.modifiers == AnyModifier) {
      XGrabKey(d, code, AnyModifier, root, False, GrabModeAsync, GrabModeAsync);
    } else {
      // A grab matches the modifier state exactly, so Alt+Tab takes four grabs: plain, with Caps
      // Lock, with Num Lock and with both. One refusal marks the combination refused, while the
      // variants that succeeded stay held.
      for (unsigned int lock : kLockVariants)
        XGrabKey(d, code, combo.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
    }
    if (trap.Errors() != 0) {
      refused_.push_back(combo.name);
      if (log_)
        log_(std::string("[Kiosk] key grab refused: ") + combo.name, CSLevel::warning);
    }
  }
  // Set even after refusals, so a refused combination is asked for again only after an Ungrab.
  grabbed_ = true;
}

void X11KeyGrabs::Ungrab() {
  if (!x_->display || !grabbed_)
    return;
  Display* d = x_->display;
  Window root = DefaultRootWindow(d);
  ErrorTrap trap(d);
  for (const Combo& combo : kCombos) {
    KeyCode code = XKeysymToKeycode(d, combo.key);
    if (code == 0)
      continue;
    if (combo.modifiers == AnyModifier) {
      XUngrabKey(d, code, AnyModifier, root);
    } else {
      for (unsigned int lock : kLockVariants)
        XUngrabKey(d, code, combo.modifiers | lock, root);
    }
  }
  // Called for its XSync, so that errors from the ungrabs reach the trap; the count is not needed.
  trap.Errors();
  grabbed_ = false;
  refused_.clear();
}

struct X11IdleTime::Connection {
  Display* display = nullptr;
  bool extension = false;
};

X11IdleTime::X11IdleTime(const std::string& display) : x_(std::make_unique<Connection>()) {
  x_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  int eventBase = 0, errorBase = 0;
  // Also false without a display, so Read needs only this one test.
  x_->extension = x_->display && XScreenSaverQueryExtension(x_->display, &eventBase, &errorBase);
}

X11IdleTime::~X11IdleTime() {
  if (x_->display)
    XCloseDisplay(x_->display);
}

std::optional<std::chrono::milliseconds> X11IdleTime::Read() {
  if (!x_->extension)
    return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info)
    return std::nullopt;
  std::optional<std::chrono::milliseconds> idle;
  // A failed query leaves idle empty, and info is freed either way.
  if (XScreenSaverQueryInfo(x_->display, DefaultRootWindow(x_->display), info))
    idle = std::chrono::milliseconds(info->idle);
  XFree(info);
  return idle;
}

} // namespace Quorvane::Kiosk
