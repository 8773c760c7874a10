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

// A new arrangement of the outputs: planned from where each stands now and what a configuration
// asks, then applied as one change. It owns the screen resources and the outputs' information the
// plan reads, and frees them however the plan ends.
class Arrangement {
public:
  Arrangement(Display* display, Window root, XRRScreenResources* res)
      : d_(display), root_(root), res_(res) {}
  ~Arrangement() {
    for (auto& [id, output] : outputs_)
      XRRFreeOutputInfo(output);
    XRRFreeScreenResources(res_);
  }
  Arrangement(const Arrangement&) = delete;
  Arrangement& operator=(const Arrangement&) = delete;

  // Where every output stands now.
  void Load(const std::vector<DisplayInfo>& online);
  // False when the server cannot show the configuration: a display, mode, place or CRTC it does
  // not have, or a screen larger or smaller than it makes.
  bool Prepare(const DisplayConfiguration& configuration, const std::vector<DisplayInfo>& online);
  // Applies what Prepare planned. The server's first refusal, 0 when it took everything.
  int Commit(RROutput primaryOutput);

private:
  bool TakeModes(const DisplayConfiguration& configuration);
  bool TakeOrigins(const DisplayConfiguration& configuration);
  bool TakeMirrors(const DisplayConfiguration& configuration);
  void PlaceUnmirrored(const DisplayConfiguration& configuration,
                       const std::vector<DisplayInfo>& online);
  bool AssignCrtcs();
  void ChooseMain(const DisplayConfiguration& configuration,
                  const std::vector<DisplayInfo>& online);
  void MoveIntoScreen();
  bool SizeScreen();
  int DarkenPastEdge();
  void ResizeScreen();
  int SetCrtcs();

  Display* d_;
  Window root_;
  XRRScreenResources* res_;
  std::map<uint32_t, Plan> plans_;
  std::map<uint32_t, XRROutputInfo*> outputs_;
  std::set<uint32_t> mirrored_;
  RROutput newMain_ = None;
  int width_ = 0, height_ = 0; // the screen the arrangement needs
};

void Arrangement::Load(const std::vector<DisplayInfo>& online) {
  for (const DisplayInfo& info : online) {
    XRROutputInfo* output = XRRGetOutputInfo(d_, res_, info.id);
    if (!output)
      continue;
    outputs_[info.id] = output;
    Plan plan;
    plan.output = info.id;
    plan.crtc = output->crtc;
    if (output->crtc)
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d_, res_, output->crtc)) {
        plan.mode = crtc->mode;
        plan.rotation = crtc->rotation;
        plan.x = crtc->x;
        plan.y = crtc->y;
        XRRFreeCrtcInfo(crtc);
      }
    plans_[info.id] = plan;
  }
}

bool Arrangement::Prepare(const DisplayConfiguration& configuration,
                          const std::vector<DisplayInfo>& online) {
  if (!TakeModes(configuration) || !TakeOrigins(configuration) || !TakeMirrors(configuration))
    return false;
  PlaceUnmirrored(configuration, online);
  if (!AssignCrtcs())
    return false;
  ChooseMain(configuration, online);
  MoveIntoScreen();
  return SizeScreen();
}

bool Arrangement::TakeModes(const DisplayConfiguration& configuration) {
  for (const auto& [id, mode] : configuration.modes) {
    auto plan = plans_.find(id);
    if (plan == plans_.end())
      return false;
    RRMode chosen =
        OutputMode(res_, outputs_[id], mode.width, mode.height,
                   mode.refresh > 0 ? std::optional<double>(mode.refresh) : std::nullopt);
    if (chosen == None)
      return false;
    plan->second.changed |= chosen != plan->second.mode;
    plan->second.mode = chosen;
  }
  return true;
}

bool Arrangement::TakeOrigins(const DisplayConfiguration& configuration) {
  for (const auto& [id, origin] : configuration.origins) {
    auto plan = plans_.find(id);
    std::optional<int> x = Coordinate(origin.x), y = Coordinate(origin.y);
    if (plan == plans_.end() || !x || !y)
      return false;
    plan->second.changed |= *x != plan->second.x || *y != plan->second.y;
    plan->second.x = *x;
    plan->second.y = *y;
  }
  return true;
}

// A mirror shows its master's place at the master's size.
bool Arrangement::TakeMirrors(const DisplayConfiguration& configuration) {
  for (const auto& [id, master] : configuration.mirrors) {
    auto plan = plans_.find(id), source = plans_.find(master);
    if (master == 0 || plan == plans_.end())
      continue;
    if (source == plans_.end() || source->second.mode == None)
      return false;
    RRMode same = OutputMode(res_, outputs_[id], source->second.Width(res_),
                             source->second.Height(res_), std::nullopt);
    if (source->second.rotation & (RR_Rotate_90 | RR_Rotate_270))
      same = OutputMode(res_, outputs_[id], source->second.Height(res_), source->second.Width(res_),
                        std::nullopt);
    if (same == None)
      return false;
    Plan& p = plan->second;
    p.changed |= same != p.mode || p.x != source->second.x || p.y != source->second.y ||
                 p.rotation != source->second.rotation;
    p.mode = same;
    p.rotation = source->second.rotation;
    p.x = source->second.x;
    p.y = source->second.y;
    mirrored_.insert(id);
  }
  return true;
}

// A mirror that becomes a display of its own, with no place given, goes right of the others.
void Arrangement::PlaceUnmirrored(const DisplayConfiguration& configuration,
                                  const std::vector<DisplayInfo>& online) {
  for (const DisplayInfo& info : online) {
    auto want = configuration.mirrors.find(info.id);
    if (info.mirrors == 0 || want == configuration.mirrors.end() || want->second != 0 ||
        configuration.origins.count(info.id))
      continue;
    int right = 0;
    for (const auto& [id, plan] : plans_)
      if (id != info.id && plan.mode != None && !mirrored_.count(id))
        right = std::max(right, plan.x + plan.Width(res_));
    Plan& p = plans_[info.id];
    p.changed |= p.x != right || p.y != 0;
    p.x = right;
    p.y = 0;
  }
}

// An output that comes on takes a free CRTC it can use.
bool Arrangement::AssignCrtcs() {
  std::set<RRCrtc> used;
  for (const auto& [id, plan] : plans_)
    if (plan.crtc)
      used.insert(plan.crtc);
  for (auto& [id, plan] : plans_) {
    if (plan.crtc || plan.mode == None)
      continue;
    XRROutputInfo* output = outputs_[id];
    for (int i = 0; i < output->ncrtc && !plan.crtc; ++i)
      if (!used.count(output->crtcs[i]))
        plan.crtc = output->crtcs[i];
    if (!plan.crtc)
      return false;
    used.insert(plan.crtc);
    plan.changed = true;
  }
  return true;
}

// The display a new arrangement places at the origin is the main one.
void Arrangement::ChooseMain(const DisplayConfiguration& configuration,
                             const std::vector<DisplayInfo>& online) {
  uint32_t mainId = 0;
  for (const DisplayInfo& info : online)
    if (info.primary)
      mainId = info.id;
  if (!configuration.origins.empty())
    for (const auto& [id, plan] : plans_)
      if (plan.mode != None && plan.x == 0 && plan.y == 0 && !mirrored_.count(id))
        newMain_ = plan.output;
  // Everything shown on one display: that display is the main one.
  for (const auto& [id, master] : configuration.mirrors)
    if (master != 0 && plans_.count(master) && id == mainId)
      newMain_ = master;
}

// X has no place left of or above the screen's corner, so the whole arrangement moves right and
// down as far as needed.
void Arrangement::MoveIntoScreen() {
  int left = 0, top = 0;
  for (const auto& [id, plan] : plans_)
    if (plan.mode != None) {
      left = std::min(left, plan.x);
      top = std::min(top, plan.y);
    }
  for (auto& [id, plan] : plans_)
    if (plan.mode != None && (left < 0 || top < 0)) {
      plan.x -= left;
      plan.y -= top;
      plan.changed = true;
    }
}

bool Arrangement::SizeScreen() {
  for (const auto& [id, plan] : plans_)
    if (plan.mode != None) {
      width_ = std::max(width_, plan.x + plan.Width(res_));
      height_ = std::max(height_, plan.y + plan.Height(res_));
    }
  int minW = 0, minH = 0, maxW = 0, maxH = 0;
  XRRGetScreenSizeRange(d_, root_, &minW, &minH, &maxW, &maxH);
  return width_ >= minW && height_ >= minH && width_ <= maxW && height_ <= maxH;
}

int Arrangement::Commit(RROutput primaryOutput) {
  // Applied as one change: nobody sees the arrangement half made.
  int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler(RecordError);
  g_firstError = 0;
  XGrabServer(d_);
  int status = DarkenPastEdge();
  ResizeScreen();
  if (int st = SetCrtcs(); st != RRSetConfigSuccess && status == RRSetConfigSuccess)
    status = st;
  if (newMain_ != None && newMain_ != primaryOutput)
    XRRSetOutputPrimary(d_, root_, newMain_);
  XSync(d_, False);
  XUngrabServer(d_);
  XSync(d_, False);
  XSetErrorHandler(previous);
  return g_firstError ? g_firstError : status;
}

// CRTCs reaching past the new screen go dark before it shrinks; they come back in SetCrtcs.
int Arrangement::DarkenPastEdge() {
  int status = RRSetConfigSuccess;
  for (auto& [id, plan] : plans_) {
    if (!plan.crtc || plan.mode == None)
      continue;
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d_, res_, plan.crtc);
    if (!crtc)
      continue;
    const bool pastEdge =
        crtc->mode != None && (crtc->x + static_cast<int>(crtc->width) > width_ ||
                               crtc->y + static_cast<int>(crtc->height) > height_);
    XRRFreeCrtcInfo(crtc);
    if (pastEdge) {
      if (int st = XRRSetCrtcConfig(d_, res_, plan.crtc, CurrentTime, 0, 0, None, RR_Rotate_0,
                                    nullptr, 0);
          st != RRSetConfigSuccess && status == RRSetConfigSuccess)
        status = st;
      plan.changed = true;
    }
  }
  return status;
}

void Arrangement::ResizeScreen() {
  const int screen = DefaultScreen(d_);
  // The server's own size: Xlib's copy is not updated without RandR's change events.
  Window rootReturn = None;
  int gx = 0, gy = 0;
  unsigned gw = 0, gh = 0, border = 0, depth = 0;
  XGetGeometry(d_, root_, &rootReturn, &gx, &gy, &gw, &gh, &border, &depth);
  if (width_ == static_cast<int>(gw) && height_ == static_cast<int>(gh))
    return;
  // The screen keeps its pixel density.
  const double mmPerPixel = DisplayWidth(d_, screen) > 0 && DisplayWidthMM(d_, screen) > 0
                                ? double(DisplayWidthMM(d_, screen)) / DisplayWidth(d_, screen)
                                : 25.4 / 96;
  XRRSetScreenSize(d_, root_, width_, height_, std::max(1, int(width_ * mmPerPixel)),
                   std::max(1, int(height_ * mmPerPixel)));
}

int Arrangement::SetCrtcs() {
  int status = RRSetConfigSuccess;
  for (auto& [id, plan] : plans_)
    if (plan.changed && plan.crtc && plan.mode != None)
      if (int st = XRRSetCrtcConfig(d_, res_, plan.crtc, CurrentTime, plan.x, plan.y, plan.mode,
                                    plan.rotation, &plan.output, 1);
          st != RRSetConfigSuccess && status == RRSetConfigSuccess)
        status = st;
  return status;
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
  Arrangement arrangement(d, root, res);
  arrangement.Load(online);
  if (!arrangement.Prepare(configuration, online))
    return {true, BadMatch}; // not a configuration this server can show
  return {true, arrangement.Commit(primaryOutput)};
}

} // namespace Quorvane::Kiosk
