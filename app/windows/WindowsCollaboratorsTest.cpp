// Each window part is made with every collaborator it needs: one left out would otherwise fail
// only when a session first lays out its windows. Left out, the environment does not compile;
// given empty (a null pointer passed on from elsewhere), it stops at once.

#include "app/windows/KioskFullscreen.h"
#include "app/windows/LayoutSeams.h"
#include "app/windows/MonitorLayout.h"
#include "app/windows/StreamWindows.h"
#include "app/windows/WindowSystem.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/testing/DeathTestStyle.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <type_traits>

namespace Quorvane::Windows {
namespace {

using Platform::Testing::StandIn;
using Log = std::function<void(std::string_view)>;

// Holds as long as at least one member has no default, so an environment cannot be made from
// nothing.
static_assert(!std::is_default_constructible_v<StreamWindows::Environment>);
static_assert(!std::is_default_constructible_v<MonitorLayout::Environment>);
static_assert(!std::is_default_constructible_v<KioskFullscreen::Environment>);

// Being a template matters: an initialiser that does not compile for a dependent `E` makes the
// value false, where a concrete type would stop the build. The designators must follow the
// members' declaration order.
template <class E>
constexpr bool kWindowsWhole = requires(Platform::MainExecutor* m, Platform::ScreenProvider* s,
                                        WindowSystem* w, StreamWindowsHost* h, LayoutLink* l,
                                        KioskFullscreen* k, Log log) {
  E{.main = m, .screens = s, .windows = w, .host = h, .link = l, .kiosk = k, .log = log};
};
// The same list with `.kiosk` left out.
template <class E>
constexpr bool kWindowsWithoutKiosk = requires(Platform::MainExecutor* m,
                                               Platform::ScreenProvider* s, WindowSystem* w,
                                               StreamWindowsHost* h, LayoutLink* l, Log log) {
  E{.main = m, .screens = s, .windows = w, .host = h, .link = l, .log = log};
};
// The positive check gives the negative one its meaning: a renamed or reordered member would make
// both values false, and this line would then fail instead of the next passing for the wrong
// reason.
static_assert(kWindowsWhole<StreamWindows::Environment>);
static_assert(!kWindowsWithoutKiosk<StreamWindows::Environment>);

// Leaves out `.surfaces`; the death test below names the full set for this environment.
template <class E>
constexpr bool kLayoutWithoutSurfaces = requires(Platform::MainExecutor* m,
                                                 Platform::ScreenProvider* s, LayoutLink* l,
                                                 Log log) {
  E{.main = m, .screens = s, .link = l, .log = log};
};
static_assert(!kLayoutWithoutSurfaces<MonitorLayout::Environment>);

// Here the close panel is the collaborator left out.
template <class E>
constexpr bool kKioskWithoutClosePanel = requires(WindowSystem* w, Platform::ScreenProvider* s,
                                                  Kiosk::PresentationOptions* p,
                                                  const Kiosk::KioskLockdown* k, Log log) {
  E{.windows = w, .screens = s, .presentation = p, .lockdown = k, .log = log};
};
static_assert(!kKioskWithoutClosePanel<KioskFullscreen::Environment>);

TEST(WindowPartsDeathTest, ANullCollaboratorIsRefused) {
  Platform::Testing::UseSafeDeathTestStyle();
  // A typed null variable compiles like any other pointer, so the refusal can only come at run
  // time.
  LayoutLink* none = nullptr;
  const auto make = [&] {
    MonitorLayout::Environment env{.main = StandIn<Platform::MainExecutor>(),
                                   .screens = StandIn<Platform::ScreenProvider>(),
                                   .link = none,
                                   .surfaces = StandIn<StreamSurfaces>(),
                                   .log = [](std::string_view) {}};
    (void)env;
  };
  // The call runs in a child process, so the test itself survives the stop. The pattern asks for
  // the type's name, so a death over some other collaborator does not pass.
  EXPECT_DEATH(make(), "a required collaborator was given empty.*LayoutLink");
}

} // namespace
} // namespace Quorvane::Windows
