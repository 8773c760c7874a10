#include "app/windows/KioskFullscreen.h"

#include "app/logging/CSLog.h"

#include <cstdio>

namespace Quorvane::Windows {

const char* KioskEventName(KioskEvent event) {
  switch (event) {
  case KioskEvent::willEnter:
    return "quorvaneKioskFullscreenWillEnter";
  case KioskEvent::didEnter:
    return "quorvaneKioskFullscreenDidEnter";
  case KioskEvent::willExit:
    return "quorvaneKioskFullscreenWillExit";
  case KioskEvent::didExit:
    return "quorvaneKioskFullscreenDidExit";
  }
  return "";
}

KioskFullscreen::KioskFullscreen(Environment env) : env_(std::move(env)) {
  env_.windows->onMiniaturisedChanged = [this](WindowRef window, bool down) {
    if (down)
      windowDidMiniaturise(window);
    else
      windowDidDeminiaturise(window);
  };
}

KioskFullscreen::~KioskFullscreen() {
  env_.windows->onMiniaturisedChanged = nullptr;
}

void KioskFullscreen::log(const std::string& line) const {
  if (env_.log)
    env_.log(line);
  else
    CSLog::Shared().Write(line);
}

KioskFullscreen::Token KioskFullscreen::subscribe(Listener listener) {
  auto holder = std::make_shared<Listener>(std::move(listener));
  listeners_.push_back(holder);
  return holder;
}

void KioskFullscreen::post(KioskEvent event, WindowRef window) {
  std::vector<std::shared_ptr<Listener>> live;
  std::erase_if(listeners_, [&](const std::weak_ptr<Listener>& weak) {
    auto l = weak.lock();
    if (!l)
      return true;
    live.push_back(std::move(l));
    return false;
  });
  for (auto& l : live)
    (*l)(event, window);
}

void KioskFullscreen::enter(WindowRef window) {
  if (!window || isFullscreen(window))
    return;
  std::optional<Platform::Screen> screen = env_.windows->screenOf(window);
  if (!screen)
    screen = env_.screens->Main();
  enterOver(window, screen);
}

void KioskFullscreen::enterOn(WindowRef window, const Platform::Screen& screen) {
  if (window && !isFullscreen(window))
    enterOver(window, screen);
}

void KioskFullscreen::enterOver(WindowRef window, std::optional<Platform::Screen> screen) {
  post(KioskEvent::willEnter, window);
  saved_[window] = {env_.windows->contentFrame(window)};
  env_.windows->setKioskPresentation(window, true, screen ? screen->frame : Platform::Rect{});
  if (screen)
    env_.windows->setFrame(window, screen->frame);
  const int options = locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationHidden;
  if (env_.presentation)
    env_.presentation->Apply(options);
  log("[Kiosk] entered \u2014 styleMask=borderless level=above presentation=" +
      std::to_string(options));
  // Did-enter once the window covers its screen: the view's drawable sizes reported on the way
  // are parked until then, and the layout follows the final one.
  if (!screen) {
    post(KioskEvent::didEnter, window);
    return;
  }
  env_.windows->whenSized(window, screen->frame, [this, window] {
    if (isFullscreen(window))
      post(KioskEvent::didEnter, window);
  });
}

void KioskFullscreen::exit(WindowRef window) {
  auto it = saved_.find(window);
  if (it == saved_.end())
    return;
  post(KioskEvent::willExit, window);
  saved_.erase(it);
  // Back first, then restored: a window left down would come back later still borderless and
  // over its whole screen. Out of the table already, so the others stay where they are.
  if (env_.windows->miniaturised(window))
    env_.windows->deminiaturise(window);
  env_.windows->setKioskPresentation(window, false, {});
  std::optional<Platform::Screen> screen = env_.windows->screenOf(window);
  if (!screen)
    screen = env_.screens->Main();
  if (screen) {
    const auto& f = screen->frame;
    env_.windows->setFrame(
        window, {f.x + f.width * 0.1, f.y + f.height * 0.1, f.width * 0.8, f.height * 0.8});
  }
  if (saved_.empty() && env_.presentation)
    env_.presentation->Apply(locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationNone);
  post(KioskEvent::didExit, window);
}

std::vector<WindowRef> KioskFullscreen::streamWindows(bool minimised) {
  std::vector<WindowRef> out;
  for (WindowRef w : env_.windows->windows()) {
    if (!isFullscreen(w))
      continue;
    const std::string tag = env_.windows->tag(w);
    if (tag != kStreamSurfaceTag && tag != kStreamHeadTag)
      continue;
    const bool down = env_.windows->miniaturised(w);
    if (minimised ? down : (!down && env_.windows->visible(w)))
      out.push_back(w);
  }
  return out;
}

bool KioskFullscreen::minimiseAll() {
  const auto shown = streamWindows(false);
  if (shown.empty())
    return false;
  if (env_.closeSettingsPanel)
    env_.closeSettingsPanel();
  log("[Kiosk] minimise \u2014 " + std::to_string(shown.size()) + " stream window(s)");
  for (WindowRef w : shown)
    env_.windows->miniaturise(w);
  return true;
}

void KioskFullscreen::windowDidMiniaturise(WindowRef window) {
  if (!isFullscreen(window))
    return;
  for (WindowRef w : streamWindows(false))
    env_.windows->miniaturise(w);
  // The desktop's panels can be reached again to bring the windows back.
  const int options = locked() ? Kiosk::kPresentationMinimised : Kiosk::kPresentationNone;
  if (env_.presentation)
    env_.presentation->Apply(options);
  log("[Kiosk] minimised \u2014 presentation=" + std::to_string(options));
}

void KioskFullscreen::windowDidDeminiaturise(WindowRef window) {
  if (!isFullscreen(window))
    return;
  const auto screen = env_.windows->screenOf(window);
  if (screen && !(env_.windows->contentFrame(window) == screen->frame))
    env_.windows->setFrame(window, screen->frame);
  const int options = locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationHidden;
  if (env_.presentation)
    env_.presentation->Apply(options);
  for (WindowRef w : streamWindows(true))
    env_.windows->deminiaturise(w);
  env_.windows->makeKey(window); // raises it too
  const auto f = env_.windows->contentFrame(window);
  char frame[128];
  std::snprintf(frame, sizeof frame, "{{%g, %g}, {%g, %g}}", f.x, f.y, f.width, f.height);
  log(std::string("[Kiosk] restored \u2014 frame=") + frame +
      " presentation=" + std::to_string(options));
}

} // namespace Quorvane::Windows
