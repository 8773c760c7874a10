/*
 * Paints each screen that is not yet black and logs the outcome; Start does this once, then leaves
 * it to the change callback and the repeating timer.
 */
#include "app/kiosk/KioskDesktop.h"

namespace Quorvane::Kiosk {

KioskDesktop::KioskDesktop(Environment env) : env_(std::move(env)) {}

KioskDesktop::~KioskDesktop() {
  *alive_ = false; // a change callback the screens still hold does nothing after this
}

void KioskDesktop::Start() {
  if (!env_.kioskUser || !env_.kioskShell || running_)
    return;
  running_ = true;
  ApplyBlack();
  std::weak_ptr<bool> alive = alive_;
  env_.screens->OnChanged([this, alive] {
    if (auto a = alive.lock(); a && *a)
      ApplyBlack();
  });
  timer_ = env_.main->PostRepeating(kRepaintInterval, [this] { ApplyBlack(); });
}

void KioskDesktop::ApplyBlack() {
  for (const std::string& screen : env_.screens->Screens()) {
    // A screen whose painting failed and that still reads as not black is tried, and logged, again
    // on the next pass.
    if (env_.screens->IsBlack(screen))
      continue;
    std::optional<std::string> error = env_.screens->SetBlack(screen);
    if (!env_.log)
      continue;
    if (error)
      env_.log("[Kiosk] desktop picture on " + screen + ": " + *error, CSLevel::warning);
    else
      env_.log("[Kiosk] desktop set to black on " + screen, std::nullopt);
  }
}

} // namespace Quorvane::Kiosk
