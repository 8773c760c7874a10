// Each kiosk part refuses to be made without a collaborator it needs, naming it, before it starts
// anything: one left out would otherwise fail only when the terminal's user first reaches it.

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
#include "app/kiosk/TerminalSettingsTestEnvironment.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/testing/MissingCollaborators.h"

#include <gtest/gtest.h>

namespace Quorvane::Kiosk {
namespace {

using Platform::Testing::ExpectEachOmissionRefused;
using Platform::Testing::StandIn;

TEST(KioskPartsDeathTest, EachMissingCollaboratorIsNamedAndRefused) {
  auto* main = StandIn<Platform::MainExecutor>();
  TerminalBluetooth::Environment bluetooth;
  bluetooth.host = StandIn<BluetoothHost>();
  bluetooth.main = main;
  bluetooth.screens = StandIn<Platform::ScreenProvider>();
  bluetooth.panels = StandIn<LabelPanels>();
  bluetooth.log = [](std::string_view, std::optional<CSLevel>) {};
  ExpectEachOmissionRefused<TerminalBluetooth::Environment>(
      "terminal Bluetooth", bluetooth,
      {{"host", [](auto& e) { e.host = nullptr; }},
       {"main", [](auto& e) { e.main = nullptr; }},
       {"screens", [](auto& e) { e.screens = nullptr; }},
       {"panels", [](auto& e) { e.panels = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](TerminalBluetooth::Environment env) { TerminalBluetooth part(std::move(env)); });

  TerminalIdentify::Environment identify;
  identify.screens = StandIn<Platform::ScreenProvider>();
  identify.displays = StandIn<DisplaySource>();
  identify.panels = StandIn<LabelPanels>();
  identify.main = main;
  ExpectEachOmissionRefused<TerminalIdentify::Environment>(
      "terminal identify", identify,
      {{"screens", [](auto& e) { e.screens = nullptr; }},
       {"displays", [](auto& e) { e.displays = nullptr; }},
       {"panels", [](auto& e) { e.panels = nullptr; }},
       {"main", [](auto& e) { e.main = nullptr; }}},
      [](TerminalIdentify::Environment env) { TerminalIdentify part(std::move(env)); });

  // The menu reveal's collaborators are required by type (KioskMenuRevealTest makes it whole).
  static_assert(!std::is_default_constructible_v<KioskMenuReveal::Environment>);

  DisplayChanges::Environment changes;
  changes.displays = StandIn<DisplayConfigurator>();
  changes.main = main;
  changes.log = [](std::string_view, std::optional<CSLevel>) {};
  changes.settings = StandIn<Platform::Settings>();
  ExpectEachOmissionRefused<DisplayChanges::Environment>(
      "display changes", changes,
      {{"displays", [](auto& e) { e.displays = nullptr; }},
       {"main", [](auto& e) { e.main = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }},
       {"settings", [](auto& e) { e.settings = nullptr; }}},
      [](DisplayChanges::Environment env) { DisplayChanges part(std::move(env)); });

  KioskDesktop::Environment desktop;
  desktop.screens = StandIn<DesktopScreens>();
  desktop.main = main;
  ExpectEachOmissionRefused<KioskDesktop::Environment>(
      "kiosk desktop", desktop,
      {{"screens", [](auto& e) { e.screens = nullptr; }},
       {"main", [](auto& e) { e.main = nullptr; }}},
      [](KioskDesktop::Environment env) { KioskDesktop part(std::move(env)); });

  KioskIdleHint::Environment idle;
  idle.main = main;
  idle.idleTime = [] { return std::optional<std::chrono::milliseconds>(); };
  idle.setHint = [](bool, std::function<void(bool)>) {};
  idle.log = [](std::string_view, std::optional<CSLevel>) {};
  ExpectEachOmissionRefused<KioskIdleHint::Environment>(
      "idle hint", idle,
      {{"main", [](auto& e) { e.main = nullptr; }},
       {"idleTime", [](auto& e) { e.idleTime = nullptr; }},
       {"setHint", [](auto& e) { e.setHint = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }}},
      [](KioskIdleHint::Environment env) { KioskIdleHint part(std::move(env)); });

  // The unlock's expiry is timed on this clock, never the process's own; without the helper the
  // gated operations would answer as if it had refused, without the gate or the clock facts a
  // settings page would wait on an answer that never comes.
  auto settings =
      TerminalSettingsTestEnvironment(*StandIn<Platform::Clock>(), *StandIn<HelperChannel>());
  ExpectEachOmissionRefused<TerminalSettings::Environment>(
      "terminal settings", settings,
      {{"clock", [](auto& e) { e.clock = nullptr; }},
       {"helper", [](auto& e) { e.helper = nullptr; }},
       {"kioskGate", [](auto& e) { e.kioskGate = nullptr; }},
       {"log", [](auto& e) { e.log = nullptr; }},
       {"knownZone", [](auto& e) { e.knownZone = nullptr; }},
       {"clockState", [](auto& e) { e.clockState = nullptr; }}},
      [](TerminalSettings::Environment env) { TerminalSettings part(std::move(env)); });
}

// The readers of system services are handed their bus: made without one, none of them reaches for
// the system bus of its own accord.
TEST(KioskPartsDeathTest, SystemServiceReadersMadeWithoutABusAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NetworkManagerWifi(NetworkManagerWifi::Options{}),
               "NetworkManager Wi-Fi made without: bus\n");
  EXPECT_DEATH(NetworkManagerFacts(Platform::BusSource{}),
               "NetworkManager facts made without: bus\n");
  EXPECT_DEATH(SystemClockFacts(Platform::BusSource{}), "clock facts made without: bus\n");
  EXPECT_DEATH(BluezBluetooth(*StandIn<Platform::MainExecutor>(), BluezBluetooth::Options{}),
               "Bluetooth stack made without: bus\n");
}

} // namespace
} // namespace Quorvane::Kiosk
