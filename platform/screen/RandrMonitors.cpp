#include "platform/screen/RandrMonitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

namespace Quorvane::Platform {
namespace {

// The rate of the mode the output's CRTC shows, rounded to whole hertz; 0 when it shows none.
int OutputRefresh(Display* display, XRRScreenResources* res, RROutput output) {
  if (!res || !output)
    return 0;
  XRROutputInfo* out = XRRGetOutputInfo(display, res, output);
  if (!out)
    return 0;
  int hz = 0;
  XRRCrtcInfo* crtc = out->crtc ? XRRGetCrtcInfo(display, res, out->crtc) : nullptr;
  for (int i = 0; crtc && i < res->nmode; ++i) {
    const XRRModeInfo& m = res->modes[i];
    if (m.id == crtc->mode && m.hTotal && m.vTotal)
      hz = int((double(m.dotClock) / (double(m.hTotal) * m.vTotal)) + 0.5);
  }
  if (crtc)
    XRRFreeCrtcInfo(crtc);
  XRRFreeOutputInfo(out);
  return hz;
}

bool HasRandr15(Display* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
         (major > 1 || (major == 1 && minor >= 5));
}

double Overlap(const Rect& a, const Rect& b) {
  const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

Rect Intersect(const Rect& a, const Rect& b) {
  const double x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  return {x, y, std::min(a.x + a.width, b.x + b.width) - x,
          std::min(a.y + a.height, b.y + b.height) - y};
}

Screen FromRandr(const std::vector<Screen>& gdk, const RandrMonitor& m, int scale) {
  Screen s;
  s.frame = {double(m.x) / scale, double(m.y) / scale, double(m.width) / scale,
             double(m.height) / scale};
  s.workArea = s.frame;
  double best = 0;
  for (const Screen& g : gdk) {
    const double area = Overlap(s.frame, g.frame);
    if (area > best && Overlap(s.frame, g.workArea) > 0) {
      best = area;
      s.workArea = Intersect(s.frame, g.workArea);
    }
  }
  s.scale = scale;
  s.refreshHz = m.refreshHz;
  s.primary = m.primary;
  s.name = m.name;
  return s;
}

} // namespace

namespace {

std::vector<RandrMonitor> ReadUntrapped(Display* display) {
  std::vector<RandrMonitor> monitors;
  if (!display || !HasRandr15(display))
    return monitors;
  const Window root = DefaultRootWindow(display);
  int count = 0;
  XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
  if (!info)
    return monitors;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root);
  for (int i = 0; i < count; ++i) {
    RandrMonitor m;
    if (char* name = info[i].name ? XGetAtomName(display, info[i].name) : nullptr) {
      m.name = name;
      XFree(name);
    }
    m.x = info[i].x;
    m.y = info[i].y;
    m.width = info[i].width;
    m.height = info[i].height;
    m.primary = info[i].primary;
    m.refreshHz = info[i].noutput > 0 ? OutputRefresh(display, res, info[i].outputs[0]) : 0;
    monitors.push_back(std::move(m));
  }
  if (res)
    XRRFreeScreenResources(res);
  XRRFreeMonitors(info);
  return monitors;
}

} // namespace

std::vector<RandrMonitor> ReadRandrMonitors(Display* display) {
  // An output unplugged between the calls (a dock, a daisy chain) answers with an X error, which
  // GDK takes as fatal on its own connection: the read runs under its error trap, and a vanished
  // output reads as one without a mode.
  GdkDisplay* gdk = display ? gdk_x11_lookup_xdisplay(display) : nullptr;
  if (gdk)
    gdk_x11_display_error_trap_push(gdk);
  auto monitors = ReadUntrapped(display);
  if (gdk)
    gdk_x11_display_error_trap_pop_ignored(gdk);
  return monitors;
}

std::vector<Screen> MergeRandrMonitors(const std::vector<Screen>& gdk,
                                       const std::vector<RandrMonitor>& randr, int scale) {
  scale = std::max(scale, 1);
  auto sameFrames = [&] {
    if (gdk.size() != randr.size())
      return false;
    for (size_t i = 0; i < gdk.size(); ++i)
      if (FromRandr({}, randr[i], scale).frame != gdk[i].frame)
        return false;
    return true;
  };
  if (randr.empty() || sameFrames())
    return gdk;
  std::vector<Screen> screens;
  for (const RandrMonitor& m : randr)
    if (m.width > 0 && m.height > 0)
      screens.push_back(FromRandr(gdk, m, scale));
  if (screens.empty())
    return gdk;
  if (std::none_of(screens.begin(), screens.end(), [](const Screen& s) { return s.primary; }))
    screens.front().primary = true;
  return screens;
}

Subscription WatchScreens(MainExecutor& main, std::function<void()> changed) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display)
    return Subscription();
  struct Watch {
    GdkDisplay* display = nullptr;
    std::function<void()> changed;
    gulong added = 0, removed = 0;
    int randrEvent = -1;
    guint pending = 0;
    bool filtered = false;
    Display* x = nullptr;
    std::vector<RandrMonitor> seen;
    TimerHandle poll; // last, so that it goes first: it reads and sets everything above
    void Later() {
      // A burst of monitor and RandR events is one change to the caller, seen once it settled.
      if (!pending)
        pending = g_idle_add(
            [](gpointer data) -> gboolean {
              auto* w = static_cast<Watch*>(data);
              w->pending = 0;
              w->changed();
              return G_SOURCE_REMOVE;
            },
            this);
    }
    static GdkFilterReturn Filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
      auto* w = static_cast<Watch*>(data);
      if (static_cast<XEvent*>(xevent)->type == w->randrEvent + RRScreenChangeNotify)
        w->Later();
      return GDK_FILTER_CONTINUE;
    }
    ~Watch() {
      poll.Cancel();
      g_signal_handler_disconnect(display, added);
      g_signal_handler_disconnect(display, removed);
      if (filtered)
        gdk_window_remove_filter(nullptr, &Watch::Filter, this);
      if (pending)
        g_source_remove(pending);
    }
    // The X server sends no event when a monitor is set or deleted by hand, so the list is
    // read again now and then; a changed one counts as a change.
    void Poll() {
      auto now = ReadRandrMonitors(x);
      if (now != seen) {
        seen = std::move(now);
        Later();
      }
    }
  };
  auto watch = std::make_shared<Watch>();
  watch->display = display;
  watch->changed = std::move(changed);
  auto cb = +[](GdkDisplay*, GdkMonitor*, gpointer data) { static_cast<Watch*>(data)->Later(); };
  watch->added = g_signal_connect(display, "monitor-added", G_CALLBACK(cb), watch.get());
  watch->removed = g_signal_connect(display, "monitor-removed", G_CALLBACK(cb), watch.get());
  if (GDK_IS_X11_DISPLAY(display)) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int error = 0;
    if (XRRQueryExtension(x, &watch->randrEvent, &error)) {
      // The same mask GDK selects on this connection, so its own RandR handling keeps its events.
      XRRSelectInput(x, DefaultRootWindow(x),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                         RROutputPropertyNotifyMask);
      gdk_window_add_filter(nullptr, &Watch::Filter, watch.get());
      watch->filtered = true;
      watch->x = x;
      watch->seen = ReadRandrMonitors(x);
      watch->poll = main.PostRepeating(std::chrono::seconds(1), [w = watch.get()] { w->Poll(); });
    }
  }
  return Subscription::Keeping(std::move(watch));
}

} // namespace Quorvane::Platform
