// Each kiosk part is made with every collaborator it needs: one left out would otherwise fail only
// when the terminal's user first reaches it. Left out, the part's environment does not compile;
// given empty (a null pointer or an empty hook passed on from elsewhere), it stops at once.

#include "app/kiosk/BluezBluetooth.h"
#include "app/kiosk/DisplayChanges.h"
#include "app/kiosk/KioskDesktop.h"
#include "app/kiosk/KioskMenuReveal.h"
#include "app/kiosk/LogindSession.h"
#include "app/kiosk/NetworkManagerFacts.h"
#include "app/kiosk/NetworkManagerWifi.h"
#include "app/kiosk/TerminalBluetooth.h"
#include "app/kiosk/TerminalClock.h"
#include "app/kiosk/TerminalIdentify.h"
#include "app/kiosk/TerminalSettings.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace Quorvane::Kiosk {
namespace {

using Platform::Testing::StandIn;

static_assert(!std::is_default_constructible_v<TerminalBluetooth::Environment>);
static_assert(!std::is_default_constructible_v<TerminalIdentify::Environment>);
static_assert(!std::is_default_constructible_v<KioskMenuReveal::Environment>);
static_assert(!std::is_default_constructible_v<DisplayChanges::Environment>);
static_assert(!std::is_default_constructible_v<KioskDesktop::Environment>);
static_assert(!std::is_default_constructible_v<KioskIdleHint::Environment>);
static_assert(!std::is_default_constructible_v<TerminalSettings::Environment>);
static_assert(!std::is_default_constructible_v<NetworkManagerWifi::Options>);
static_assert(!std::is_default_constructible_v<BluezBluetooth::Options>);

// The terminal settings, where each member is a different kind of collaborator (a clock, a
// channel, hooks of four shapes): the whole set compiles, each one left out does not.
template <class E>
constexpr bool kSettingsWhole = requires(Platform::Clock* c, HelperChannel* h, LogFn l) {
  E{.clock = c,
    .helper = h,
    .kioskGate = [] { return true; },
    .log = l,
    .knownZone = [](const std::string&, std::function<void(bool)>) {},
    .clockState = [](const Json&, std::function<void(Json)>) {}};
};
template <class E>
constexpr bool kSettingsWithoutClockState = requires(Platform::Clock* c, HelperChannel* h,
                                                     LogFn l) {
  E{.clock = c,
    .helper = h,
    .kioskGate = [] { return true; },
    .log = l,
    .knownZone = [](const std::string&, std::function<void(bool)>) {}};
};
template <class E> constexpr bool kSettingsWithoutHelper = requires(Platform::Clock* c, LogFn l) {
  E{.clock = c,
    .kioskGate = [] { return true; },
    .log = l,
    .knownZone = [](const std::string&, std::function<void(bool)>) {},
    .clockState = [](const Json&, std::function<void(Json)>) {}};
};
static_assert(kSettingsWhole<TerminalSettings::Environment>);
static_assert(!kSettingsWithoutClockState<TerminalSettings::Environment>);
static_assert(!kSettingsWithoutHelper<TerminalSettings::Environment>);

// The readers of system services are handed their bus: none of them reaches for the system bus
// of its own accord, and a literal none does not compile.
static_assert(!std::is_constructible_v<NetworkManagerFacts, std::nullptr_t>);
static_assert(std::is_constructible_v<NetworkManagerFacts, Platform::BusSource>);
static_assert(!std::is_constructible_v<SystemClockFacts, std::nullptr_t>);

// Given empty, from a caller that passed on what it was given, each kind stops the part's
// environment at once, naming its type.
TEST(KioskPartsDeathTest, ACollaboratorGivenEmptyIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto* helper = StandIn<HelperChannel>();
  auto* clock = StandIn<Platform::Clock>();
  const LogFn log = [](std::string_view, std::optional<CSLevel>) {};
  const auto settings = [&](Platform::Clock* c, LogFn l, std::function<bool()> gate) {
    TerminalSettings::Environment env{
        .clock = c,
        .helper = helper,
        .kioskGate = std::move(gate),
        .log = std::move(l),
        .knownZone = [](const std::string&, std::function<void(bool)>) {},
        .clockState = [](const Json&, std::function<void(Json)>) {}};
    (void)env;
  };
  EXPECT_DEATH(settings(nullptr, log, [] { return true; }),
               "a required collaborator was given empty.*Clock");
  EXPECT_DEATH(settings(clock, LogFn(), [] { return true; }),
               "a required collaborator was given empty.*CSLevel");
  EXPECT_DEATH(settings(clock, log, nullptr),
               "a required collaborator was given empty.*bool ?\\(\\)");
}

// A bus source lacking a way in counts as none.
TEST(KioskPartsDeathTest, SystemServiceReadersGivenAnEmptyBusAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NetworkManagerWifi(NetworkManagerWifi::Options{.bus = Platform::BusSource{}}),
               "a required collaborator was given empty.*BusSource");
  EXPECT_DEATH(NetworkManagerFacts(Platform::BusSource{}),
               "a required collaborator was given empty.*BusSource");
  EXPECT_DEATH(SystemClockFacts(Platform::BusSource{}),
               "a required collaborator was given empty.*BusSource");
  Platform::BusSource onlyConnect;
  onlyConnect.connect = [] { return static_cast<GDBusConnection*>(nullptr); };
  EXPECT_DEATH(BluezBluetooth(*StandIn<Platform::MainExecutor>(),
                              BluezBluetooth::Options{.bus = onlyConnect}),
               "a required collaborator was given empty.*BusSource");
}

} // namespace
} // namespace Quorvane::Kiosk
