// End to end as root: the lab build of the daemon, started by this test as systemd would (a
// listening socket as fd 3) from a root-owned directory under /run, on a temporary root, talking
// to the lab portal; requests come from this test and from children running as the kiosk uid.
#include "kioskhelper/KioskTestSupport.h"
#include "lab/pki/LabPki.h"
#include "lab/portal/LabPortal.h"
#include "platform/ipc/IpcFrame.h"

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class KioskLabDaemonTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "runs the daemon as root from a root-owned directory under /run";
    char runTemplate[] = "/run/qv-kiosk-e2e-XXXXXX";
    ASSERT_TRUE(mkdtemp(runTemplate));
    run_ = runTemplate;
    chmod(run_.c_str(), 0755);
    helper_ = run_ / "QuorvaneKioskHelperLab";
    std::filesystem::copy_file(QV_KIOSK_LAB_HELPER, helper_);
    chmod(helper_.c_str(), 0755);
    std::string rootTemplate =
        (std::filesystem::temp_directory_path() / "qv-kiosk-root-XXXXXX").string();
    root_ = mkdtemp(rootTemplate.data());
    chmod(root_.c_str(), 0755);
    for (const char* file : {"passwd", "group", "shadow", "gshadow", "login.defs"}) {
      std::filesystem::create_directories(root_ / "etc");
      std::filesystem::copy_file(std::filesystem::path("/etc") / file, root_ / "etc" / file);
    }
    std::filesystem::create_directories(root_ / "home");
    WriteText(root_ / "sys/class/rtc/rtc0/wakealarm", "");
    files_ = Lab::MakeLoopbackPki().WriteFiles(root_ / "pki");
    portal_ = std::make_unique<Lab::LabPortal>(
        Lab::LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(portal_->Start(&error)) << error;
    std::filesystem::create_directories(root_ / "var/lib/quorvane/kiosk");
    auto state = root_ / "var/lib/quorvane/kiosk/state.json";
    WriteText(state, json{{"authBaseUrl", portal_->BaseUrl()}}.dump());
    chmod(state.c_str(), 0600);
    StartHelper();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (portal_)
      portal_->Stop();
    if (!run_.empty())
      std::filesystem::remove_all(run_);
    if (!root_.empty())
      std::filesystem::remove_all(root_);
  }

  // Activation: a listening socket as fd 3, LISTEN_FDS=1 and LISTEN_PID of the helper itself.
  void StartHelper() {
    socket_ = (run_ / "kioskd.sock").string();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(socket_.c_str(), 0666);
    ASSERT_EQ(listen(fd, 16), 0);
    record_ = run_ / "commands.jsonl";
    std::string script = "LISTEN_FDS=1 LISTEN_PID=$$ exec \"$0\" --root \"$1\" --app \"$2\" "
                         "--ca \"$3\" --record \"$4\" 2>>\"$5\"";
    std::string self = SelfExe();
    std::string log = (run_ / "helper.log").string();
    std::vector<std::string> args = {"/bin/sh",
                                     "-c",
                                     script,
                                     helper_.string(),
                                     root_.string(),
                                     self,
                                     files_.caPem.string(),
                                     record_.string(),
                                     log};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 3);
    std::string asan = "ASAN_OPTIONS=detect_leaks=0";
    char* env[] = {asan.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/bin/sh", &actions, nullptr, argv.data(), env), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fd);
  }
  json Call(const json& request) {
    auto result = Ipc::Call(socket_, request, 60s);
    EXPECT_EQ(result.io, Ipc::IoResult::kOk) << request << ReadText(run_ / "helper.log");
    return result.reply;
  }
  uint32_t KioskUid() {
    std::istringstream in(ReadText(root_ / "etc/passwd"));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("QuorvaneKiosk:", 0) == 0)
        return uint32_t(std::stoul(line.substr(line.find(':', 14) + 1)));
    return 0;
  }
  bool Recorded(const std::string& tool, const std::string& firstArg) {
    std::istringstream in(ReadText(record_));
    std::string line;
    while (std::getline(in, line)) {
      auto call = json::parse(line, nullptr, false);
      if (call.value("tool", "") == tool && !call["args"].empty() && call["args"][0] == firstArg)
        return true;
    }
    return false;
  }

  std::filesystem::path run_, root_, helper_, record_;
  std::string socket_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabPortal> portal_;
  pid_t pid_ = -1;
};

} // namespace

TEST_F(KioskLabDaemonTest, EnrolUnlockSetPowerAndRevoke) {
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "helper.log"); }, 10s));
  auto status = Call({{"cmd", "status"}});
  ASSERT_EQ(status["ok"], true) << status << ReadText(run_ / "helper.log");
  EXPECT_EQ(status["enrolled"], 0);

  auto begin = Call({{"cmd", "pair.begin"}});
  ASSERT_EQ(begin["ok"], true) << begin << ReadText(run_ / "helper.log");
  std::string code = begin["code"];
  EXPECT_EQ(Call({{"cmd", "pair.check"}, {"code", code}}), (json{{"ok", true}, {"paired", false}}));
  json policy = {{"screenOffMinutes", 5}, {"sleepMinutes", 30}};
  std::string token = portal_->Claim(code, {{"exitPassword", "Kiosk Exit"}, {"power", policy}});
  auto check = Call({{"cmd", "pair.check"}, {"code", code}});
  EXPECT_EQ(check["provisioned"], true) << check << ReadText(run_ / "helper.log");
  EXPECT_EQ(check["restarting"], true);
  EXPECT_EQ(check["restartInSeconds"], 10);
  EXPECT_EQ(Call({{"cmd", "restart.now"}}), (json{{"ok", true}}));
  EXPECT_TRUE(WaitFor([&] { return Recorded("/usr/bin/systemctl", "reboot"); }, 10s));

  uint32_t kiosk = KioskUid();
  ASSERT_NE(kiosk, 0u);
  EXPECT_EQ(AsUser(kiosk, socket_, {{"cmd", "status"}})["kioskSession"], 1);
  auto unlock = AsUser(kiosk, socket_, {{"cmd", "unlock"}, {"password", "kiosk exit"}});
  ASSERT_EQ(unlock["ok"], true) << unlock << ReadText(run_ / "helper.log");
  auto power = AsUser(kiosk, socket_,
                      {{"cmd", "power.set"},
                       {"unlockToken", unlock["unlockToken"]},
                       {"screenOffMinutes", 10},
                       {"sleepMinutes", 20},
                       {"schedule", {{"enabled", true}, {"days", {1, 2}}}}});
  EXPECT_EQ(power["ok"], true) << power << ReadText(run_ / "helper.log");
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
