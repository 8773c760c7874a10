#pragma once
// The program windows' neighbours that a test does not watch: every hook it was not given does
// nothing, the kiosk presentation is applied nowhere and its lockdown stays off, and the input's
// hidden key sequences go to a bus nobody observes. A test sets what it watches, then fills the
// rest, so that the windows are made with everything the program hands them.
//
// Threads: the test's main thread.

#include "app/entry/ProgramWindows.h"
#include "app/kiosk/KioskLockdown.h"
#include "platform/core/NotificationBus.h"

namespace Quorvane::Entry {

class ProgramWindowsNeighbours {
public:
  void FillUnwatched(ProgramWindows::Environment& env) {
    if (!env.presentation)
      env.presentation = &presentation_;
    if (!env.lockdown)
      env.lockdown = &lockdown_;
    if (!env.notifications)
      env.notifications = &notifications_;
    Fill(env.terminate, [] {});
    Fill(env.restoreProductUi, [] {});
    Fill(env.fullScreenChanged, [] {});
    Fill(env.kioskWindowChanged, [](Windows::WindowRef, bool) {});
    Fill(env.copyToPasteboard, [](const std::string&) {});
    Fill(env.appShellExists, [] { return false; });
    Fill(env.settingsPanelVisible, [] { return false; });
    Fill(env.openSettingsPanel, [] {});
    Fill(env.closeSettingsPanel, [] {});
    Fill(env.menuCommand, [](const std::string&) {});
  }

private:
  struct Nowhere final : Kiosk::PresentationOptions {
    void Apply(int) override {}
  };
  template <class Hook, class Quiet> static void Fill(Hook& hook, Quiet quiet) {
    if (!hook)
      hook = std::move(quiet);
  }

  Nowhere presentation_;
  Kiosk::KioskLockdown lockdown_{presentation_, [](std::string_view, std::optional<CSLevel>) {}};
  Platform::NotificationBus notifications_;
};

} // namespace Quorvane::Entry
