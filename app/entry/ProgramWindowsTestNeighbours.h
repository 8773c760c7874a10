#pragma once
// The program windows' neighbours that a test does not watch: every hook does nothing, the kiosk
// presentation is applied nowhere and its lockdown stays off, and the input's hidden key
// sequences go to a bus nobody observes. A test makes the whole environment here, then sets what
// it watches, so that the windows are made with everything the program hands them.
//
// Threads: the test's main thread.

#include "app/entry/ProgramWindows.h"
#include "app/kiosk/KioskLockdown.h"
#include "platform/core/NotificationBus.h"

#include <functional>
#include <memory>
#include <string_view>

namespace Quorvane::Entry {

class ProgramWindowsNeighbours {
public:
  ProgramWindows::Environment
  Unwatched(Platform::MainExecutor& main, Platform::Clock& clock, Platform::Settings& settings,
            Platform::ScreenProvider& screens, const Platform::LocalInputHold& inputHold,
            std::shared_ptr<StreamWindow> surface, std::function<void(std::string_view)> log) {
    return {.main = main,
            .clock = clock,
            .settings = settings,
            .screens = screens,
            .inputHold = inputHold,
            .surface = std::move(surface),
            .presentation = &presentation_,
            .lockdown = &lockdown_,
            .terminate = [] {},
            .restoreProductUi = [] {},
            .fullScreenChanged = [] {},
            .kioskWindowChanged = [](Windows::WindowRef, bool) {},
            .copyToPasteboard = [](const std::string&) {},
            .log = std::move(log),
            .appShellExists = [] { return false; },
            .settingsPanelVisible = [] { return false; },
            .openSettingsPanel = [] {},
            .closeSettingsPanel = [] {},
            .menuCommand = [](const std::string&) {},
            .notifications = &notifications_};
  }

private:
  struct Nowhere final : Kiosk::PresentationOptions {
    void Apply(int) override {}
  };

  Nowhere presentation_;
  Kiosk::KioskLockdown lockdown_{presentation_, [](std::string_view, std::optional<CSLevel>) {}};
  Platform::NotificationBus notifications_;
};

} // namespace Quorvane::Entry
