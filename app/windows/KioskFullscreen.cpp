#include "app/windows/KioskFullscreen.h"

#include <algorithm>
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

namespace {
// Where a window leaving full screen goes: back to the size it had before, where it was when
// that still lies on its screen, else centred on it. A window that had no size of its own, or
// already covered the whole screen, gets most of the screen, so that it is seen to leave.
std::optional<Platform::Rect> FrameAfterFullScreen(const Platform::Rect& before,
                                                   const std::optional<Platform::Screen>& screen) {
  const bool sized = before.width > 0 && before.height > 0;
  if (!screen)
    return sized ? std::optional(before) : std::nullopt;
  const Platform::Rect& s = screen->frame;
  if (!sized || (before.width >= s.width && before.height >= s.height))
    return Platform::Rect{s.x + s.width * 0.1, s.y + s.height * 0.1, s.width * 0.8, s.height * 0.8};
  const double width = std::min(before.width, s.width), height = std::min(before.height, s.height);
  const bool onScreen = before.x >= s.x && before.y >= s.y && before.x + width <= s.x + s.width &&
                        before.y + height <= s.y + s.height;
  if (onScreen)
    return Platform::Rect{before.x, before.y, width, height};
  return Platform::Rect{s.x + (s.width - width) / 2, s.y + (s.height - height) / 2, width, height};
}
} // namespace

KioskFullscreen::KioskFullscreen(Environment env) : env_(std::move(env)) {
  env_.windows->onMiniaturisedChanged = [this](WindowRef window, bool down) {
    if (down)
      WindowDidMiniaturise(window);
    else
      WindowDidDeminiaturise(window);
  };
}

KioskFullscreen::~KioskFullscreen() {
  env_.windows->onMiniaturisedChanged = nullptr;
}

void KioskFullscreen::Log(const std::string& line) const {
  env_.log(line);
}

KioskFullscreen::Token KioskFullscreen::Subscribe(Listener listener) {
  auto holder = std::make_shared<Listener>(std::move(listener));
  listeners_.push_back(holder);
  return Platform::Subscription::Keeping(std::move(holder));
}

void KioskFullscreen::Post(KioskEvent event, WindowRef window) {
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

void KioskFullscreen::Enter(WindowRef window) {
  if (!window || IsFullscreen(window))
    return;
  std::optional<Platform::Screen> screen = env_.windows->ScreenOf(window);
  if (!screen)
    screen = env_.screens->Main();
  EnterOver(window, screen);
}

void KioskFullscreen::EnterOn(WindowRef window, const Platform::Screen& screen) {
  if (window && !IsFullscreen(window))
    EnterOver(window, screen);
}

void KioskFullscreen::EnterOver(WindowRef window, std::optional<Platform::Screen> screen) {
  Post(KioskEvent::willEnter, window);
  saved_[window] = {env_.windows->ContentFrame(window)};
  env_.windows->SetKioskPresentation(window, true, screen ? screen->frame : Platform::Rect{});
  if (screen)
    env_.windows->SetFrame(window, screen->frame);
  const int options = Locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationHidden;
  env_.presentation->Apply(options);
  Log("[Kiosk] entered \u2014 styleMask=borderless level=above presentation=" +
      std::to_string(options));
  // Did-enter once the window covers its screen: the view's drawable sizes reported on the way
  // are parked until then, and the layout follows the final one.
  if (!screen) {
    Post(KioskEvent::didEnter, window);
    return;
  }
  env_.windows->WhenSized(window, screen->frame, [this, window] {
    if (IsFullscreen(window))
      Post(KioskEvent::didEnter, window);
  });
}

void KioskFullscreen::Exit(WindowRef window) {
  auto it = saved_.find(window);
  if (it == saved_.end())
    return;
  Post(KioskEvent::willExit, window);
  const Saved saved = it->second;
  saved_.erase(it);
  // Back first, then restored: a window left down would come back later still borderless and
  // over its whole screen. Out of the table already, so the others stay where they are.
  if (env_.windows->Miniaturised(window))
    env_.windows->Deminiaturise(window);
  env_.windows->SetKioskPresentation(window, false, {});
  std::optional<Platform::Screen> screen = env_.windows->ScreenOf(window);
  if (!screen)
    screen = env_.screens->Main();
  if (const auto frame = FrameAfterFullScreen(saved.frame, screen))
    env_.windows->SetFrame(window, *frame);
  if (saved_.empty())
    env_.presentation->Apply(Locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationNone);
  Post(KioskEvent::didExit, window);
}

std::vector<WindowRef> KioskFullscreen::StreamWindows(bool minimised) {
  std::vector<WindowRef> out;
  for (WindowRef w : env_.windows->Windows()) {
    if (!IsFullscreen(w))
      continue;
    const std::string tag = env_.windows->Tag(w);
    if (tag != kStreamSurfaceTag && tag != kStreamHeadTag)
      continue;
    const bool down = env_.windows->Miniaturised(w);
    if (minimised ? down : (!down && env_.windows->Visible(w)))
      out.push_back(w);
  }
  return out;
}

bool KioskFullscreen::MinimiseAll() {
  const auto shown = StreamWindows(false);
  if (shown.empty())
    return false;
  env_.closeSettingsPanel();
  Log("[Kiosk] minimise \u2014 " + std::to_string(shown.size()) + " stream window(s)");
  for (WindowRef w : shown)
    env_.windows->Miniaturise(w);
  return true;
}

void KioskFullscreen::WindowDidMiniaturise(WindowRef window) {
  if (!IsFullscreen(window))
    return;
  for (WindowRef w : StreamWindows(false))
    env_.windows->Miniaturise(w);
  // The desktop's panels can be reached again to bring the windows back.
  const int options = Locked() ? Kiosk::kPresentationMinimised : Kiosk::kPresentationNone;
  env_.presentation->Apply(options);
  Log("[Kiosk] minimised \u2014 presentation=" + std::to_string(options));
}

void KioskFullscreen::WindowDidDeminiaturise(WindowRef window) {
  if (!IsFullscreen(window))
    return;
  const auto screen = env_.windows->ScreenOf(window);
  if (screen && !(env_.windows->ContentFrame(window) == screen->frame))
    env_.windows->SetFrame(window, screen->frame);
  const int options = Locked() ? Kiosk::kPresentationLocked : Kiosk::kPresentationHidden;
  env_.presentation->Apply(options);
  for (WindowRef w : StreamWindows(true))
    env_.windows->Deminiaturise(w);
  env_.windows->MakeKey(window); // raises it too
  const auto f = env_.windows->ContentFrame(window);
  char frame[128];
  std::snprintf(frame, sizeof frame, "{{%g, %g}, {%g, %g}}", f.x, f.y, f.width, f.height);
  Log(std::string("[Kiosk] restored \u2014 frame=") + frame +
      " presentation=" + std::to_string(options));
}

} // namespace Quorvane::Windows
