// End to end as root: the lab build of the daemon, started by this test as systemd would (a
// listening socket as fd 3) from a root-owned directory under /run, or by a private systemd from
// the units as installed, on a temporary root, talking to the lab portal; requests come from this
// test and from children running as the kiosk uid or as an account the test makes.
#include "kioskhelper/testing/KioskLabDaemonFixture.h"
#include "kioskhelper/testing/PrivateBoot.h"

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

using namespace Quorvane;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {

const char kAutoLogin[] = "etc/lightdm/lightdm.conf.d/50-quorvane-kiosk.conf";

int RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KioskLabDaemonTest : public KioskLabDaemonFixture {
protected:
  // Pairs with the lab portal and waits until the kiosk account is provisioned.
  void Enrol(const std::string& exitPassword, std::string* token = nullptr) {
    ASSERT_TRUE(HelperStarted());
    auto begin = Call({{"cmd", "pair.begin"}});
    ASSERT_EQ(begin["ok"], true) << begin << HelperLog();
    std::string issued = portal_->Claim(begin["code"], {{"exitPassword", exitPassword}});
    if (token)
      *token = issued;
    auto check = Call({{"cmd", "pair.check"}, {"code", begin["code"]}});
    ASSERT_EQ(check["provisioned"], true) << check << HelperLog();
  }

  // The unit path of a system image: the units as the install script lays them out and enables
  // them (the programs stood in for), a drop-in that makes the service run the lab build of the
  // helper on this test's root, and the rest of a boot as bare targets.
  std::string InstalledUnits() {
    auto built = run_ / "built";
    std::filesystem::create_directories(built / "bin");
    for (const char* program : {"quorvane", "QuorvaneUSBServer", "QuorvaneKioskHelper"})
      std::filesystem::copy_file("/bin/true", built / "bin" / program);
    auto image = run_ / "image";
    EXPECT_EQ(RunTool({QV_KIOSK_INSTALL_SCRIPT, "install", "--build", built.string(), "--root",
                       image.string()}),
              0);
    auto start = run_ / "start-helper";
    WriteText(start, "#!/bin/sh\nexport ASAN_OPTIONS=detect_leaks=0\nexec '" + helper_.string() +
                         "' --root '" + root_.string() + "' --app '" + SelfExe() + "' --ca '" +
                         files_.caPem.string() + "' --record '" + record_.string() + "' 2>>'" +
                         (run_ / "helper.log").string() + "'\n");
    chmod(start.c_str(), 0755);
    auto dropIns = image / "etc/systemd/system/quorvane-kioskd.service.d";
    std::filesystem::create_directories(dropIns);
    WriteText(dropIns / "lab.conf", "[Service]\nExecStart=\nExecStart=" + start.string() + "\n");
    auto base = run_ / "base";
    std::filesystem::create_directories(base);
    for (std::string target : {"sysinit.target", "basic.target", "sockets.target",
                               "multi-user.target", "shutdown.target", "network-online.target"})
      WriteText(base / target, "[Unit]\nDescription=" + target + "\n");
    return (image / "etc/systemd/system").string() + ":" +
           (image / "usr/lib/systemd/system").string() + ":" + base.string();
  }
};

// An account the test makes on this machine, with a group of its own as the administrators'.
class KioskLabCallersTest : public KioskLabDaemonTest {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "makes accounts with useradd (run as root)";
    std::string tag = std::to_string(getpid() % 100000);
    user_ = "qvkt" + tag;
    adminGroup_ = "qvka" + tag;
    ASSERT_EQ(RunTool({"/usr/sbin/groupadd", adminGroup_}), 0);
    ASSERT_EQ(RunTool({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user_}), 0);
    const passwd* pw = getpwnam(user_.c_str());
    const group* gr = getgrnam(adminGroup_.c_str());
    ASSERT_TRUE(pw && gr);
    uid_ = pw->pw_uid;
    gid_ = gr->gr_gid;
    KioskLabDaemonTest::SetUp();
  }
  void TearDown() override {
    KioskLabDaemonTest::TearDown();
    if (!user_.empty())
      RunTool({"/usr/sbin/userdel", user_});
    if (!adminGroup_.empty())
      RunTool({"/usr/sbin/groupdel", adminGroup_});
  }
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

} // namespace

TEST_F(KioskLabCallersTest, ForeignAccountWithInjectedCodeIsRefusedAndCannotLockOutTheKiosk) {
  ASSERT_NO_FATAL_FAILURE(Enrol("Kiosk Exit"));
  uint32_t kiosk = KioskUid();
  ASSERT_NE(kiosk, 0u);
  // The application itself, run by another account with its own library preloaded.
  auto mark = run_ / "preload-mark";
  WriteText(mark, "");
  chmod(mark.c_str(), 0666);
  std::vector<std::string> inject = {std::string("LD_PRELOAD=") + QV_KIOSK_PRELOAD_PROBE,
                                     "QV_PRELOAD_MARK=" + mark.string()};
  const json refused = {{"ok", false}, {"error", "not_permitted"}};
  for (json request : {json{{"cmd", "status"}}, json{{"cmd", "maintenance"}, {"password", "guess"}},
                       json{{"cmd", "pair.begin"}}})
    EXPECT_EQ(AsUser(uid_, socket_, request, std::nullopt, inject), refused) << request;
  EXPECT_EQ(ReadText(mark), "loaded\n");
  EXPECT_NE(HelperLog().find("uid " + std::to_string(uid_) + " is not the kiosk account"),
            std::string::npos)
      << HelperLog();

  // Admitted as an administrator, its five wrong passwords lock only itself.
  json wrong = {{"cmd", "maintenance"}, {"password", "guess"}};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(AsUser(uid_, socket_, wrong, gid_)["error"], "wrong_password") << i;
  EXPECT_EQ(AsUser(uid_, socket_, wrong, gid_)["error"], "locked");
  auto unlock = AsUser(kiosk, socket_, {{"cmd", "unlock"}, {"password", "kiosk exit"}});
  EXPECT_EQ(unlock["ok"], true) << unlock << HelperLog();
}

TEST_F(KioskLabDaemonTest, StartedAtBootAfterMaintenanceRestoresAutoLoginWithoutAnyClient) {
  std::string token;
  ASSERT_NO_FATAL_FAILURE(Enrol("Kiosk Exit", &token));
  ASSERT_TRUE(std::filesystem::exists(root_ / kAutoLogin));
  EXPECT_EQ(Call({{"cmd", "maintenance"}, {"password", "kiosk exit"}}), (json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(root_ / kAutoLogin));
  EXPECT_EQ(Call({{"cmd", "status"}})["maintenance"], true);

  // The terminal restarts. Its system is the install's layout, and systemd boots it: nothing
  // connects to the helper's socket.
  StopHelper();
  size_t checkIns = portal_->DeviceFor(token).checkIns.size();
  std::filesystem::remove(run_ / "helper.log");
  PrivateBoot boot(InstalledUnits(), run_);
  if (!boot.Started(60s)) {
    if (boot.Skipped())
      GTEST_SKIP() << "no private systemd here: " << boot.Log();
    FAIL() << boot.Log();
  }
  // Active only once the helper said it is ready (Type=notify), which is after start-up.
  EXPECT_TRUE(WaitFor(
      [&] { return boot.Systemctl("is-active quorvane-kioskd.service") == "active"; }, 120s))
      << boot.Systemctl("status quorvane-kioskd.service") << boot.Log() << HelperLog();
  EXPECT_EQ(boot.Systemctl("is-active quorvane-kioskd.socket"), "active");
  EXPECT_TRUE(std::filesystem::exists(root_ / kAutoLogin)) << HelperLog();
  EXPECT_NE(HelperLog().find("maintenance over: auto-login restored"), std::string::npos)
      << HelperLog();
  // The session the restored auto-login names is one the install put where the display manager
  // looks for it, with the session's program in place.
  const std::string dropIn = ReadText(root_ / kAutoLogin);
  const auto named = dropIn.find("autologin-session=");
  ASSERT_NE(named, std::string::npos) << dropIn;
  const std::string session = dropIn.substr(named + 18, dropIn.find('\n', named) - named - 18);
  EXPECT_TRUE(std::filesystem::exists(run_ / "image/usr/share/xsessions" / (session + ".desktop")))
      << session;
  EXPECT_TRUE(std::filesystem::exists(run_ / "image/usr/lib/quorvane/quorvane-kiosk-session"));
  auto state = json::parse(ReadText(root_ / "var/lib/quorvane/kiosk/state.json"));
  EXPECT_EQ(state.value("maintenance", true), false);
  // It checks in with the portal on its own, with no app running.
  EXPECT_TRUE(WaitFor([&] { return portal_->DeviceFor(token).checkIns.size() > checkIns; }, 60s));
}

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
  EXPECT_TRUE(WaitFor([&] { return Recorded("/usr/bin/systemctl", "reboot"); }, 60s));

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
