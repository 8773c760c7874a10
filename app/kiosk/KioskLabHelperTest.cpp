// End to end as root: the terminal operations of a process running as the kiosk account, through
// the helper client, against the lab build of the daemon (enrolled with the lab portal).
#include "app/kiosk/TerminalSettings.h"
#include "kioskhelper/KioskTestSupport.h"
#include "lab/pki/LabPki.h"
#include "lab/portal/LabPortal.h"
#include "platform/ipc/IpcFrame.h"

#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace Quorvane;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {

// Answers on the calling thread: the child has no main loop and waits anyway.
struct BlockingChannel : Quorvane::Kiosk::HelperChannel {
  explicit BlockingChannel(const Quorvane::Kiosk::KioskHelperClient& client) : client(client) {}
  void Send(json request, double timeout, Done done) override {
    done(client.SendSync(request, timeout));
  }
  const Quorvane::Kiosk::KioskHelperClient& client;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs this program's KioskAppChild.Terminal as `uid` and gives what it printed after "REPLY ".
json TerminalAsUser(uint32_t uid, const std::string& socket, const std::string& unit) {
  int out[2];
  if (pipe(out) != 0)
    return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string spec = "QV_KIOSK_APP_CHILD=" + std::to_string(uid) + "\n" + socket + "\n" + unit;
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  std::vector<char*> env = {spec.data(), asan.data(), nullptr};
  std::string exe = SelfExe();
  std::string filter = "--gtest_filter=KioskAppChild.Terminal";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[4096];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, size_t(n));
  close(out[0]);
  int status = 0;
  if (rc == 0)
    waitpid(pid, &status, 0);
  auto marker = text.find("REPLY ");
  if (marker == std::string::npos)
    return {{"child", text}};
  return json::parse(text.substr(marker + 6, text.find('\n', marker) - marker - 6), nullptr, false);
}

class KioskLabHelperTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "runs the daemon as root from a root-owned directory under /run";
    char runTemplate[] = "/run/qv-kiosk-app-XXXXXX";
    ASSERT_TRUE(mkdtemp(runTemplate));
    run_ = runTemplate;
    chmod(run_.c_str(), 0755);
    helper_ = run_ / "QuorvaneKioskHelperLab";
    std::filesystem::copy_file(QV_KIOSK_LAB_HELPER, helper_);
    chmod(helper_.c_str(), 0755);
    unit_ = run_ / "quorvane-kioskd.socket";
    WriteText(unit_, "[Socket]\n");
    std::string rootTemplate =
        (std::filesystem::temp_directory_path() / "qv-kiosk-approot-XXXXXX").string();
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

  // As systemd would: the listening socket as fd 3 with LISTEN_FDS and LISTEN_PID.
  void StartHelper() {
    socket_ = (run_ / "kioskd.sock").string();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(socket_.c_str(), 0666);
    ASSERT_EQ(listen(fd, 16), 0);
    std::string script = "LISTEN_FDS=1 LISTEN_PID=$$ exec \"$0\" --root \"$1\" --app \"$2\" "
                         "--ca \"$3\" --record \"$4\" 2>>\"$5\"";
    std::vector<std::string> args = {"/bin/sh",
                                     "-c",
                                     script,
                                     helper_.string(),
                                     root_.string(),
                                     SelfExe(),
                                     files_.caPem.string(),
                                     (run_ / "commands.jsonl").string(),
                                     (run_ / "helper.log").string()};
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

  std::filesystem::path run_, root_, helper_, unit_;
  std::string socket_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<Lab::LabPortal> portal_;
  pid_t pid_ = -1;
};

} // namespace

TEST_F(KioskLabHelperTest, UnlockSetPowerAndSyncTimeThroughTheDaemon) {
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(run_ / "helper.log"); }, 10s));
  auto begin = Call({{"cmd", "pair.begin"}});
  ASSERT_EQ(begin["ok"], true) << begin << ReadText(run_ / "helper.log");
  std::string code = begin["code"];
  portal_->Claim(code, {{"exitPassword", "Kiosk Exit"}});
  auto check = Call({{"cmd", "pair.check"}, {"code", code}});
  ASSERT_EQ(check["provisioned"], true) << check << ReadText(run_ / "helper.log");
  uint32_t kiosk = KioskUid();
  ASSERT_NE(kiosk, 0u);

  auto replies = TerminalAsUser(kiosk, socket_, unit_.string());
  ASSERT_TRUE(replies.is_array()) << replies << ReadText(run_ / "helper.log");
  ASSERT_EQ(replies.size(), 5u) << replies;
  EXPECT_EQ(replies[0], (json{{"ok", true}, {"expiresInSeconds", 600}}));
  EXPECT_EQ(replies[1]["ok"], true) << replies[1];
  EXPECT_EQ(replies[1]["sleepMinutes"], 20) << replies[1];
  EXPECT_FALSE(replies[1].contains("unlockToken"));
  EXPECT_EQ(replies[2]["ok"], true) << replies[2] << ReadText(run_ / "helper.log");
  EXPECT_EQ(replies[3], (json{{"ok", true}}));
  EXPECT_EQ(replies[4], (json{{"ok", false}, {"error", "not_unlocked"}}));
}

// Not a test of its own: the body of the kiosk-account child above. It unlocks, sets the power
// settings, syncs the clock, locks, and tries once more.
TEST(KioskAppChild, Terminal) {
  const char* spec = getenv("QV_KIOSK_APP_CHILD");
  if (!spec)
    GTEST_SKIP() << "runs only as a child of KioskLabHelperTest";
  std::string text = spec;
  auto first = text.find('\n'), second = text.find('\n', first + 1);
  uid_t uid = uid_t(std::stoul(text.substr(0, first)));
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(uid, uid, uid), 0);
  ASSERT_EQ(setresuid(uid, uid, uid), 0);
  Quorvane::Kiosk::KioskHelperClient client(
      {text.substr(first + 1, second - first - 1), {text.substr(second + 1)}, 0, nullptr});
  BlockingChannel channel(client);
  Quorvane::Kiosk::TerminalSettings::Environment env;
  env.helper = &channel;
  env.kioskGate = [] { return true; };
  auto settings = std::make_shared<Quorvane::Kiosk::TerminalSettings>(std::move(env));
  json replies = json::array();
  auto call = [&](const std::string& op, json args) {
    settings->Handle(op, args, [&](std::optional<json> reply) {
      replies.push_back(reply ? *reply : json("unknown"));
    });
  };
  call("unlock", json::array({"kiosk exit"}));
  call("setPower", json::array({{{"screenOffMinutes", 10}, {"sleepMinutes", 20}}}));
  call("syncTime", json::array());
  call("lock", json::array());
  call("syncTime", json::array());
  std::printf("REPLY %s\n", replies.dump().c_str());
  std::fflush(stdout);
}
