// The program's windows made without a neighbour the program hands them would fail only when it
// is first reached: a per-monitor window closed with nothing to quit, a diagnostics copy with no
// clipboard, a hidden key sequence posted nowhere. They cannot be made without each.

#include "app/entry/ProgramWindows.h"
#include "app/entry/ProgramWindowsTestNeighbours.h"
#include "platform/core/LocalInputHold.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace Quorvane::Entry {
namespace {

// Dependent on the struct, so that a refusal reads as false.
template <class E>
constexpr bool kWindowsWhole = requires(
    Platform::MainExecutor& m, Platform::Clock& c, Platform::Settings& s,
    Platform::ScreenProvider& screens, const Platform::LocalInputHold& hold,
    std::shared_ptr<StreamWindow> surface, Kiosk::PresentationOptions* presentation,
    const Kiosk::KioskLockdown* lockdown, std::function<void()> f, std::function<bool()> ask,
    std::function<void(const std::string&)> text, Platform::NotificationBus* bus) {
  E{.main = m,
    .clock = c,
    .settings = s,
    .screens = screens,
    .inputHold = hold,
    .surface = surface,
    .presentation = presentation,
    .lockdown = lockdown,
    .terminate = f,
    .restoreProductUi = f,
    .fullScreenChanged = f,
    .kioskWindowChanged = [](Windows::WindowRef, bool) {},
    .copyToPasteboard = text,
    .log = [](std::string_view) {},
    .appShellExists = ask,
    .settingsPanelVisible = ask,
    .openSettingsPanel = f,
    .closeSettingsPanel = f,
    .menuCommand = text,
    .notifications = bus};
};
template <class E>
constexpr bool kWindowsWithoutNotifications =
    requires(Platform::MainExecutor& m, Platform::Clock& c, Platform::Settings& s,
             Platform::ScreenProvider& screens, const Platform::LocalInputHold& hold,
             std::shared_ptr<StreamWindow> surface, Kiosk::PresentationOptions* presentation,
             const Kiosk::KioskLockdown* lockdown, std::function<void()> f,
             std::function<bool()> ask, std::function<void(const std::string&)> text) {
  E{.main = m,
    .clock = c,
    .settings = s,
    .screens = screens,
    .inputHold = hold,
    .surface = surface,
    .presentation = presentation,
    .lockdown = lockdown,
    .terminate = f,
    .restoreProductUi = f,
    .fullScreenChanged = f,
    .kioskWindowChanged = [](Windows::WindowRef, bool) {},
    .copyToPasteboard = text,
    .log = [](std::string_view) {},
    .appShellExists = ask,
    .settingsPanelVisible = ask,
    .openSettingsPanel = f,
    .closeSettingsPanel = f,
    .menuCommand = text};
};
static_assert(kWindowsWhole<ProgramWindows::Environment>);
static_assert(!kWindowsWithoutNotifications<ProgramWindows::Environment>);
static_assert(!std::is_default_constructible_v<ProgramWindows::Environment>);

} // namespace
} // namespace Quorvane::Entry
