// The overlay views made without a neighbour they read would show a stale or empty picture over
// the stream (no published values, no join deadlines' clock, no network pills, a menu tab whose
// click goes nowhere): their environments cannot be made without each, and one given empty (an
// empty hook passed on from elsewhere) stops at once.

#include "app/ui/overlay/MenuHint.h"
#include "app/ui/overlay/OverlayArea.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "platform/testing/DeathTestStyle.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

namespace Quorvane::Overlay {
namespace {

static_assert(!std::is_default_constructible_v<StreamOverlays::Environment>);
static_assert(!std::is_default_constructible_v<OverlayArea::Environment>);
static_assert(!std::is_default_constructible_v<MenuHintBackdrop::Environment>);

using Inputs = std::function<OverlayInputs()>;
using Seconds = std::function<double()>;
using Log = std::function<void(std::string_view)>;
template <class E> constexpr bool kAreaWhole = requires(Inputs i, Seconds n, Log l) {
  E{.inputs = i, .now = n, .log = l};
};
template <class E> constexpr bool kAreaWithoutNow = requires(Inputs i, Log l) {
  E{.inputs = i, .log = l};
};
template <class E> constexpr bool kAreaWithoutInputs = requires(Seconds n, Log l) {
  E{.now = n, .log = l};
};
static_assert(kAreaWhole<OverlayArea::Environment>,
              "the values and options left to their defaults");
static_assert(!kAreaWithoutNow<OverlayArea::Environment>);
static_assert(!kAreaWithoutInputs<OverlayArea::Environment>);

using Later = std::function<void(double, std::function<void()>)>;
using OnMain = std::function<void(std::function<void()>)>;
using Geometry = std::function<std::optional<std::pair<Rect, std::pair<double, double>>>()>;
template <class E>
constexpr bool kBackdropWhole = requires(Seconds n, Later s, OnMain m, Geometry g, Log l) {
  E{.now = n, .sampleLater = s, .onMain = m, .rendererGeometry = g, .log = l};
};
template <class E>
constexpr bool kBackdropWithoutGeometry = requires(Seconds n, Later s, OnMain m, Log l) {
  E{.now = n, .sampleLater = s, .onMain = m, .log = l};
};
static_assert(kBackdropWhole<MenuHintBackdrop::Environment>);
static_assert(!kBackdropWithoutGeometry<MenuHintBackdrop::Environment>);

TEST(OverlayPartsDeathTest, AnEmptyHookIsRefused) {
  Platform::Testing::UseSafeDeathTestStyle();
  const Seconds none;
  EXPECT_DEATH((void)(OverlayArea::Environment{
                   .inputs = [] { return OverlayInputs{}; }, .now = none, .log = [](auto) {}}),
               "a required collaborator was given empty.*double ?\\(\\)");
}

} // namespace
} // namespace Quorvane::Overlay
