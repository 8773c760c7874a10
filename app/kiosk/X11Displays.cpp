#include "app/kiosk/X11Displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>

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

} // namespace Quorvane::Kiosk
