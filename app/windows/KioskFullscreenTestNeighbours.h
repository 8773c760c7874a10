#pragma once
// The kiosk full screen's neighbours for tests that do not watch them: a presentation applied
// nowhere, a lockdown that stays off and a settings panel that is never open.
//
// Threads: the test's main thread.

#include "app/kiosk/KioskLockdown.h"
#include "app/windows/KioskFullscreen.h"

#include <functional>
#include <string_view>
#include <utility>

namespace Quorvane::Windows {

class KioskFullscreenNeighbours {
public:
  KioskFullscreen::Environment Environment(WindowSystem& windows, Platform::ScreenProvider& screens,
                                           std::function<void(std::string_view)> log) {
    return {&windows, &screens, &presentation_, &lockdown_, [] {}, std::move(log)};
  }

private:
  struct Nowhere final : Kiosk::PresentationOptions {
    void Apply(int) override {}
  };
  Nowhere presentation_;
  Kiosk::KioskLockdown lockdown_{presentation_, [](std::string_view, std::optional<CSLevel>) {}};
};

} // namespace Quorvane::Windows
