/*
 * Decides which windows show a stream session: the one tagged main window, or with `useAllScreens`
 * a full-screen window ("head") for each screen, up to a limit. Session hooks, kiosk events,
 * window closes and screen changes come in here; they change the windows through `env_` and have
 * `layout_` tell the machine the new layout. The records of the heads share the monitor id as
 * their key and are cleared together in the teardown, which a setup runs before it builds
 * anything. Delayed and posted work holds a weak reference and looks again at the session or the
 * windows when it runs, as both may have changed by then.
 */
#include "app/windows/StreamWindows.h"

#include "app/stream/session/ScreenFacts.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Quorvane::Windows {

using namespace std::chrono_literals;

namespace {

// The picture's size is read when this wait ends, not when full screen is left, so a resize in
// between is already counted.
constexpr auto kKioskExitSettle = 450ms;

// Counts the non-empty pieces between bars: "a|b" gives 2, "a||b" also 2, and an empty signature
// 0.
size_t CountParts(const std::string& signature) {
  size_t count = 0, start = 0;
  while (start <= signature.size()) {
    // With no bar left, `find` gives npos and `min` turns it into the end of the string, so the
    // last piece is counted and `start` ends past the size. Left as npos, adding 1 would wrap to 0
    // and the loop would never finish.
    const size_t bar = std::min(signature.find('|', start), signature.size());
    if (bar > start)
      ++count;
    start = bar + 1;
  }
  return count;
}

// For log lines: a double given straight to `to_string` would show six decimals.
std::string Whole(double v) {
  return std::to_string(RoundHalfAway(v));
}

} // namespace

// The callbacks are hooked up here and not in the constructor, because a weak reference can be
// taken only once a shared_ptr owns the object. Being weak, they do not keep it alive through the
// kiosk or the window list.
std::shared_ptr<StreamWindows> StreamWindows::Create(Environment env, LayoutState state) {
  auto self = std::shared_ptr<StreamWindows>(new StreamWindows(std::move(env), state));
  std::weak_ptr<StreamWindows> weak = self;
  self->kioskToken_ = self->env_.kiosk->Subscribe([weak](KioskEvent event, WindowRef window) {
    if (auto s = weak.lock())
      s->OnKioskEvent(event, window);
  });
  self->env_.windows->onUserClose = [weak](WindowRef window) {
    auto s = weak.lock();
    // True lets the window close, which is also the answer once this object is gone.
    return !s || s->UserClosed(window);
  };
  self->env_.windows->onNativeFullscreenExit = [weak](WindowRef) {
    if (auto s = weak.lock()) {
      s->layout_->ResendLayout("exit fullscreen");
      s->env_.host->RequestKeyframeAll();
    }
  };
  return self;
}

StreamWindows::StreamWindows(Environment env, LayoutState state)
    : env_(std::move(env)), state_(state) {
  layout_ = MonitorLayout::Create({env_.main, env_.screens, env_.link, this, env_.log}, state);
  // The baseline for `ScreenParametersChanged`: without it the first notice would look like a
  // change even with the same screens attached.
  lastScreenSignature_ = Stream::ScreenSignature(*env_.screens);
}

void StreamWindows::Log(const std::string& line) const {
  env_.log(line);
}

// Runs `work` after the delay, or not at all if this object has been destroyed by then. The work
// gets the live object as its argument, so callers need not capture `this`.
template <class F>
Platform::TimerHandle StreamWindows::After(std::chrono::milliseconds delay, F work) {
  std::weak_ptr<StreamWindows> weak = weak_from_this();
  return env_.main->PostAfter(delay, [weak, work]() mutable {
    if (auto self = weak.lock())
      work(*self);
  });
}

// Finished timers are dropped on each add, so the list does not grow with every full-screen exit
// or setup.
void StreamWindows::Keep(Platform::TimerHandle timer) {
  std::erase_if(timers_, [](const Platform::TimerHandle& t) { return !t.Active(); });
  timers_.push_back(std::move(timer));
}

// ---- Main stream window ----

void StreamWindows::StreamViewAppeared() {
  // The key window is preferred, then the first one open; with none open there is nothing to do.
  auto window = env_.windows->KeyWindow();
  if (!window) {
    const auto all = env_.windows->Windows();
    if (all.empty())
      return;
    window = all.front();
  }
  if (env_.windows->NativeFullscreen(*window))
    env_.windows->LeaveNativeFullscreen(*window);
}

// Acts on the tagged stream window alone. It does not fall back to another window, which could put
// the product window in full screen.
void StreamWindows::FullScreenStreamWindow() {
  const auto window = StreamWindow();
  if (!window) {
    Log("[StreamManager] no tagged stream window to full-screen \u2014 leaving windows alone");
    return;
  }
  if (!InAnyFullscreen(*window))
    env_.kiosk->Enter(*window);
}

// True when entering full screen would really change something: there is a tagged window, a screen
// to put it on (its own or the main one), and it is in no kind of full screen yet.
bool StreamWindows::StreamWindowWantsFullScreen() {
  const auto window = StreamWindow();
  if (!window)
    return false;
  const bool hasScreen = env_.windows->ScreenOf(*window) || env_.screens->Main();
  return hasScreen && !InAnyFullscreen(*window);
}

bool StreamWindows::StreamWindowShownWindowed() {
  const auto window = StreamWindow();
  if (!window)
    return false;
  // A miniaturised window counts as shown: it is still the person's windowed stream.
  const bool shown = env_.windows->Visible(*window) || env_.windows->Miniaturised(*window);
  return shown && !InAnyFullscreen(*window);
}

// Hides the windows that are not heads, raises the heads, gives the first one the keyboard, and
// asks for full screen last, when they are all up. Without heads it does nothing, so the main
// window is not hidden with nothing to replace it.
void StreamWindows::BringStreamWindowsToFront() {
  if (perMonitorWindows_.empty())
    return;
  std::vector<WindowRef> heads;
  for (const auto& [id, window] : perMonitorWindows_)
    heads.push_back(window);
  for (WindowRef w : env_.windows->Windows())
    if (std::find(heads.begin(), heads.end(), w) == heads.end())
      env_.windows->OrderOut(w);
  for (WindowRef w : heads)
    env_.windows->OrderFront(w);
  env_.windows->MakeKey(heads.front());
  for (const auto& [id, window] : perMonitorWindows_)
    EnterKioskOnItsScreen(id, window);
}

// A head with no recorded screen goes full screen wherever it is; the others wait to be placed on
// their own screen first.
void StreamWindows::EnterKioskOnItsScreen(uint8_t monitorId, WindowRef window) {
  const auto target = headScreens_.find(monitorId);
  if (target == headScreens_.end()) {
    env_.kiosk->Enter(window);
    return;
  }
  if (env_.kiosk->IsFullscreen(window))
    return;
  // Full screen goes to the screen the window is on: asked before the window manager has put a
  // new window on its screen, the second screen's window would cover the first screen.
  std::weak_ptr<StreamWindows> weak = weak_from_this();
  // The heads can be torn down or rebuilt before the placement is reported. The same monitor id
  // may then belong to a new window, so the window is compared as well as the id. The screen is
  // captured by value and outlasts the clearing of `headScreens_`.
  env_.windows->WhenPlaced(window, target->second.screen.frame,
                           [weak, monitorId, window, spec = target->second] {
                             auto self = weak.lock();
                             if (!self)
                               return;
                             const auto it = self->perMonitorWindows_.find(monitorId);
                             if (it != self->perMonitorWindows_.end() && it->second == window)
                               self->env_.kiosk->EnterOn(window, spec.screen);
                           });
}

// ---- Session hooks ----

void StreamWindows::PresentSession(bool keepWindowed) {
  // Said once the way is chosen: what shows the session, and so where its menus are.
  if (keepWindowed) {
    Log("[StreamWindow] session presented: windowed as left");
    return;
  }
  std::weak_ptr<StreamWindows> weak = weak_from_this();
  // The option and the screens are read when the posted task runs, not when the session is
  // presented.
  env_.main->Post([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->state_.useAllScreens) {
      if (self->env_.screens->All().size() > 1) {
        self->SetupPerMonitorWindows();
        self->Log("[StreamWindow] session presented: a window for each screen");
      } else {
        // For this session only: the option stays as stored, and the next connect falls back
        // the same way and shows its window as this one does.
        self->SetUseAllScreensQuietly(false);
        // Remembered so that `NewConnect` can turn the option on again; the quiet setter has left
        // the stored value alone.
        self->fellBackToOneScreen_ = true;
        self->Log("[StreamWindow] session presented: windowed on the one screen");
      }
    } else {
      self->FullScreenStreamWindow();
      self->Log("[StreamWindow] session presented: full screen");
    }
  });
}

// Undoes a one-screen fallback before the next session. The flag is used up either way, and the
// option is set without `UseAllScreensDidChange`, so no windows are built here: `PresentSession`
// does that, or falls back again.
void StreamWindows::NewConnect() {
  if (!std::exchange(fellBackToOneScreen_, false) || state_.useAllScreens)
    return;
  isAdjustingUseAllScreens_ = true;
  state_.useAllScreens = true;
  isAdjustingUseAllScreens_ = false;
  Log("[StreamWindow] new connect \u2014 useAllScreens back as stored after the one-screen "
      "fallback");
}

void StreamWindows::AnnounceSession(bool deferLayout) {
  // The layout is put off only when one window is about to go full screen, as `KioskDidEnter` then
  // schedules one with the full-screen size. With a window for each screen, or a window that stays
  // as it is, it is not deferred.
  layout_->Announce(deferLayout && !state_.useAllScreens && StreamWindowWantsFullScreen());
}

// ---- Kiosk transitions ----

bool StreamWindows::IsHead(WindowRef window) const {
  return std::any_of(perMonitorWindows_.begin(), perMonitorWindows_.end(),
                     [window](const auto& entry) { return entry.second == window; });
}

void StreamWindows::OnKioskEvent(KioskEvent event, WindowRef window) {
  switch (event) {
  case KioskEvent::willEnter:
  case KioskEvent::willExit:
    // Sizes seen during the transition are passing ones. Both the did-enter and the did-exit
    // handler lift this again.
    layout_->suppressDrawableResize = true;
    break;
  case KioskEvent::didEnter:
    KioskDidEnter(window);
    break;
  case KioskEvent::didExit:
    KioskDidExit(window);
    break;
  }
}

void StreamWindows::KioskDidEnter(WindowRef window) {
  // The flag and the parked size are reset before the window is checked, so an event without a
  // window cannot leave either behind for the next transition.
  layout_->suppressDrawableResize = false;
  PixelSize parked = layout_->pendingDrawableSize;
  layout_->pendingDrawableSize = {};
  if (!window)
    return;
  if (Connected() && !state_.useAllScreens) {
    const double s = env_.windows->ScaleOf(window);
    const auto content = env_.windows->ContentFrame(window);
    const PixelSize view = env_.host->MainViewSize().value_or(PixelSize{});
    // With no size parked, the view's own size is used if it already fills the window, give or
    // take a pixel for rounding. At scale 2 a content of 1280 x 720 should be 2560 x 1440: a view
    // of 2560 x 1439 is taken, while one of 2560 x 1380 has not caught up yet and schedules
    // nothing.
    const bool zero = parked.width == 0 && parked.height == 0;
    if (zero && std::fabs(view.width - RoundHalfAway(s * content.width)) <= 1 &&
        std::fabs(view.height - RoundHalfAway(s * content.height)) <= 1)
      parked = view;
    if (parked.width != 0 || parked.height != 0) {
      state_.pendingInitialLayout = false;
      layout_->ScheduleMonitorLayout("kiosk entered", true, parked.width, parked.height);
    }
  }
  if (state_.useAllScreens && IsHead(window)) {
    const auto list = Heads();
    const auto descriptors = layout_->BuildMonitorDescriptors(state_.requestedResolution->first,
                                                              state_.requestedResolution->second);
    // Sent again as each head enters full screen, since its screen and drawable may differ from
    // those at setup. Heads and descriptors must pair up one to one, so lists of different lengths
    // are not sent.
    if (!list.empty() && list.size() == descriptors.size())
      env_.host->SetMultiMonitor(list, descriptors);
    // The screen the pointer over this window is mapped from, as the window system reports it.
    for (const auto& head : list)
      if (const auto it = perMonitorWindows_.find(head.monitorId);
          it != perMonitorWindows_.end() && it->second == window)
        Log("[StreamWindow] mon " + std::to_string(head.monitorId) + " full screen on " +
            (head.screen ? Whole(head.screen->frame.width) + "\u00d7" +
                               Whole(head.screen->frame.height) + " @ (" +
                               Whole(head.screen->frame.x) + "," + Whole(head.screen->frame.y) + ")"
                         : std::string("no known screen")));
  }
}

void StreamWindows::KioskDidExit(WindowRef window) {
  layout_->suppressDrawableResize = false;
  layout_->pendingDrawableSize = {};
  if (!window)
    return;
  // A head leaves full screen as the session ends because the program restores the product
  // window, not because the person chose one window: the stored option stays for the next one.
  if (state_.useAllScreens && Connected()) {
    // Leaving full screen on one of several heads during a session means going back to one window.
    // `UseAllScreensDidChange` stores that choice, closes the heads, brings back the main window
    // and sends the layout, so the timer below is not needed.
    if (perMonitorWindows_.size() > 1 && IsHead(window)) {
      state_.useAllScreens = false;
      UseAllScreensDidChange();
      return;
    }
    // A lone head stays open when it leaves full screen. The mapping across monitors is dropped
    // and input is tied to this one view.
    if (perMonitorWindows_.size() == 1) {
      const auto [id, head] = *perMonitorWindows_.begin();
      if (env_.windows->HeadDrawable(head)) {
        if (env_.host->HasInputHandler()) {
          env_.host->ClearMultiMonitor();
          env_.host->InputToHeadView(id, head);
        }
        Log("[StreamManager] kiosk-exit (single per-monitor window): input \u2192 single-view "
            "mapping");
      }
    }
  }
  Keep(After(kKioskExitSettle, [window](StreamWindows& self) {
    // Within the wait the window may have closed or the session ended, so the handle is looked up
    // among the open windows before it is used.
    const auto open = self.env_.windows->Windows();
    if (std::find(open.begin(), open.end(), window) == open.end() || !self.Connected())
      return;
    // The picture's own area: the window's content also holds the menu bar above the view,
    // and the machine's desktop must match what is drawn, not the window around it.
    const auto picture = self.PictureSize(window);
    if (!picture)
      return;
    const int64_t w = RoundHalfAway(picture->width), h = RoundHalfAway(picture->height);
    if (w <= 0 || h <= 0)
      return;
    self.Log("[StreamManager] kioskDidExit (settled) drawable " + std::to_string(w) + "x" +
             std::to_string(h));
    self.layout_->ScheduleMonitorLayout("kiosk exit", true, static_cast<double>(w),
                                        static_cast<double>(h));
  }));
}

// The picture is the main view's for the tagged window and the head's drawable for a head; any
// other window has none. With no tagged window the comparison is simply false.
std::optional<PixelSize> StreamWindows::PictureSize(WindowRef window) {
  if (StreamWindow() == window)
    return env_.host->MainViewSize();
  if (const auto drawable = env_.windows->HeadDrawable(window))
    return PixelSize{drawable->first, drawable->second};
  return std::nullopt;
}

// ---- Per-monitor windows ----

std::vector<Platform::Screen> StreamWindows::OrderedScreens() const {
  return OrderScreens(env_.screens->All());
}

// Changes the option for the running session only: under the guard `UseAllScreensDidChange`
// returns at once, so nothing is stored, no window is built or closed and no layout is sent. A
// caller that needs any of these does it itself.
void StreamWindows::SetUseAllScreensQuietly(bool on) {
  isAdjustingUseAllScreens_ = true;
  state_.useAllScreens = on;
  UseAllScreensDidChange();
  isAdjustingUseAllScreens_ = false;
}

void StreamWindows::SetupPerMonitorWindows() {
  // One snapshot serves both the ordering and the index lookup below, so the two cannot disagree
  // if a screen comes or goes meanwhile.
  const auto all = env_.screens->All();
  if (all.size() <= 1) {
    Log("[StreamManager] setupPerMonitorWindows skipped: only one screen attached");
    if (state_.useAllScreens)
      SetUseAllScreensQuietly(false);
    return;
  }
  // The new windows take the session from the old ones: the main window is not brought back in
  // between (shown, it would flash over a screen until they are up).
  TeardownPerMonitorWindows(false);
  const auto ordered = OrderScreens(all);
  // The monitor id is the place in our own order, and screens past `kMaxMonitors` get no window.
  for (size_t i = 0; i < std::min(ordered.size(), kMaxMonitors); ++i) {
    const auto id = static_cast<uint8_t>(i);
    const auto& screen = ordered[i];
    // The platform may list the screens in another order: if it lists B, A and ours is A, B, then
    // A is monitor 0 with platform index 1.
    const auto platformIndex = std::find(all.begin(), all.end(), screen) - all.begin();
    HeadWindowSpec spec{id, "Quorvane \u2014 Monitor " + std::to_string(i + 1), screen,
                        static_cast<int>(platformIndex)};
    const WindowRef window = env_.windows->CreateHeadWindow(spec);
    const bool renderer = env_.host->MakeHeadRenderer(id, window);
    if (!renderer)
      Log("[StreamManager] FAILED to create StreamMetalRenderer for monitor " + std::to_string(i));
    // Recorded even when the renderer could not be made, so that the teardown still closes the
    // window.
    perMonitorWindows_[id] = window;
    headScreens_[id] = spec;
    placeholders_.insert(id);
    Log("[StreamManager] Created per-monitor window " + std::to_string(i) + " on screen " +
        std::to_string(i) + ": " + Whole(screen.frame.width) + "\u00d7" +
        Whole(screen.frame.height) + " @ (" + Whole(screen.frame.x) + "," + Whole(screen.frame.y) +
        ") renderer=" + (renderer ? "true" : "false"));
  }
  const auto list = Heads();
  const auto descriptors = layout_->BuildMonitorDescriptors(state_.requestedResolution->first,
                                                            state_.requestedResolution->second);
  if (env_.host->HasInputHandler())
    env_.host->SetMultiMonitor(list, descriptors);
  layout_->SendDpi();
  // Sent twice more, 1.5 and 3.5 seconds after setup. A teardown does not cancel these timers;
  // they check only that a session is still connected.
  for (auto delay : {1500ms, 3500ms})
    Keep(After(delay, [](StreamWindows& self) {
      if (self.Connected())
        self.layout_->SendDpi();
    }));
  // Shown now, with their placeholders, not on the session's first picture: a hidden window
  // never draws, so that picture would never come when these windows took the stream before the
  // main view drew one.
  if (Connected() || env_.host->VideoVisible())
    BringStreamWindowsToFront();
}

bool StreamWindows::UserClosed(WindowRef window) {
  // False keeps the window open. A person closing a head asks the whole application to quit, while
  // closes made by the teardown pass through under the flag.
  if (!IsHead(window) || programmaticallyClosingKiosk_)
    return true;
  env_.host->TerminateApplication();
  return false;
}

// During a session this brings the main stream window back if it is hidden. Without one it goes
// the other way: the stream window leaves full screen, is hidden, and the product window returns.
void StreamWindows::RestoreMainPresentation() {
  const auto window = StreamWindow();
  if (Connected()) {
    if (window && !env_.windows->Visible(*window)) {
      env_.windows->MakeKey(*window);
      env_.windows->OrderFront(*window);
    }
    return;
  }
  if (window) {
    if (env_.kiosk->IsFullscreen(*window))
      env_.kiosk->Exit(*window);
    env_.windows->OrderOut(*window);
  }
  env_.host->RestoreProductUi();
  Log("[Shell] product UI restored \u2014 stream window hidden, product window shown");
}

// `restoreInput` decides only whether the main presentation comes back; the heads are closed
// either way. It is false when new heads follow at once.
void StreamWindows::TeardownPerMonitorWindows(bool restoreInput) {
  if (restoreInput)
    RestoreMainPresentation();
  // Must stay set until the last head is closed: otherwise `UserClosed` would take such a close
  // for the person's and quit the application.
  programmaticallyClosingKiosk_ = true;
  for (const auto& [id, window] : perMonitorWindows_) {
    if (env_.windows->NativeFullscreen(window))
      env_.windows->LeaveNativeFullscreen(window);
    env_.kiosk->Forget(window);
    env_.windows->Close(window);
    env_.host->DropHeadRenderer(id);
  }
  // From here `IsHead` is false for the closed windows, so a late full-screen exit from one of
  // them is not taken for the person leaving this mode.
  perMonitorWindows_.clear();
  headScreens_.clear();
  placeholders_.clear();
  frameSeen_.clear();
  layout_->ForgetPerMonitor();
  if (env_.host->HasInputHandler())
    env_.host->ClearMultiMonitor();
  env_.host->RestoreMainRenderer();
  programmaticallyClosingKiosk_ = false;
}

// Acts on a monitor's first picture alone; for later ones the insert fails and it returns at once.
// The teardown clears the set, so rebuilt heads start over.
void StreamWindows::MarkMonitorFrameSeen(uint8_t monitorId) {
  if (!frameSeen_.insert(monitorId).second)
    return;
  if (placeholders_.erase(monitorId)) {
    auto it = perMonitorWindows_.find(monitorId);
    if (it != perMonitorWindows_.end()) {
      env_.windows->RemovePlaceholder(it->second);
      // From here the pointer over this screen's window reaches the stream view.
      Log("[StreamWindow] mon " + std::to_string(monitorId) +
          " shows its first picture; its placeholder is gone");
    }
  }
}

void StreamWindows::ScreenParametersChanged() {
  const std::string now = Stream::ScreenSignature(*env_.screens);
  if (now == lastScreenSignature_)
    return;
  // The count tells a screen that came or went from one that only moved or changed size: from
  // "A|B" to "A" it goes from 2 to 1 and is logged as detached, while an equal count logs just the
  // layout change.
  const size_t before = CountParts(lastScreenSignature_), after = CountParts(now);
  if (after != before)
    Log(std::string("[DisplayHotplug] Linux display ") +
        (after > before ? "attached" : "detached") + ": count " + std::to_string(before) + " -> " +
        std::to_string(after));
  Log("[StreamManager] Screen layout changed: " + lastScreenSignature_ + " -> " + now);
  // Kept up to date with no session running too, so a later notice is compared with the screens as
  // they were last seen.
  lastScreenSignature_ = now;
  if (!Connected())
    return;
  if (state_.useAllScreens) {
    if (env_.screens->All().size() > 1) {
      TeardownPerMonitorWindows(false);
      SetupPerMonitorWindows();
    } else {
      Log("[StreamManager] Screen count dropped to one; disabling useAllScreens");
      // The quiet setter closes nothing, so the teardown is called here, and it brings the main
      // window back. The stored option stays on, and the flag lets `NewConnect` return to it.
      SetUseAllScreensQuietly(false);
      fellBackToOneScreen_ = true;
      TeardownPerMonitorWindows(true);
    }
  }
  layout_->ResendLayout("screen layout changed");
}

void StreamWindows::SetUseAllScreens(bool on) {
  fellBackToOneScreen_ = false; // the person's own choice stands
  state_.useAllScreens = on;
  UseAllScreensDidChange();
}

void StreamWindows::UseAllScreensDidChange() {
  if (isAdjustingUseAllScreens_)
    return;
  // Checked before storing, so a choice that one screen cannot honour never overwrites the stored
  // option.
  if (state_.useAllScreens && env_.screens->All().size() < 2) {
    Log("[StreamManager] useAllScreens requested with <2 screens; reverting to single-screen "
        "mode");
    SetUseAllScreensQuietly(false);
    return;
  }
  env_.host->StoreUseAllScreens(state_.useAllScreens);
  // With no session the choice is only stored; `PresentSession` builds the windows when one
  // starts.
  if (!Connected())
    return;
  if (state_.useAllScreens)
    SetupPerMonitorWindows();
  else
    TeardownPerMonitorWindows(true);
  layout_->ResendLayout("useAllScreens toggled");
}

// ---- StreamSurfaces ----

std::optional<PixelSize> StreamWindows::MainViewSize() {
  return env_.host->MainViewSize();
}

// Gives the whole screen's size in pixels, not the window's. The window is the tagged one, else
// the key window, else the first visible one, and a window without a screen uses the main screen.
// At scale 1.5 a screen of 1707 x 960 gives 2560.5 x 1440, rounded to 2561 x 1440.
std::optional<PixelSize> StreamWindows::StreamScreenPixelSize() {
  auto window = StreamWindow();
  if (!window)
    window = env_.windows->KeyWindow();
  if (!window) {
    for (WindowRef w : env_.windows->Windows())
      if (env_.windows->Visible(w)) {
        window = w;
        break;
      }
  }
  if (!window)
    return std::nullopt;
  auto screen = env_.windows->ScreenOf(*window);
  if (!screen)
    screen = env_.screens->Main();
  if (!screen || screen->frame.width <= 0 || screen->frame.height <= 0)
    return std::nullopt;
  const double s = env_.windows->ScaleOf(*window);
  return PixelSize{static_cast<double>(RoundHalfAway(s * screen->frame.width)),
                   static_cast<double>(RoundHalfAway(s * screen->frame.height))};
}

bool StreamWindows::MainWindowMiniaturised() {
  const auto window = StreamWindow();
  return window && env_.windows->Miniaturised(*window);
}

// A head without a drawable is still listed, with `hasView` false, so the list has one entry for
// each head window. `KioskDidEnter` relies on that when it compares the count with the
// descriptors.
std::vector<HeadFacts> StreamWindows::Heads() {
  std::vector<HeadFacts> out;
  for (const auto& [id, window] : perMonitorWindows_) {
    HeadFacts facts;
    facts.monitorId = id;
    const auto drawable = env_.windows->HeadDrawable(window);
    facts.hasView = drawable.has_value();
    if (drawable)
      facts.drawable = {drawable->first, drawable->second};
    facts.screen = env_.windows->ScreenOf(window);
    facts.windowScale = env_.windows->ScaleOf(window);
    facts.miniaturised = env_.windows->Miniaturised(window);
    facts.kioskFullscreen = env_.kiosk->IsFullscreen(window);
    out.push_back(facts);
  }
  return out;
}

void StreamWindows::SetMultiMonitor(const std::vector<HeadFacts>& list,
                                    const std::vector<QuorvaneMonitorDesc>& monitors) {
  env_.host->SetMultiMonitor(list, monitors);
}

} // namespace Quorvane::Windows
