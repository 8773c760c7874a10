#include "app/kiosk/X11Displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace Quorvane::Kiosk {
namespace {

double Refresh(const XRRModeInfo& mode) {
  double total = static_cast<double>(mode.hTotal) * mode.vTotal;
  return total > 0 ? mode.dotClock / total : 0;
}

const XRRModeInfo* FindMode(XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id)
      return &res->modes[i];
  return nullptr;
}

DisplayModeInfo ModeInfo(const XRRModeInfo& m, bool preferred) {
  DisplayModeInfo info;
  info.width = static_cast<int>(m.width);
  info.height = static_cast<int>(m.height);
  info.refresh = Refresh(m);
  info.preferred = preferred;
  info.platformDefault = preferred;
  return info;
}

double Degrees(Rotation rotation) {
  switch (rotation & 0xf) {
  case RR_Rotate_90:
    return 90;
  case RR_Rotate_180:
    return 180;
  case RR_Rotate_270:
    return 270;
  default:
    return 0;
  }
}

bool BuiltinName(const std::string& name) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"})
    if (name.rfind(prefix, 0) == 0)
      return true;
  return false;
}

} // namespace

struct X11Displays::Connection {
  Display* display = nullptr;
};

X11Displays::X11Displays(const std::string& display) : x_(std::make_unique<Connection>()) {
  x_->display = XOpenDisplay(display.empty() ? nullptr : display.c_str());
}

X11Displays::~X11Displays() {
  if (x_->display)
    XCloseDisplay(x_->display);
}

std::vector<DisplayInfo> X11Displays::OnlineDisplays() {
  std::vector<DisplayInfo> out;
  Display* d = x_->display;
  int eventBase = 0, errorBase = 0;
  if (!d || !XRRQueryExtension(d, &eventBase, &errorBase))
    return out;
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (!res)
    return out;
  RROutput primary = XRRGetOutputPrimary(d, root);
  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(d, res, res->outputs[i]);
    if (!output)
      continue;
    if (output->connection != RR_Connected) {
      XRRFreeOutputInfo(output);
      continue;
    }
    DisplayInfo info;
    info.id = static_cast<uint32_t>(res->outputs[i]);
    info.name.assign(output->name, static_cast<size_t>(output->nameLen));
    info.builtin = BuiltinName(info.name);
    info.primary = res->outputs[i] == primary;
    info.widthMm = static_cast<double>(output->mm_width);
    for (int m = 0; m < output->nmode; ++m)
      if (const XRRModeInfo* mode = FindMode(res, output->modes[m]))
        info.modes.push_back(ModeInfo(*mode, m < output->npreferred));
    info.active = false;
    if (output->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, output->crtc)) {
        info.active = crtc->mode != None;
        info.x = crtc->x;
        info.y = crtc->y;
        info.width = static_cast<int>(crtc->width);
        info.height = static_cast<int>(crtc->height);
        info.rotation = Degrees(crtc->rotation);
        if (const XRRModeInfo* mode = FindMode(res, crtc->mode))
          info.current = ModeInfo(*mode, false);
        XRRFreeCrtcInfo(crtc);
      }
    }
    if (!info.active && info.width <= 0 && !info.modes.empty()) {
      // Switched off: the size it would show at, so the page never offers a 0x0 display.
      auto shown = std::find_if(info.modes.begin(), info.modes.end(),
                                [](const DisplayModeInfo& m) { return m.preferred; });
      const DisplayModeInfo& m = shown != info.modes.end() ? *shown : info.modes.front();
      info.width = m.width;
      info.height = m.height;
    }
    XRRFreeOutputInfo(output);
    out.push_back(std::move(info));
  }
  XRRFreeScreenResources(res);
  if (primary == None) {
    auto first =
        std::find_if(out.begin(), out.end(), [](const DisplayInfo& i) { return i.active; });
    if (first != out.end())
      first->primary = true;
  }
  // Outputs showing the same place and size mirror one display: the primary when it is one of
  // them, else the first in the server's order.
  for (DisplayInfo& a : out) {
    if (!a.active)
      continue;
    const DisplayInfo* master = nullptr;
    for (const DisplayInfo& b : out)
      if (b.active && b.x == a.x && b.y == a.y && b.width == a.width && b.height == a.height &&
          (!master || (b.primary && !master->primary)))
        master = &b;
    if (master && master->id != a.id)
      a.mirrors = master->id;
  }
  return out;
}

uint32_t X11Displays::MainDisplay() {
  for (const DisplayInfo& d : OnlineDisplays())
    if (d.primary)
      return d.id;
  return 0;
}

namespace {

// The first X error while a configuration is applied (X reports them asynchronously).
int g_firstError = 0;
int RecordError(Display*, XErrorEvent* event) {
  if (!g_firstError)
    g_firstError = event->error_code ? event->error_code : BadImplementation;
  return 0;
}

// One output's part of the new arrangement.
struct Plan {
  RROutput output = None;
  RRCrtc crtc = None;
  RRMode mode = None;
  Rotation rotation = RR_Rotate_0;
  int x = 0, y = 0;
  bool changed = false;
  int Width(XRRScreenResources* res) const {
    const XRRModeInfo* m = FindMode(res, mode);
    if (!m)
      return 0;
    return static_cast<int>((rotation & (RR_Rotate_90 | RR_Rotate_270)) ? m->height : m->width);
  }
  int Height(XRRScreenResources* res) const {
    const XRRModeInfo* m = FindMode(res, mode);
    if (!m)
      return 0;
    return static_cast<int>((rotation & (RR_Rotate_90 | RR_Rotate_270)) ? m->width : m->height);
  }
};

// The output's own mode of that size (and rate, when one is given), none when it has none.
RRMode OutputMode(XRRScreenResources* res, XRROutputInfo* output, int width, int height,
                  std::optional<double> refresh) {
  RRMode best = None;
  for (int i = 0; i < output->nmode; ++i) {
    const XRRModeInfo* m = FindMode(res, output->modes[i]);
    if (!m || static_cast<int>(m->width) != width || static_cast<int>(m->height) != height)
      continue;
    if (refresh && std::fabs(Refresh(*m) - *refresh) < 0.01)
      return m->id;
    if (best == None)
      best = m->id;
  }
  return refresh ? None : best;
}

// A page coordinate as a screen position: X positions are 16-bit.
std::optional<int> Coordinate(double value) {
  if (!(std::fabs(value) <= 32767))
    return std::nullopt;
  return static_cast<int>(std::lround(value));
}

} // namespace

DisplayConfigurator::Result X11Displays::Apply(const DisplayConfiguration& configuration) {
  Display* d = x_->display;
  int eventBase = 0, errorBase = 0;
  if (!d || !XRRQueryExtension(d, &eventBase, &errorBase))
    return {false, 0};
  std::vector<DisplayInfo> online = OnlineDisplays();
  if (online.empty())
    return {false, 0};
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (!res)
    return {false, 0};

  const RROutput primaryOutput = XRRGetOutputPrimary(d, root);
  uint32_t mainId = 0;
  for (const DisplayInfo& info : online)
    if (info.primary)
      mainId = info.id;
  // Where every output stands now.
  std::map<uint32_t, Plan> plans;
  std::map<uint32_t, XRROutputInfo*> outputs;
  for (const DisplayInfo& info : online) {
    XRROutputInfo* output = XRRGetOutputInfo(d, res, info.id);
    if (!output)
      continue;
    outputs[info.id] = output;
    Plan plan;
    plan.output = info.id;
    plan.crtc = output->crtc;
    if (output->crtc)
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, output->crtc)) {
        plan.mode = crtc->mode;
        plan.rotation = crtc->rotation;
        plan.x = crtc->x;
        plan.y = crtc->y;
        XRRFreeCrtcInfo(crtc);
      }
    plans[info.id] = plan;
  }
  auto finish = [&](Result result) {
    for (auto& [id, output] : outputs)
      XRRFreeOutputInfo(output);
    XRRFreeScreenResources(res);
    return result;
  };
  const Result unusable{true, BadMatch};

  for (const auto& [id, mode] : configuration.modes) {
    auto plan = plans.find(id);
    if (plan == plans.end())
      return finish(unusable);
    RRMode chosen =
        OutputMode(res, outputs[id], mode.width, mode.height,
                   mode.refresh > 0 ? std::optional<double>(mode.refresh) : std::nullopt);
    if (chosen == None)
      return finish(unusable);
    plan->second.changed |= chosen != plan->second.mode;
    plan->second.mode = chosen;
  }
  for (const auto& [id, origin] : configuration.origins) {
    auto plan = plans.find(id);
    std::optional<int> x = Coordinate(origin.x), y = Coordinate(origin.y);
    if (plan == plans.end() || !x || !y)
      return finish(unusable);
    plan->second.changed |= *x != plan->second.x || *y != plan->second.y;
    plan->second.x = *x;
    plan->second.y = *y;
  }
  // A mirror shows its master's place at the master's size.
  std::set<uint32_t> mirrored;
  for (const auto& [id, master] : configuration.mirrors) {
    auto plan = plans.find(id), source = plans.find(master);
    if (master == 0 || plan == plans.end())
      continue;
    if (source == plans.end() || source->second.mode == None)
      return finish(unusable);
    RRMode same = OutputMode(res, outputs[id], source->second.Width(res),
                             source->second.Height(res), std::nullopt);
    if (source->second.rotation & (RR_Rotate_90 | RR_Rotate_270))
      same = OutputMode(res, outputs[id], source->second.Height(res), source->second.Width(res),
                        std::nullopt);
    if (same == None)
      return finish(unusable);
    Plan& p = plan->second;
    p.changed |= same != p.mode || p.x != source->second.x || p.y != source->second.y ||
                 p.rotation != source->second.rotation;
    p.mode = same;
    p.rotation = source->second.rotation;
    p.x = source->second.x;
    p.y = source->second.y;
    mirrored.insert(id);
  }
  // A mirror that becomes a display of its own, with no place given, goes right of the others.
  for (const DisplayInfo& info : online) {
    auto want = configuration.mirrors.find(info.id);
    if (info.mirrors == 0 || want == configuration.mirrors.end() || want->second != 0 ||
        configuration.origins.count(info.id))
      continue;
    int right = 0;
    for (const auto& [id, plan] : plans)
      if (id != info.id && plan.mode != None && !mirrored.count(id))
        right = std::max(right, plan.x + plan.Width(res));
    Plan& p = plans[info.id];
    p.changed |= p.x != right || p.y != 0;
    p.x = right;
    p.y = 0;
  }
  // An output that comes on takes a free CRTC it can use.
  std::set<RRCrtc> used;
  for (const auto& [id, plan] : plans)
    if (plan.crtc)
      used.insert(plan.crtc);
  for (auto& [id, plan] : plans) {
    if (plan.crtc || plan.mode == None)
      continue;
    XRROutputInfo* output = outputs[id];
    for (int i = 0; i < output->ncrtc && !plan.crtc; ++i)
      if (!used.count(output->crtcs[i]))
        plan.crtc = output->crtcs[i];
    if (!plan.crtc)
      return finish(unusable);
    used.insert(plan.crtc);
    plan.changed = true;
  }

  // The display a new arrangement places at the origin is the main one; X has no place left of
  // or above the screen's corner, so the whole arrangement moves right and down as far as needed.
  RROutput newMain = None;
  if (!configuration.origins.empty())
    for (const auto& [id, plan] : plans)
      if (plan.mode != None && plan.x == 0 && plan.y == 0 && !mirrored.count(id))
        newMain = plan.output;
  // Everything shown on one display: that display is the main one.
  for (const auto& [id, master] : configuration.mirrors)
    if (master != 0 && plans.count(master) && id == mainId)
      newMain = master;
  int left = 0, top = 0;
  for (const auto& [id, plan] : plans)
    if (plan.mode != None) {
      left = std::min(left, plan.x);
      top = std::min(top, plan.y);
    }
  for (auto& [id, plan] : plans)
    if (plan.mode != None && (left < 0 || top < 0)) {
      plan.x -= left;
      plan.y -= top;
      plan.changed = true;
    }
  int width = 0, height = 0;
  for (const auto& [id, plan] : plans)
    if (plan.mode != None) {
      width = std::max(width, plan.x + plan.Width(res));
      height = std::max(height, plan.y + plan.Height(res));
    }
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  XRRGetScreenSizeRange(d, root, &minW, &minH, &maxW, &maxH);
  if (width < minW || height < minH || width > maxW || height > maxH)
    return finish(unusable);

  // Applied as one change: nobody sees the arrangement half made.
  int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(RecordError);
  g_firstError = 0;
  int status = RRSetConfigSuccess;
  XGrabServer(d);
  const int screen = DefaultScreen(d);
  // CRTCs reaching past the new screen go dark before it shrinks; they come back below.
  for (auto& [id, plan] : plans) {
    if (!plan.crtc || plan.mode == None)
      continue;
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, plan.crtc);
    if (!crtc)
      continue;
    const bool pastEdge = crtc->mode != None && (crtc->x + static_cast<int>(crtc->width) > width ||
                                                 crtc->y + static_cast<int>(crtc->height) > height);
    XRRFreeCrtcInfo(crtc);
    if (pastEdge) {
      if (int st =
              XRRSetCrtcConfig(d, res, plan.crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
          st != RRSetConfigSuccess && status == RRSetConfigSuccess)
        status = st;
      plan.changed = true;
    }
  }
  // The server's own size: Xlib's copy is not updated without RandR's change events.
  Window rootReturn = None;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  XGetGeometry(d, root, &rootReturn, &gx, &gy, &gw, &gh, &border, &depth);
  if (width != static_cast<int>(gw) || height != static_cast<int>(gh)) {
    // The screen keeps its pixel density.
    const double mmPerPixel = DisplayWidth(d, screen) > 0 && DisplayWidthMM(d, screen) > 0
                                  ? double(DisplayWidthMM(d, screen)) / DisplayWidth(d, screen)
                                  : 25.4 / 96;
    XRRSetScreenSize(d, root, width, height, std::max(1, int(width * mmPerPixel)),
                     std::max(1, int(height * mmPerPixel)));
  }
  for (auto& [id, plan] : plans)
    if (plan.changed && plan.crtc && plan.mode != None)
      if (int st = XRRSetCrtcConfig(d, res, plan.crtc, CurrentTime, plan.x, plan.y, plan.mode,
                                    plan.rotation, &plan.output, 1);
          st != RRSetConfigSuccess && status == RRSetConfigSuccess)
        status = st;
  if (newMain != None && newMain != primaryOutput)
    XRRSetOutputPrimary(d, root, newMain);
  XSync(d, False);
  XUngrabServer(d);
  XSync(d, False);
  XSetErrorHandler(previous);
  const int code = g_firstError ? g_firstError : status;
  return finish({true, code});
}

} // namespace Quorvane::Kiosk
