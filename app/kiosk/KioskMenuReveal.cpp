/*
 * Shows and hides the menu strip for all registered windows, of which at most one is revealed.
 * RevealUnderPointer sets the revealed window and a guard time; Tick then keeps the menu, moves it
 * to another window or hides it by where the pointer is. ShowMenu and HideMenu change the levels
 * of all kiosk windows, the option set and the listener but not revealed_, so their callers must
 * update it. exitStart_ is the time the pointer was first seen away, and empty while it is not.
 */
#include "app/kiosk/KioskMenuReveal.h"

#include <algorithm>

namespace Quorvane::Kiosk {

KioskMenuReveal::KioskMenuReveal(Environment env) : env_(std::move(env)) {}

std::string NotchSurveyLine(size_t screens) {
  return "[NotchCache] notched displays: 0/" + std::to_string(screens);
}

void KioskMenuReveal::DropDead() {
  std::erase_if(windows_, [this](RevealWindow w) { return !env_.windows->Exists(w); });
}

std::vector<RevealWindow> KioskMenuReveal::KioskWindows() {
  std::vector<RevealWindow> out;
  for (RevealWindow w : windows_)
    if (env_.windows->Exists(w) && env_.windows->IsKioskFullscreen(w))
      out.push_back(w);
  return out;
}

bool KioskMenuReveal::RevealedAlive() {
  if (revealed_ && !env_.windows->Exists(*revealed_))
    revealed_.reset(); // a revealed window that is gone counts as none
  return revealed_.has_value();
}

std::optional<RevealWindow> KioskMenuReveal::WindowUnderPointer(double x, double y) {
  for (RevealWindow w : KioskWindows())
    if (auto frame = env_.windows->ScreenFrame(w); frame && frame->Contains(x, y))
      return w;
  return std::nullopt;
}

void KioskMenuReveal::SetLevels(RevealWindow window, bool above) {
  for (RevealWindow w : KioskWindows())
    if (w != window)
      env_.windows->SetAbove(w, above);
  // Set last, and even when KioskWindows lacks it: Unregister has already erased the window from
  // the list when it hides the menu.
  env_.windows->SetAbove(window, above);
}

void KioskMenuReveal::ShowMenu(RevealWindow window) {
  if (env_.optionalClearOverlayActive)
    env_.optionalClearOverlayActive();
  SetLevels(window, false);
  env_.presentation->Apply(Locked() ? kPresentationLocked : kPresentationRevealed);
  env_.revealChanged(true);
}

void KioskMenuReveal::HideMenu(RevealWindow window) {
  if (env_.optionalClearOverlayActive)
    env_.optionalClearOverlayActive();
  SetLevels(window, true);
  env_.presentation->Apply(Locked() ? kPresentationLocked : kPresentationHidden);
  env_.revealChanged(false);
}

void KioskMenuReveal::StartTimer() {
  timer_ = env_.main->PostRepeating(kTick, [this] { Tick(); });
}

void KioskMenuReveal::Register(RevealWindow window) {
  // Registering again keeps one entry and moves it to the back; RevealUnderPointer falls back to
  // the front one.
  std::erase(windows_, window);
  DropDead();
  windows_.push_back(window);
  HideMenu(window);
  StartTimer();
}

void KioskMenuReveal::Unregister(RevealWindow window) {
  std::erase(windows_, window);
  DropDead();
  if (revealed_ == window) {
    if (env_.windows->Exists(window) && env_.windows->IsKioskFullscreen(window))
      HideMenu(window);
    revealed_.reset();
  }
  exitStart_.reset();
  if (windows_.empty())
    timer_.Cancel();
}

void KioskMenuReveal::RevealUnderPointer() {
  auto [x, y] = env_.windows->Pointer();
  std::optional<RevealWindow> w = WindowUnderPointer(x, y);
  if (!w) {
    if (windows_.empty() || !env_.windows->Exists(windows_.front()))
      return;
    w = windows_.front();
  }
  if (!env_.windows->IsKioskFullscreen(*w))
    return;
  // Hiding comes before showing because both set the level of every kiosk window; the other way
  // round HideMenu would raise them again over the new strip.
  if (RevealedAlive() && *revealed_ != *w)
    HideMenu(*revealed_);
  ShowMenu(*w);
  revealed_ = *w;
  exitStart_.reset();
  guardUntil_ = Now() + kPostClickGuard;
}

void KioskMenuReveal::MenuClosed() {
  exitStart_.reset();
  guardUntil_ = Now() + kMenuClosedGuard;
}

bool KioskMenuReveal::AwayLongEnough(TimePoint now) {
  // The first call only notes the time and gives false, so the delay runs from the tick that first
  // saw the pointer away.
  if (!exitStart_)
    exitStart_ = now;
  return now - *exitStart_ >= kHideDelay;
}

void KioskMenuReveal::Tick() {
  DropDead();
  if (windows_.empty()) {
    timer_.Cancel();
    return;
  }
  TimePoint now = Now();
  bool revealed = RevealedAlive();
  // Time spent under a hold never counts as away: the delay starts afresh at the first tick after
  // it.
  if (env_.windows->MenuTracking() || (revealed && guardUntil_ && now < *guardUntil_) ||
      (revealed && env_.optionalOverlayActive && env_.optionalOverlayActive())) {
    exitStart_.reset();
    return;
  }
  if (!revealed)
    return; // hovering the top of a screen never reveals; only the menu tab does
  auto [px, py] = env_.windows->Pointer();
  std::optional<RevealWindow> w = WindowUnderPointer(px, py);
  std::optional<RevealRect> frame = w ? env_.windows->ScreenFrame(*w) : std::nullopt;
  if (!w || !frame) {
    if (AwayLongEnough(now)) {
      HideMenu(*revealed_);
      revealed_.reset();
      exitStart_.reset();
    }
    return;
  }
  // Another kiosk window takes the menu over at once, whatever the pointer's distance from the
  // top.
  if (*w != *revealed_) {
    HideMenu(*revealed_);
    ShowMenu(*w);
    revealed_ = *w;
    exitStart_.reset();
    return;
  }
  double distance = py - frame->y; // below the screen's top edge
  if (distance <= env_.windows->MenuBand(*w) + kHideDistance) {
    exitStart_.reset();
    return;
  }
  if (AwayLongEnough(now)) {
    exitStart_.reset();
    HideMenu(*w);
    revealed_.reset();
  }
}

void KioskMenuReveal::AppDidResignActive() {
  // While locked, the windows keep their levels when the app goes inactive.
  if (Locked())
    return;
  std::vector<RevealWindow> kiosk = KioskWindows();
  for (RevealWindow w : kiosk)
    env_.windows->SetAbove(w, false);
  if (!kiosk.empty())
    env_.log("[Kiosk] app inactive — " + std::to_string(kiosk.size()) +
                 " full-screen window(s) at normal level",
             std::nullopt);
}

void KioskMenuReveal::AppDidBecomeActive() {
  std::vector<RevealWindow> kiosk = KioskWindows();
  if (kiosk.empty())
    return;
  // AppDidResignActive lowers the windows without touching revealed_, so a menu that was showing
  // is shown again here.
  if (RevealedAlive() && env_.windows->IsKioskFullscreen(*revealed_)) {
    ShowMenu(*revealed_);
    return;
  }
  revealed_.reset();
  for (RevealWindow w : kiosk)
    HideMenu(w);
}

} // namespace Quorvane::Kiosk
