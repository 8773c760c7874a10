// End to end as root: the lab build of the daemon, started by this test as systemd would (a
// listening socket as fd 3) from a root-owned directory under /run, on a temporary root, talking
// to the lab portal; requests come from this test and from children running as the kiosk uid.
#include "kioskhelper/testing/KioskLabDaemonFixture.h"

using namespace Quorvane;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {
class KioskLabDaemonTest : public KioskLabDaemonFixture {};
} // namespace

TEST_F(KioskLabDaemonTest, EnrolUnlockSetPowerAndRevoke) {
  ASSERT_TRUE(HelperStarted());
  auto status = Call({{"cmd", "status"}});
  ASSERT_EQ(status["ok"], true) << status << HelperLog();
  EXPECT_EQ(status["enrolled"], 0);

  auto begin = Call({{"cmd", "pair.begin"}});
  ASSERT_EQ(begin["ok"], true) << begin << HelperLog();
  std::string code = begin["code"];
  EXPECT_EQ(Call({{"cmd", "pair.check"}, {"code", code}}), (json{{"ok", true}, {"paired", false}}));
  json policy = {{"screenOffMinutes", 5}, {"sleepMinutes", 30}};
  std::string token = portal_->Claim(code, {{"exitPassword", "Kiosk Exit"}, {"power", policy}});
  auto check = Call({{"cmd", "pair.check"}, {"code", code}});
  EXPECT_EQ(check["provisioned"], true) << check << HelperLog();
  EXPECT_EQ(check["restarting"], true);
  EXPECT_EQ(check["restartInSeconds"], 10);
  EXPECT_EQ(Call({{"cmd", "restart.now"}}), (json{{"ok", true}}));
  EXPECT_TRUE(WaitFor([&] { return Recorded("/usr/bin/systemctl", "reboot"); }, 10s));

  uint32_t kiosk = KioskUid();
  ASSERT_NE(kiosk, 0u);
  EXPECT_EQ(AsUser(kiosk, socket_, {{"cmd", "status"}})["kioskSession"], 1);
  auto unlock = AsUser(kiosk, socket_, {{"cmd", "unlock"}, {"password", "kiosk exit"}});
  ASSERT_EQ(unlock["ok"], true) << unlock << HelperLog();
  auto power = AsUser(kiosk, socket_,
                      {{"cmd", "power.set"},
                       {"unlockToken", unlock["unlockToken"]},
                       {"screenOffMinutes", 10},
                       {"sleepMinutes", 20},
                       {"schedule", {{"enabled", true}, {"days", {1, 2}}}}});
  EXPECT_EQ(power["ok"], true) << power << HelperLog();
  EXPECT_EQ(power["policy"], (json{{"screenOffMinutes", 5},
                                   {"sleepMinutes", 30},
                                   {"schedule",
                                    {{"enabled", false},
                                     {"sleepAt", "22:00"},
                                     {"wakeAt", "07:00"},
                                     {"days", {1, 2, 3, 4, 5}}}}}));
  EXPECT_EQ(ReadText(root_ / "etc/systemd/logind.conf.d/50-quorvane-kiosk-power.conf"),
            "[Login]\nIdleAction=suspend\nIdleActionSec=20min\n");
  EXPECT_TRUE(std::filesystem::exists(root_ / "etc/systemd/system/quorvane-kiosk-wake.timer"));
  EXPECT_TRUE(Recorded("/usr/bin/systemctl", "enable"));

  portal_->Revoke(token);
  EXPECT_EQ(AsUser(kiosk, socket_, {{"cmd", "unlock"}, {"password", "kiosk exit"}})["error"],
            "not_enrolled");
  EXPECT_EQ(json::parse(ReadText(root_ / "var/lib/quorvane/kiosk/state.json")),
            (json{{"authBaseUrl", portal_->BaseUrl()}}));
  for (const char* gone : {"etc/systemd/user/quorvane-kiosk.service",
                           "etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf",
                           "etc/X11/xorg.conf.d/50-quorvane-kiosk.conf",
                           "etc/systemd/logind.conf.d/50-quorvane-kiosk-power.conf",
                           "etc/systemd/system/quorvane-kiosk-wake.timer",
                           "var/lib/quorvane/kiosk/Branding", "home/QuorvaneKiosk"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / gone))) << gone;
  EXPECT_EQ(KioskUid(), 0u);
  EXPECT_EQ(Call({{"cmd", "status"}})["enrolled"], 0);
}
