// The USB redirection controller on the daemon's route: its replies and loss, serving again
// once the old helper or the old connection has gone, the takeover question, and the daemon's
// registration read from its unit files.

#include "app/usb/UsbRedirection.h"
#include "app/usb/testing/RedirectionRig.h"
#include "app/usb/testing/UsbFakes.h"
#include "app/usb/testing/UsbTestLog.h"

#include "platform/services/testing/FakeServiceRegistry.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace Quorvane::Usb {
namespace UsbRedirectionDaemonTestLocal {
namespace {

using namespace Testing;
using Kind = UsbHelperState::Kind;
using Rig = RedirectionRig;

TEST(UsbRedirection, DaemonServeReplies) {
  struct Case {
    std::optional<UsbServeResult> reply;
    UsbHelperState state;
    std::set<std::string> selected;
  };
  UsbServeResult ok;
  ok.ok = true;
  ok.served = {"a"};
  ok.refused = {{"b", "held by usbhid"}};
  UsbServeResult busy;
  busy.code = 3;
  busy.busy = true;
  UsbServeResult none;
  none.code = 2;
  UsbServeResult other;
  other.code = 1;
  Case cases[] = {
      {ok, {Kind::running, 0}, {"a"}},
      {busy, {Kind::busy, 0}, {"a", "b"}},
      {none, {Kind::refused, 0}, {}},
      {other, UsbHelperState::Failed(1), {"a", "b"}},
      {std::nullopt, {Kind::serviceStopped, 0}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    Rig rig(UsbDaemonStatus::enabled);
    rig.Ready();
    rig.daemonSpare->reply = c.reply;
    rig.usb->SetDevice("a", true);
    rig.usb->SetDevice("b", true);
    // The second serve waits for the first one's connection to end, on the bridge's thread.
    ASSERT_TRUE(Eventually([&] {
      rig.Pump();
      return rig.daemonSpare->served.size() == 2;
    }));
    EXPECT_EQ(rig.daemonSpare->served.back(), (std::vector<std::string>{"a", "b"}));
    // The first serve was still queued when the second selection stopped it: a stop ahead of
    // it would find nothing to stop.
    EXPECT_EQ(rig.daemonSpare->calls, (std::vector<std::string>{"serve", "stop", "serve"}));
    EXPECT_TRUE(rig.daemonSpare->fdWasSocket.back());
    EXPECT_EQ(rig.S().helperState, c.state);
    EXPECT_EQ(rig.S().selected, c.selected);
    EXPECT_TRUE(rig.runner.launches.empty());
  }
}

TEST(UsbRedirection, DaemonLossReportedOnceAndRouteChanges) {
  Rig rig(UsbDaemonStatus::enabled);
  rig.Ready();
  UsbServeResult ok;
  ok.ok = true;
  ok.served = {"a"};
  rig.daemonSpare->reply = ok;
  rig.usb->SetDevice("a", true);
  rig.Pump();
  ASSERT_EQ(rig.S().helperState.kind, Kind::running);
  rig.daemonSpare->onServeLost();
  rig.daemonSpare->onServeLost();
  rig.Pump();
  EXPECT_EQ(rig.S().helperState.kind, Kind::serviceStopped);
  EXPECT_EQ(rig.log.Count("[USB] daemon connection lost while serving"), 1u);
  // An administrator disables the socket: the next activation moves serving to the helper.
  rig.units.units[kDaemonSocketUnit] = Platform::UnitFileState::disabled;
  rig.usb->AppActivated();
  rig.Pump();
  EXPECT_EQ(rig.S().daemonStatus, UsbDaemonStatus::requiresApproval);
  EXPECT_EQ(rig.S().approvalCommand, kDaemonEnableCommand);
  EXPECT_EQ(rig.log.Count("[USB] serving through the user-level helper"), 1u);
  EXPECT_EQ(rig.runner.launches.size(), 1u);
  // Turning the switch off stops the helper and forgets the selection; the session stays.
  rig.usb->SetEnabled(false);
  EXPECT_EQ(rig.S().selected.size(), 0u);
  EXPECT_EQ(rig.runner.terminated.back(), rig.runner.launches[0].pid);
  EXPECT_EQ(rig.S().sessionState, UsbSessionState::ready);
  EXPECT_EQ(rig.settings.Get(kUsbRedirectionKey), nlohmann::json(false));
}

// A helper that ignores SIGTERM does not hold the next serve for good: after the wait's limit the
// new helper starts anyway, with a log line.
TEST(UsbRedirection, ServingAgainWaitsForTheOldHelperBounded) {
  Rig rig;
  rig.Ready();
  rig.usb->SetDevice("a", true);
  rig.usb->SetDevice("b", true);
  EXPECT_EQ(rig.runner.terminated, std::vector<pid_t>{4000});
  rig.main.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(rig.runner.launches.size(), 1u);
  rig.main.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(rig.runner.launches.size(), 2u);
  EXPECT_EQ(rig.log.Count("[USB] helper pid 4000 still running after 5000 ms; serving anyway"), 1u);
  // Its exit when it finally comes starts nothing more.
  rig.runner.launches[0].onExit({9, true});
  rig.Pump();
  EXPECT_EQ(rig.runner.launches.size(), 2u);
  EXPECT_EQ(rig.S().helperState.kind, Kind::running);
}

// The daemon enabled while a helper serves moves serving to the daemon; the daemon could not
// capture what the old helper still holds and would refuse it, dropping it from the selection,
// so it is asked only once that helper has gone (or at the wait's limit).
TEST(UsbRedirection, ServingMovedToTheDaemonWaitsForTheOldHelper) {
  for (bool exits : {true, false}) {
    SCOPED_TRACE(exits ? "the helper exits" : "the helper lingers");
    Rig rig(UsbDaemonStatus::requiresApproval);
    rig.Ready();
    UsbServeResult ok;
    ok.ok = true;
    ok.served = {"a"};
    rig.daemonSpare->reply = ok;
    rig.usb->SetDevice("a", true);
    ASSERT_EQ(rig.runner.launches.size(), 1u);
    rig.units.units[kDaemonSocketUnit] = Platform::UnitFileState::enabled;
    rig.usb->AppActivated();
    rig.Pump();
    EXPECT_EQ(rig.runner.terminated, std::vector<pid_t>{rig.runner.launches[0].pid});
    EXPECT_TRUE(rig.daemonSpare->served.empty()) << "asked while the old helper holds the device";
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    if (exits)
      rig.runner.launches[0].onExit({15, true});
    else
      rig.main.Advance(std::chrono::milliseconds(5000));
    rig.Pump();
    EXPECT_EQ(rig.daemonSpare->served, std::vector<std::vector<std::string>>{{"a"}});
    EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    EXPECT_EQ(rig.runner.launches.size(), 1u);
  }
}

// Serving again through the daemon: its stopped session tells the machine the devices have gone
// over the old connection and then closes it, and only then is the next serve asked for (the
// new connection would cut the old one). A session that keeps its connection past the wait's
// limit has it cut, and the serve goes ahead.
TEST(UsbRedirection, ServingAgainThroughTheDaemonWaitsForItsOldConnection) {
  for (bool closes : {true, false}) {
    SCOPED_TRACE(closes ? "the daemon closes its end" : "the daemon lingers");
    Rig rig(UsbDaemonStatus::enabled);
    rig.Ready();
    UsbServeResult ok;
    ok.ok = true;
    ok.served = {"a"};
    rig.daemonSpare->reply = ok;
    rig.daemonSpare->keepEnd = true;
    rig.usb->SetDevice("a", true);
    rig.Pump();
    const int end = rig.daemonSpare->kept;
    ASSERT_GE(end, 0);
    rig.usb->SetDevice("b", true);
    rig.Pump();
    EXPECT_EQ(rig.daemonSpare->stops, 1);
    EXPECT_EQ(rig.daemonSpare->served.size(), 1u) << "asked while the old connection was open";
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    if (closes) {
      std::vector<uint8_t> departure(8 + 12 + 250, 0);
      const uint32_t head[2] = {Usb::kFrameMagic, 12 + 250};
      std::memcpy(departure.data(), head, sizeof head);
      departure[8 + 4] = 13;
      ASSERT_EQ(send(end, departure.data(), departure.size(), MSG_NOSIGNAL),
                ssize_t(departure.size()));
      close(end);
      ASSERT_TRUE(Eventually([&] {
        rig.Pump();
        return rig.daemonSpare->served.size() == 2;
      }));
      EXPECT_EQ(rig.link->SentCount(), 1u) << "the departure came after the next serve";
    } else {
      rig.main.Advance(std::chrono::milliseconds(5000));
      rig.Pump();
      EXPECT_EQ(rig.daemonSpare->served.size(), 2u);
      EXPECT_EQ(rig.log.Count("[USB] the daemon's stopped session still held its connection after "
                              "5000 ms; cutting it and serving anyway"),
                1u);
      pollfd p{end, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 30000), 1);
      char c;
      EXPECT_EQ(read(end, &c, 1), 0) << "the lingering connection is cut";
      close(end);
    }
    EXPECT_EQ(rig.daemonSpare->served.back(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rig.S().helperState.kind, Kind::running);
    close(rig.daemonSpare->kept);
  }
}

TEST(UsbRedirection, TakeoverAskedOnceOnTheDaemonRoute) {
  Rig rig(UsbDaemonStatus::enabled);
  UsbServeResult ok;
  ok.ok = true;
  rig.daemonSpare->reply = ok;
  rig.Ready({Device("a", true, false, true, ""), Device("b")});
  rig.usb->SetDevice("a", true);
  rig.Pump();
  ASSERT_EQ(rig.asked.size(), 1u);
  EXPECT_EQ(rig.asked[0], "This USB device will be disconnected from this computer while it is "
                          "in use on the remote machine.");
  EXPECT_TRUE(rig.S().selected.empty());
  rig.pendingAnswer(false);
  EXPECT_EQ(rig.log.Count("[USB] takeover of a cancelled"), 1u);
  rig.usb->SetDevice("a", true);
  rig.Pump();
  rig.pendingAnswer(true);
  rig.Pump();
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
  rig.usb->SetDevice("a", false);
  rig.usb->SetDevice("a", true);
  rig.Pump();
  EXPECT_EQ(rig.asked.size(), 2u); // confirmed once, not asked again
  EXPECT_EQ(rig.S().selected, std::set<std::string>{"a"});
  rig.usb->SetDevice("b", true); // neither takeover nor hid: never asked
  EXPECT_EQ(rig.asked.size(), 2u);
}

TEST(UsbRedirection, DaemonRegistrationFromUnitFiles) {
  Platform::FakeServiceRegistry units;
  using U = Platform::UnitFileState;
  struct Case {
    bool helper;
    std::map<std::string, U> units;
    UsbDaemonStatus status;
  } cases[] = {
      {false,
       {{kDaemonSocketUnit, U::enabled}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::unavailable},
      {true, {}, UsbDaemonStatus::notRegistered},
      {true, {{kDaemonSocketUnit, U::enabled}}, UsbDaemonStatus::notRegistered},
      {true,
       {{kDaemonSocketUnit, U::disabled}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::requiresApproval},
      {true,
       {{kDaemonSocketUnit, U::enabled}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::enabled},
      {true,
       {{kDaemonSocketUnit, U::masked}, {kDaemonServiceUnit, U::disabled}},
       UsbDaemonStatus::unavailable},
  };
  for (const auto& c : cases) {
    units.units = c.units;
    EXPECT_EQ(ReadDaemonStatus(units, c.helper), c.status) << ToString(c.status);
  }
  // Not registered: the menu offers access while a device cannot be captured; asking never
  // escalates, it names the administrator's command.
  Rig rig;
  rig.Ready({Device("a", false)});
  EXPECT_TRUE(rig.S().shouldOfferDaemonAccess);
  rig.usb->OpenDaemonApproval();
  EXPECT_EQ(rig.log.Count("[USB] daemon register: its units are not installed"), 1u);
  rig.units.units = {{kDaemonSocketUnit, U::disabled}, {kDaemonServiceUnit, U::disabled}};
  rig.usb->OpenDaemonApproval();
  EXPECT_EQ(rig.S().daemonStatus, UsbDaemonStatus::requiresApproval);
  EXPECT_FALSE(rig.S().shouldOfferDaemonAccess);
  EXPECT_EQ(rig.log.Count(std::string("[USB] daemon approval: an administrator runs ") +
                          kDaemonEnableCommand),
            1u);
}

} // namespace
} // namespace UsbRedirectionDaemonTestLocal
} // namespace Quorvane::Usb
