#include "app/windows/StreamWindows.h"

#include "app/logging/CSLog.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Windows {

using namespace std::chrono_literals;

namespace {

constexpr auto kKioskExitSettle = 450ms;

size_t CountParts(const std::string& signature) {
  size_t count = 0, start = 0;
  while (start <= signature.size()) {
    const size_t bar = std::min(signature.find('|', start), signature.size());
    if (bar > start)
      ++count;
    start = bar + 1;
  }
  return count;
}

std::string Whole(double v) {
  return std::to_string(RoundHalfAway(v));
}

} // namespace

std::shared_ptr<StreamWindows> StreamWindows::Create(Environment env, LayoutState state) {
  auto self = std::shared_ptr<StreamWindows>(new StreamWindows(std::move(env), state));
  std::weak_ptr<StreamWindows> weak = self;
  self->kioskToken_ = self->env_.kiosk->subscribe([weak](KioskEvent event, WindowRef window) {
    if (auto s = weak.lock())
      s->kioskEvent(event, window);
  });
  self->env_.windows->onUserClose = [weak](WindowRef window) {
    auto s = weak.lock();
    return !s || s->userClosed(window);
  };
  self->env_.windows->onNativeFullscreenExit = [weak](WindowRef) {
    if (auto s = weak.lock()) {
      s->layout_->resendLayout("exit fullscreen");
      s->env_.host->requestKeyframeAll();
    }
  };
  return self;
}

StreamWindows::StreamWindows(Environment env, LayoutState state)
    : env_(std::move(env)), state_(state) {
  layout_ = MonitorLayout::Create({env_.main, env_.screens, env_.link, this, env_.log}, state);
  lastScreenSignature_ = screenSignature();
}

void StreamWindows::log(const std::string& line) const {
  if (env_.log)
    env_.log(line);
  else
    CSLog::Shared().Write(line);
}

template <class F>
Platform::TimerHandle StreamWindows::after(std::chrono::milliseconds delay, F work) {
  std::weak_ptr<StreamWindows> weak = weak_from_this();
  return env_.main->PostAfter(delay, [weak, work]() mutable {
    if (auto self = weak.lock())
      work(*self);
  });
}

void StreamWindows::keep(Platform::TimerHandle timer) {
  std::erase_if(timers_, [](const Platform::TimerHandle& t) { return !t.Active(); });
  timers_.push_back(std::move(timer));
}

// ---- Main stream window ----

void StreamWindows::streamViewAppeared() {
  auto window = env_.windows->keyWindow();
  if (!window) {
    const auto all = env_.windows->windows();
    if (all.empty())
      return;
    window = all.front();
  }
  if (env_.windows->nativeFullscreen(*window))
    env_.windows->leaveNativeFullscreen(*window);
}

void StreamWindows::fullScreenStreamWindow() {
  const auto window = streamWindow();
  if (!window) {
    log("[StreamManager] no tagged stream window to full-screen \u2014 leaving windows alone");
    return;
  }
  if (!inAnyFullscreen(*window))
    env_.kiosk->enter(*window);
}

bool StreamWindows::streamWindowWantsFullScreen() {
  const auto window = streamWindow();
  if (!window)
    return false;
  const bool hasScreen = env_.windows->screenOf(*window) || env_.screens->Main();
  return hasScreen && !inAnyFullscreen(*window);
}

bool StreamWindows::streamWindowShownWindowed() {
  const auto window = streamWindow();
  if (!window)
    return false;
  const bool shown = env_.windows->visible(*window) || env_.windows->miniaturised(*window);
  return shown && !inAnyFullscreen(*window);
}

void StreamWindows::bringStreamWindowsToFront() {
  if (perMonitorWindows_.empty())
    return;
  std::vector<WindowRef> heads;
  for (const auto& [id, window] : perMonitorWindows_)
    heads.push_back(window);
  for (WindowRef w : env_.windows->windows())
    if (std::find(heads.begin(), heads.end(), w) == heads.end())
      env_.windows->orderOut(w);
  for (WindowRef w : heads)
    env_.windows->orderFront(w);
  env_.windows->makeKey(heads.front());
  for (const auto& [id, window] : perMonitorWindows_)
    enterKioskOnItsScreen(id, window);
}

void StreamWindows::enterKioskOnItsScreen(uint8_t monitorId, WindowRef window) {
  const auto target = headScreens_.find(monitorId);
  if (target == headScreens_.end()) {
    env_.kiosk->enter(window);
    return;
  }
  if (env_.kiosk->isFullscreen(window))
    return;
  // Full screen goes to the screen the window is on: asked before the window manager has put a
  // new window on its screen, the second screen's window would cover the first screen.
  std::weak_ptr<StreamWindows> weak = weak_from_this();
  env_.windows->whenPlaced(window, target->second.screen.frame,
                           [weak, monitorId, window, spec = target->second] {
                             auto self = weak.lock();
                             if (!self)
                               return;
                             const auto it = self->perMonitorWindows_.find(monitorId);
                             if (it != self->perMonitorWindows_.end() && it->second == window)
                               self->env_.kiosk->enterOn(window, spec.screen);
                           });
}

// ---- Session hooks ----

void StreamWindows::presentSession(bool keepWindowed) {
  if (keepWindowed)
    return;
  std::weak_ptr<StreamWindows> weak = weak_from_this();
  env_.main->Post([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->state_.useAllScreens) {
      if (self->env_.screens->All().size() > 1)
        self->setupPerMonitorWindows();
      else
        self->setUseAllScreensQuietly(false);
    } else {
      self->fullScreenStreamWindow();
    }
  });
}

void StreamWindows::announceSession(bool deferLayout) {
  layout_->announce(deferLayout && !state_.useAllScreens && streamWindowWantsFullScreen());
}

// ---- Kiosk transitions ----

bool StreamWindows::isHead(WindowRef window) const {
  return std::any_of(perMonitorWindows_.begin(), perMonitorWindows_.end(),
                     [window](const auto& entry) { return entry.second == window; });
}

void StreamWindows::kioskEvent(KioskEvent event, WindowRef window) {
  switch (event) {
  case KioskEvent::willEnter:
  case KioskEvent::willExit:
    layout_->suppressDrawableResize = true;
    break;
  case KioskEvent::didEnter:
    kioskDidEnter(window);
    break;
  case KioskEvent::didExit:
    kioskDidExit(window);
    break;
  }
}

void StreamWindows::kioskDidEnter(WindowRef window) {
  layout_->suppressDrawableResize = false;
  PixelSize parked = layout_->pendingDrawableSize;
  layout_->pendingDrawableSize = {};
  if (!window)
    return;
  if (connected() && !state_.useAllScreens) {
    const double s = env_.windows->scaleOf(window);
    const auto content = env_.windows->contentFrame(window);
    const PixelSize view = env_.host->mainViewSize().value_or(PixelSize{});
    const bool zero = parked.width == 0 && parked.height == 0;
    if (zero && std::fabs(view.width - RoundHalfAway(s * content.width)) <= 1 &&
        std::fabs(view.height - RoundHalfAway(s * content.height)) <= 1)
      parked = view;
    if (parked.width != 0 || parked.height != 0) {
      state_.pendingInitialLayout = false;
      layout_->scheduleMonitorLayout("kiosk entered", true, parked.width, parked.height);
    }
  }
  if (state_.useAllScreens && isHead(window)) {
    const auto list = heads();
    const auto descriptors = layout_->buildMonitorDescriptors(state_.requestedResolution->first,
                                                              state_.requestedResolution->second);
    if (!list.empty() && list.size() == descriptors.size())
      env_.host->setMultiMonitor(list, descriptors);
  }
}

void StreamWindows::kioskDidExit(WindowRef window) {
  layout_->suppressDrawableResize = false;
  layout_->pendingDrawableSize = {};
  if (!window)
    return;
  if (state_.useAllScreens) {
    if (perMonitorWindows_.size() > 1 && isHead(window)) {
      state_.useAllScreens = false;
      useAllScreensDidChange();
      return;
    }
    if (perMonitorWindows_.size() == 1) {
      const auto [id, head] = *perMonitorWindows_.begin();
      if (env_.windows->headDrawable(head)) {
        if (env_.host->hasInputHandler()) {
          env_.host->clearMultiMonitor();
          env_.host->inputToHeadView(id, head);
        }
        log("[StreamManager] kiosk-exit (single per-monitor window): input \u2192 single-view "
            "mapping");
      }
    }
  }
  keep(after(kKioskExitSettle, [window](StreamWindows& self) {
    const auto open = self.env_.windows->windows();
    if (std::find(open.begin(), open.end(), window) == open.end() || !self.connected())
      return;
    const double s = self.env_.windows->scaleOf(window);
    const auto content = self.env_.windows->contentFrame(window);
    const int64_t w = RoundHalfAway(s * content.width), h = RoundHalfAway(s * content.height);
    if (w <= 0 || h <= 0)
      return;
    self.log("[StreamManager] kioskDidExit (settled) drawable " + std::to_string(w) + "x" +
             std::to_string(h));
    self.layout_->scheduleMonitorLayout("kiosk exit", true, static_cast<double>(w),
                                        static_cast<double>(h));
  }));
}

// ---- Per-monitor windows ----

std::vector<Platform::Screen> StreamWindows::orderedScreens() const {
  return OrderScreens(env_.screens->All());
}

std::string StreamWindows::screenSignature() const {
  std::string out;
  for (const auto& s : env_.screens->All()) {
    if (!out.empty())
      out += '|';
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", s.scale);
    out += Whole(s.frame.x) + "," + Whole(s.frame.y) + " " + Whole(s.frame.width) + "x" +
           Whole(s.frame.height) + "@" + scale + "/" + std::to_string(s.refreshHz);
  }
  return out;
}

void StreamWindows::setUseAllScreensQuietly(bool on) {
  isAdjustingUseAllScreens_ = true;
  state_.useAllScreens = on;
  useAllScreensDidChange();
  isAdjustingUseAllScreens_ = false;
}

void StreamWindows::setupPerMonitorWindows() {
  const auto all = env_.screens->All();
  if (all.size() <= 1) {
    log("[StreamManager] setupPerMonitorWindows skipped: only one screen attached");
    if (state_.useAllScreens)
      setUseAllScreensQuietly(false);
    return;
  }
  teardownPerMonitorWindows(true);
  const auto ordered = OrderScreens(all);
  for (size_t i = 0; i < std::min(ordered.size(), kMaxMonitors); ++i) {
    const auto id = static_cast<uint8_t>(i);
    const auto& screen = ordered[i];
    const auto platformIndex = std::find(all.begin(), all.end(), screen) - all.begin();
    HeadWindowSpec spec{id, "Tavrine \u2014 Monitor " + std::to_string(i + 1), screen,
                        static_cast<int>(platformIndex)};
    const WindowRef window = env_.windows->createHeadWindow(spec);
    const bool renderer = env_.host->makeHeadRenderer(id, window);
    if (!renderer)
      log("[StreamManager] FAILED to create StreamMetalRenderer for monitor " + std::to_string(i));
    perMonitorWindows_[id] = window;
    headScreens_[id] = spec;
    placeholders_.insert(id);
    log("[StreamManager] Created per-monitor window " + std::to_string(i) + " on screen " +
        std::to_string(i) + ": " + Whole(screen.frame.width) + "\u00d7" +
        Whole(screen.frame.height) + " @ (" + Whole(screen.frame.x) + "," + Whole(screen.frame.y) +
        ") renderer=" + (renderer ? "true" : "false"));
  }
  const auto list = heads();
  const auto descriptors = layout_->buildMonitorDescriptors(state_.requestedResolution->first,
                                                            state_.requestedResolution->second);
  if (env_.host->hasInputHandler())
    env_.host->setMultiMonitor(list, descriptors);
  layout_->sendDpi();
  for (auto delay : {1500ms, 3500ms})
    keep(after(delay, [](StreamWindows& self) {
      if (self.connected())
        self.layout_->sendDpi();
    }));
  // Shown now, with their placeholders, not on the session's first picture: a hidden window
  // never draws, so that picture would never come when these windows took the stream before the
  // main view drew one.
  if (connected() || env_.host->videoVisible())
    bringStreamWindowsToFront();
}

bool StreamWindows::userClosed(WindowRef window) {
  if (!isHead(window) || programmaticallyClosingKiosk_)
    return true;
  env_.host->terminateApplication();
  return false;
}

void StreamWindows::restoreMainPresentation() {
  const auto window = streamWindow();
  if (connected()) {
    if (window && !env_.windows->visible(*window)) {
      env_.windows->makeKey(*window);
      env_.windows->orderFront(*window);
    }
    return;
  }
  if (window) {
    if (env_.kiosk->isFullscreen(*window))
      env_.kiosk->exit(*window);
    env_.windows->orderOut(*window);
  }
  env_.host->restoreProductUi();
  log("[Shell] product UI restored \u2014 dock and menu bar released");
}

void StreamWindows::teardownPerMonitorWindows(bool restoreInput) {
  if (restoreInput)
    restoreMainPresentation();
  programmaticallyClosingKiosk_ = true;
  for (const auto& [id, window] : perMonitorWindows_) {
    if (env_.windows->nativeFullscreen(window))
      env_.windows->leaveNativeFullscreen(window);
    env_.kiosk->forget(window);
    env_.windows->close(window);
    env_.host->dropHeadRenderer(id);
  }
  perMonitorWindows_.clear();
  headScreens_.clear();
  placeholders_.clear();
  frameSeen_.clear();
  layout_->forgetPerMonitor();
  if (env_.host->hasInputHandler())
    env_.host->clearMultiMonitor();
  env_.host->restoreMainRenderer();
  programmaticallyClosingKiosk_ = false;
}

void StreamWindows::markMonitorFrameSeen(uint8_t monitorId) {
  if (!frameSeen_.insert(monitorId).second)
    return;
  if (placeholders_.erase(monitorId)) {
    auto it = perMonitorWindows_.find(monitorId);
    if (it != perMonitorWindows_.end())
      env_.windows->removePlaceholder(it->second);
  }
}

void StreamWindows::screenParametersChanged() {
  const std::string now = screenSignature();
  if (now == lastScreenSignature_)
    return;
  const size_t before = CountParts(lastScreenSignature_), after = CountParts(now);
  if (after != before)
    log(std::string("[DisplayHotplug] Linux display ") +
        (after > before ? "attached" : "detached") + ": count " + std::to_string(before) + " -> " +
        std::to_string(after));
  log("[StreamManager] Screen layout changed: " + lastScreenSignature_ + " -> " + now);
  lastScreenSignature_ = now;
  if (!connected())
    return;
  if (state_.useAllScreens) {
    if (env_.screens->All().size() > 1) {
      teardownPerMonitorWindows(false);
      setupPerMonitorWindows();
    } else {
      log("[StreamManager] Screen count dropped to one; disabling useAllScreens");
      setUseAllScreensQuietly(false);
      teardownPerMonitorWindows(true);
    }
  }
  layout_->resendLayout("screen layout changed");
}

void StreamWindows::setUseAllScreens(bool on) {
  state_.useAllScreens = on;
  useAllScreensDidChange();
}

void StreamWindows::useAllScreensDidChange() {
  if (isAdjustingUseAllScreens_)
    return;
  if (state_.useAllScreens && env_.screens->All().size() < 2) {
    log("[StreamManager] useAllScreens requested with <2 screens; reverting to single-screen "
        "mode");
    setUseAllScreensQuietly(false);
    return;
  }
  env_.host->storeUseAllScreens(state_.useAllScreens);
  if (!connected())
    return;
  if (state_.useAllScreens)
    setupPerMonitorWindows();
  else
    teardownPerMonitorWindows(true);
  layout_->resendLayout("useAllScreens toggled");
}

// ---- StreamSurfaces ----

std::optional<PixelSize> StreamWindows::mainViewSize() {
  return env_.host->mainViewSize();
}

std::optional<PixelSize> StreamWindows::streamScreenPixelSize() {
  auto window = streamWindow();
  if (!window)
    window = env_.windows->keyWindow();
  if (!window) {
    for (WindowRef w : env_.windows->windows())
      if (env_.windows->visible(w)) {
        window = w;
        break;
      }
  }
  if (!window)
    return std::nullopt;
  auto screen = env_.windows->screenOf(*window);
  if (!screen)
    screen = env_.screens->Main();
  if (!screen || screen->frame.width <= 0 || screen->frame.height <= 0)
    return std::nullopt;
  const double s = env_.windows->scaleOf(*window);
  return PixelSize{static_cast<double>(RoundHalfAway(s * screen->frame.width)),
                   static_cast<double>(RoundHalfAway(s * screen->frame.height))};
}

bool StreamWindows::mainWindowMiniaturised() {
  const auto window = streamWindow();
  return window && env_.windows->miniaturised(*window);
}

std::vector<HeadFacts> StreamWindows::heads() {
  std::vector<HeadFacts> out;
  for (const auto& [id, window] : perMonitorWindows_) {
    HeadFacts facts;
    facts.monitorId = id;
    const auto drawable = env_.windows->headDrawable(window);
    facts.hasView = drawable.has_value();
    if (drawable)
      facts.drawable = {drawable->first, drawable->second};
    facts.screen = env_.windows->screenOf(window);
    facts.windowScale = env_.windows->scaleOf(window);
    facts.miniaturised = env_.windows->miniaturised(window);
    facts.kioskFullscreen = env_.kiosk->isFullscreen(window);
    out.push_back(facts);
  }
  return out;
}

void StreamWindows::setMultiMonitor(const std::vector<HeadFacts>& list,
                                    const std::vector<QuorvaneMonitorDesc>& monitors) {
  env_.host->setMultiMonitor(list, monitors);
}

} // namespace Quorvane::Windows
