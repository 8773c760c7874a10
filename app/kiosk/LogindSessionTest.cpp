// The power request and the idle hint against logind's mock on a private bus, and the idle
// hint's polling rules on a manual executor.
#include "app/kiosk/LogindSession.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/testing/DbusMockSuite.h"
#include "platform/testing/GivenBus.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;

namespace {

class LogindMock : public Platform::Testing::DbusMockSuite {
protected:
  static void SetUpTestSuite() {
    StartMock({"--session", "--template", "logind"}, "org.freedesktop.login1");
  }
  Platform::BusSource Bus() { return Platform::Testing::GivenBus(conn_); }
};

// A bus that cannot be reached is an answered failure, and no other bus is asked instead.
TEST_F(LogindMock, WithoutTheBusNothingIsAskedAndTheAnswerSaysSo) {
  EXPECT_EQ(RequestLogindPower(true, Platform::Testing::UnreachableBus()),
            "the system bus is not reachable");
  EXPECT_FALSE(SetLogindIdleHint(true, Platform::Testing::UnreachableBus()));
  EXPECT_TRUE(Calls("/org/freedesktop/login1", "Reboot").empty());
}

TEST_F(LogindMock, RestartAndShutDownGoToLogindWithoutAskingAnyone) {
  EXPECT_EQ(RequestLogindPower(true, Bus()), std::nullopt);
  EXPECT_EQ(RequestLogindPower(false, Bus()), std::nullopt);
  EXPECT_EQ(Calls("/org/freedesktop/login1", "Reboot"), std::vector<std::string>{"false"});
  EXPECT_EQ(Calls("/org/freedesktop/login1", "PowerOff"), std::vector<std::string>{"false"});
}

TEST_F(LogindMock, IdleHintGoesToOurOwnSessionAndARefusalIsAFailure) {
  // Without a session for our pid logind has nothing to set.
  EXPECT_FALSE(SetLogindIdleHint(true, Bus()));
  g_variant_unref(Mock("/org/freedesktop/login1", "AddSession",
                       g_variant_new("(ssusb)", "c7", "seat0", static_cast<guint32>(getuid()),
                                     "QuorvaneKiosk", TRUE)));
  std::string code = "ret = '/org/freedesktop/login1/session/c7'";
  g_variant_unref(Mock("/org/freedesktop/login1", "AddMethod",
                       g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "GetSessionByPID",
                                     "u", "o", code.c_str())));
  EXPECT_TRUE(SetLogindIdleHint(true, Bus()));
  EXPECT_TRUE(SetLogindIdleHint(false, Bus()));
  EXPECT_EQ(Calls("/org/freedesktop/login1/session/c7", "SetIdleHint"),
            (std::vector<std::string>{"true", "false"}));
}

TEST(KioskIdleHintTest, TellsLogindOnlyOnChangesAndRetriesARefusalQuietly) {
  Platform::ManualExecutor main;
  std::optional<std::chrono::milliseconds> idle = 0ms;
  bool accept = true;
  std::vector<bool> sent;
  std::vector<std::string> lines;
  std::function<void(bool)> later; // held: logind has not answered yet
  bool hold = false;
  KioskIdleHint hint({&main, [&] { return idle; },
                      [&](bool h, std::function<void(bool)> answered) {
                        sent.push_back(h);
                        if (hold)
                          later = std::move(answered);
                        else
                          answered(accept);
                      },
                      [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); }});
  hint.Start();
  EXPECT_EQ(sent, std::vector<bool>{false});
  main.Advance(20s);
  EXPECT_EQ(sent.size(), 1u) << "unchanged: not sent again";
  idle = 61s;
  main.Advance(5s);
  EXPECT_EQ(sent, (std::vector<bool>{false, true}));
  idle = std::nullopt; // the X server stopped answering: keep what logind has
  main.Advance(10s);
  EXPECT_EQ(sent.size(), 2u);
  idle = 1s;
  accept = false;
  main.Advance(15s);
  EXPECT_EQ(sent, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(lines, std::vector<std::string>{"[Kiosk] idle hint refused by logind"});
  accept = true;
  main.Advance(5s);
  EXPECT_EQ(hint.Hint(), false);
  // While logind has not answered, the polls ask nothing more.
  hold = true;
  idle = 70s;
  main.Advance(20s);
  EXPECT_EQ(sent.size(), 7u) << "one request in flight";
  later(true);
  EXPECT_EQ(hint.Hint(), true);
}

} // namespace
