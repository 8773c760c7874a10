#include "app/windows/KioskFullscreen.h"

#include "app/logging/CSLog.h"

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
  post(KioskEvent::willEnter, window);
  saved_[window] = {env_.windows->contentFrame(window)};
  int index = env_.windows->screenIndexOf(window);
  std::optional<Platform::Screen> screen = env_.windows->screenOf(window);
  if (!screen) {
    screen = env_.screens->Main();
    index = 0;
  }
  env_.windows->setKioskPresentation(window, true, index < 0 ? 0 : index);
  if (screen)
    env_.windows->setFrame(window, screen->frame);
  const int options = locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationHidden;
  if (env_.presentation)
    env_.presentation->Apply(options);
  log("[Kiosk] entered \u2014 styleMask=borderless level=above presentation=" +
      std::to_string(options));
  post(KioskEvent::didEnter, window);
}

void KioskFullscreen::exit(WindowRef window) {
  auto it = saved_.find(window);
  if (it == saved_.end())
    return;
  post(KioskEvent::willExit, window);
  saved_.erase(it);
  env_.windows->setKioskPresentation(window, false, env_.windows->screenIndexOf(window));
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

bool KioskFullscreen::minimiseAll() {
  if (env_.closeSettingsPanel)
    env_.closeSettingsPanel();
  bool any = false;
  for (const auto& [window, saved] : saved_)
    if (env_.windows->visible(window) && !env_.windows->miniaturised(window)) {
      env_.windows->miniaturise(window);
      any = true;
    }
  return any;
}

} // namespace Quorvane::Windows
