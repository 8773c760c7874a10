/*
 * Turns size changes into monitor layout messages, with the DPI commands that follow them. A size
 * request goes through the evenness and sameness checks into a single pending slot with one timer;
 * when that fires, the descriptors are built, compared by signature with the last layout sent and
 * handed to the link. The per-monitor path skips slot and timer and sends at once from the
 * windows' own drawables. Both paths write the shared last-sent signature, so a layout announced
 * by the second is not repeated by the first.
 */
#include "app/windows/MonitorLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Quorvane::Windows {

namespace {

// "2.0", "1.5", "1.25": a scale as people read it.
std::string ScaleText(double scale) {
  // NaN and infinity have no useful text, so they read as "0.0".
  if (!std::isfinite(scale))
    return "0.0";
  char buffer[32];
  // Whole scales keep one decimal, 2 giving "2.0", while 1.25 goes through %g as "1.25". The 1e9
  // limit keeps the fixed form short enough for the buffer.
  if (scale == std::floor(scale) && std::fabs(scale) < 1e9)
    std::snprintf(buffer, sizeof buffer, "%.1f", scale);
  else
    std::snprintf(buffer, sizeof buffer, "%g", scale);
  return buffer;
}

// A NaN side fails its comparison, so it counts as not positive.
bool Positive(const PixelSize& s) {
  return s.width > 0 && s.height > 0;
}

} // namespace

std::shared_ptr<MonitorLayout> MonitorLayout::Create(Environment env, LayoutState state) {
  // The constructor is private, which rules out make_shared. The object must be owned by a
  // shared_ptr, or weak_from_this() would give the timers an empty pointer and they would do
  // nothing.
  return std::shared_ptr<MonitorLayout>(new MonitorLayout(std::move(env), state));
}

MonitorLayout::MonitorLayout(Environment env, LayoutState state)
    : env_(std::move(env)), state_(state) {}

void MonitorLayout::Log(const std::string& line) const {
  env_.log(line);
}

std::vector<Platform::Screen> MonitorLayout::OrderedScreens() const {
  return OrderScreens(env_.screens->All());
}

// Deferring arms no timer: the flag stays set until DrawableSizeChanged accepts a drawable, clears
// it and schedules the layout.
void MonitorLayout::Announce(bool deferLayout) {
  state_.pendingInitialLayout = deferLayout;
  if (!deferLayout)
    ResendLayout("initial");
  else
    Log("[StreamManager] layout waits for the full-screen drawable");
}

// Frame sizes are multiplied by the scale: 1512x982 at scale 2 gives 3024x1964. A scale of zero or
// less counts as 1, and with no current screen the answer is 1920x1080.
PixelSize MonitorLayout::NativePixelSize() const {
  const auto screen = env_.screens->Current();
  if (!screen)
    return {1920, 1080};
  const double scale = screen->scale > 0 ? screen->scale : 1;
  return {static_cast<double>(RoundHalfAway(scale * screen->frame.width)),
          static_cast<double>(RoundHalfAway(scale * screen->frame.height))};
}

// Tries the main view, then the stream window's screen, then the current screen, and stops at the
// first usable size. The requests are forced, which passes only the early size check; the
// signature check in SendClientMonitors can still drop them.
void MonitorLayout::ResendLayout(const std::string& reason) {
  if (auto size = env_.surfaces->MainViewSize(); size && Positive(*size))
    if (ScheduleMonitorLayout(reason, true, size->width, size->height))
      return;
  if (auto size = env_.surfaces->StreamScreenPixelSize(); size && Positive(*size))
    if (ScheduleMonitorLayout(reason, true, size->width, size->height))
      return;
  const PixelSize native = NativePixelSize();
  ArmSend(RoundUpEven(RoundHalfAway(native.width)), RoundUpEven(RoundHalfAway(native.height)),
          reason + " screen fallback");
}

bool MonitorLayout::AnyStreamWindowMiniaturised() {
  if (env_.surfaces->MainWindowMiniaturised())
    return true;
  for (const auto& head : env_.surfaces->Heads())
    if (head.miniaturised)
      return true;
  return false;
}

void MonitorLayout::DrawableSizeChanged(double width, double height) {
  if (!env_.link->Connected())
    return;
  // Only the latest size is parked, and clearing the flag does not by itself schedule it.
  if (suppressDrawableResize) {
    pendingDrawableSize = {width, height};
    return;
  }
  if (AnyStreamWindowMiniaturised())
    return;
  // The first drawable skips the 150 ms settle and is forced, because the remembered resolution
  // may already equal it. This comes after the miniaturised check, so a miniaturised window does
  // not use up the flag.
  if (state_.pendingInitialLayout) {
    state_.pendingInitialLayout = false;
    ScheduleMonitorLayout("initial (drawable settled)", true, width, height);
    return;
  }
  std::weak_ptr<MonitorLayout> weak = weak_from_this();
  // Each change replaces the settle timer, so only the last size of a series goes on. With the
  // debounce after it, a resize is sent 550 ms after the last change.
  settleTimer_ = env_.main->PostAfter(kDrawableSettle, [weak, width, height] {
    if (auto self = weak.lock())
      self->ScheduleResizeLayout(width, height);
  });
}

void MonitorLayout::ScheduleResizeLayout(double width, double height) {
  ScheduleMonitorLayout("drawable resize", false, width, height);
}

bool MonitorLayout::ScheduleMonitorLayout(const std::string& reason, bool force, double width,
                                          double height) {
  // Written as a negated test so that NaN is refused as well as zero and negative sizes.
  if (!(width > 0 && height > 0))
    return false;
  // 65534 is the largest even 16-bit value; a clamp at 65535 would leave rounding up to even no
  // room. A width of 1e12 therefore becomes 65534.
  const auto w = static_cast<uint16_t>(std::clamp<int64_t>(RoundHalfAway(width), 2, 65534));
  const auto h = static_cast<uint16_t>(std::clamp<int64_t>(RoundHalfAway(height), 2, 65534));
  DebounceMonitorLayout(w, h, reason, force);
  return true;
}

void MonitorLayout::DebounceMonitorLayout(uint16_t width, uint16_t height,
                                          const std::string& reason, bool force) {
  const uint16_t w = RoundUpEven(width), h = RoundUpEven(height);
  // The remembered resolution holds sizes already raised to the minimum, so the new size is raised
  // before comparing: 1024x768 matches a remembered 1280x768. With all screens in use the sizes
  // come from the screens, and this comparison would say nothing.
  if (!force && !state_.useAllScreens) {
    const std::pair<uint16_t, uint16_t> would{std::max(w, kMinMonitorWidth),
                                              std::max(h, kMinMonitorHeight)};
    if (state_.requestedResolution == would)
      return;
  }
  ArmSend(w, h, reason);
}

// There is one slot: a new request replaces the size and reason of the waiting one and starts the
// 400 ms again.
void MonitorLayout::ArmSend(uint16_t width, uint16_t height, const std::string& reason) {
  pending_ = PendingSend{width, height, reason};
  std::weak_ptr<MonitorLayout> weak = weak_from_this();
  sendTimer_ = env_.main->PostAfter(kLayoutDebounce, [weak] {
    if (auto self = weak.lock())
      self->RunPendingMonitorSend();
  });
}

void MonitorLayout::CancelPendingSend() {
  sendTimer_.Cancel();
  pending_.reset();
}

void MonitorLayout::RunPendingMonitorSend() {
  // No timer runs after this return, so a reconnect alone does not send the kept request.
  // AnnounceRefresh can arm it again.
  if (!pending_ || !env_.link->Connected())
    return; // stays recorded until the next request replaces it
  // The slot is emptied before sending, so a request armed during the send would not be wiped.
  const PendingSend send = std::move(*pending_);
  pending_.reset();
  SendClientMonitors(send.width, send.height, send.reason);
}

std::vector<QuorvaneMonitorDesc> MonitorLayout::BuildMonitorDescriptors(uint16_t width,
                                                                        uint16_t height) {
  // The width and height matter only here; with all screens in use each descriptor takes its size
  // from its screen.
  if (!state_.useAllScreens)
    return {SingleWindowDescriptor(width, height, state_.displayRefreshOverride,
                                   env_.screens->Current())};
  auto list = DescribeScreens(OrderedScreens(), state_.displayRefreshOverride);
  NormaliseDescriptors(list);
  for (const auto& d : list) {
    // try_emplace leaves an existing entry's other facts alone, so only the requested size is
    // overwritten.
    auto [it, added] = geometry_.try_emplace(d.monitorId, MonitorGeometry{d.monitorId});
    it->second.reqW = d.width;
    it->second.reqH = d.height;
  }
  return list;
}

void MonitorLayout::SendClientMonitors(uint16_t width, uint16_t height, const std::string& reason) {
  const auto list = BuildMonitorDescriptors(width, height);
  if (list.empty())
    return;
  const std::string sig = LayoutSignature(list);
  // An unchanged layout returns here, so SendDpi below runs only after a layout has been handed to
  // the link.
  if (sig == state_.lastSentMonitorSig) {
    Log("[StreamManager] CLIENT_MONITORS unchanged, not re-sending (" + reason + ")");
    return;
  }
  state_.lastSentMonitorSig = sig;
  state_.requestedResolution = {list[0].width, list[0].height};
  env_.link->SendMonitorLayout(list);
  Log("[StreamManager] Sent CLIENT_MONITORS [" + std::to_string(list.size()) + "]: " + sig + " (" +
      reason + ")");
  SendDpi();
}

// Unlike the screen-based layout, this takes sizes from the windows' drawables and has no
// debounce. One miniaturised window holds back the whole layout.
void MonitorLayout::ResendPerMonitorLayout() {
  if (!state_.useAllScreens || !env_.link->Connected())
    return;
  const auto heads = env_.surfaces->Heads();
  if (heads.empty() || AnyStreamWindowMiniaturised())
    return;
  const auto ordered = OrderedScreens();
  // Place each window's screen as the whole layout does, so the machine's desktop and the input
  // mapping agree with the layout announced from the screens.
  std::vector<Platform::Screen> screens;
  std::vector<const HeadFacts*> used;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i].hasView)
      continue;
    // A window with no known screen borrows the ordered screen at its own index, or the last one
    // when there are more windows than screens. The screens and used lists grow together, so one
    // index serves both.
    std::optional<Platform::Screen> screen = heads[i].screen;
    if (!screen && !ordered.empty())
      screen = ordered[std::min(i, ordered.size() - 1)];
    screens.push_back(screen.value_or(Platform::Screen{}));
    used.push_back(&heads[i]);
  }
  if (used.empty())
    return;
  // Two windows on one screen are not in place yet: an X window manager places a new window on
  // its screen after the window has its size, and until then it counts as on the first screen.
  // Announced now, the machine would get its monitors on top of one another.
  for (size_t i = 0; i < screens.size(); ++i)
    for (size_t j = i + 1; j < screens.size(); ++j)
      if (screens[i].frame == screens[j].frame)
        return;
  // The first ordered screen anchors the placement; it is placed but not described.
  std::vector<Platform::Screen> placed = screens;
  if (!ordered.empty())
    placed.insert(placed.begin(), ordered[0]);
  const auto origins = PlaceInPixels(placed);
  // The anchor put in front shifts the origins by one: window 0 then reads origins[1].
  const size_t offset = ordered.empty() ? 0 : 1;
  std::vector<QuorvaneMonitorDesc> list;
  for (size_t i = 0; i < used.size(); ++i) {
    QuorvaneMonitorDesc d;
    d.monitorId = used[i]->monitorId;
    // The upper limit is applied before rounding to even, so the result fits 16 bits; 1919 becomes
    // 1920.
    d.width = RoundUpEven(std::min<int64_t>(RoundHalfAway(used[i]->drawable.width), 65534));
    d.height = RoundUpEven(std::min<int64_t>(RoundHalfAway(used[i]->drawable.height), 65534));
    d.left = ClampI16(RoundHalfAway(origins[i + offset].left));
    d.top = ClampI16(RoundHalfAway(origins[i + offset].top));
    // The flag is read from the screen's own frame, not from the pixel origin computed above.
    d.flags = screens[i].frame.x == 0 && screens[i].frame.y == 0 ? 1 : 0;
    d.refreshHz = AnnouncedRefresh(state_.displayRefreshOverride, screens[i].refreshHz);
    list.push_back(d);
  }
  NormaliseDescriptors(list);
  const std::string sig = LayoutSignature(list);
  // This path compares with its own signature, so emptying the shared one does not make it send
  // again; ForgetPerMonitor does.
  if (sig == lastPerMonitorSig_)
    return;
  lastPerMonitorSig_ = sig;
  env_.link->SendMonitorLayout(list);
  state_.lastSentMonitorSig = sig;
  const bool allKiosk =
      std::all_of(heads.begin(), heads.end(), [](const HeadFacts& h) { return h.kioskFullscreen; });
  // The size check makes sure no window was skipped for lack of a view, so the windows and the
  // descriptors passed on cover the same set.
  if (allKiosk && used.size() == heads.size())
    env_.surfaces->SetMultiMonitor(heads, list);
  Log("[StreamManager] Re-sent CLIENT_MONITORS [" + std::to_string(list.size()) +
      "] (drawable resize): " + sig);
}

// Without clearing the signature, new windows with the same layout as the old ones would not be
// announced by ResendPerMonitorLayout.
void MonitorLayout::ForgetPerMonitor() {
  geometry_.clear();
  lastPerMonitorSig_.clear();
}

void MonitorLayout::SetDisplayRefresh(uint16_t rate, bool followDisplay) {
  state_.targetFPS = rate;
  // Set before the layout is armed, because the descriptors read the override when the send runs.
  state_.displayRefreshOverride = followDisplay ? std::nullopt : std::optional<uint16_t>(rate);
  env_.link->SendCommand(kCommandSetFps, rate, 0,
                         followDisplay ? Stream::FrameRateCommand::kFollowsDisplay : 0);
  AnnounceRefresh(rate);
}

void MonitorLayout::AnnounceRefresh(uint16_t rate) {
  // A layout still waiting carries a newer size than the one last sent, and it reads the rate
  // when it goes out: keep it rather than announce the old size in its place.
  if (pending_) {
    // The waiting reason is kept too, so the log still says "initial" for a first layout. The 400
    // ms starts again from here.
    const PendingSend waiting = *pending_;
    ArmSend(waiting.width, waiting.height, waiting.reason);
    return;
  }
  ArmSend(RoundUpEven(state_.requestedResolution->first),
          RoundUpEven(state_.requestedResolution->second),
          "refresh " + std::to_string(rate) + "Hz");
}

void MonitorLayout::SetRetinaEnabled(bool on) {
  state_.retinaEnabled = on;
  // While disconnected only the option is stored; it takes effect the next time SendDpi runs.
  if (env_.link->Connected())
    SendDpi();
}

void MonitorLayout::SendDpi() {
  if (!state_.retinaEnabled)
    return SendDpiAllHeads(100, "retina off");
  const auto heads = env_.surfaces->Heads();
  if (heads.empty())
    return SendDpiAllHeads(200, "no per-monitor windows yet");
  for (const auto& head : heads) {
    const double scale = head.screen ? head.screen->scale : head.windowScale;
    // The limit is strict: a scale of 1.5 gives 100 and 1.75 gives 200.
    const uint16_t value = scale > 1.5 ? 200 : 100;
    // A head's own remembered value wins over the all-heads one. After 200 for all heads, a head
    // at scale 2 sends nothing and one at scale 1 sends 100.
    std::optional<uint16_t> known = state_.dpiAllHeads;
    if (auto it = state_.dpiByMon.find(head.monitorId); it != state_.dpiByMon.end())
      known = it->second;
    if (known == value)
      continue;
    // The monitor id goes out plus one because 0 in this place addresses all heads, as
    // SendDpiAllHeads uses it.
    env_.link->SendCommand(kCommandSetDpi, value, static_cast<uint16_t>(head.monitorId + 1), 0);
    state_.dpiByMon[head.monitorId] = value;
    Log("[StreamManager] Sent SET_DPI: " + std::to_string(value) + "% mon" +
        std::to_string(head.monitorId) + " (backingScale " + ScaleText(scale) + ")");
  }
}

void MonitorLayout::SendDpiAllHeads(uint16_t value, const std::string& reason) {
  // A per-monitor value may differ from the all-heads one, so the command is skipped only when
  // none is remembered. Once sent it covers every head, and the per-monitor values are dropped.
  if (state_.dpiAllHeads == value && state_.dpiByMon.empty())
    return;
  env_.link->SendCommand(kCommandSetDpi, value, 0, 0);
  state_.dpiAllHeads = value;
  state_.dpiByMon.clear();
  Log("[StreamManager] Sent SET_DPI: " + std::to_string(value) + "% (all heads \u2014 " + reason +
      ")");
}

} // namespace Quorvane::Windows
