// The socket service over a real unix socket: frames, peer checks and the uid rules, with
// requests sent by copies of this test program dropped to the kiosk account's uid and to nobody.
#include "kioskhelper/KioskServer.h"
#include "kioskhelper/testing/KioskTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/ipc/IpcFrame.h"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

extern char** environ;

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace Quorvane::Kiosk::Testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {

class KioskServerTest : public KioskFixture {
protected:
  static constexpr gid_t kAdminGroup = 4321;

  void SetUp() override {
    KioskFixture::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "the uid rules need children running as other users (run as root)";
    chmod(dir_.c_str(), 0755);
    PlantState({{"authBaseUrl", kBase}, {"token", "device-token"}});
    fakeHttp_.Route("POST", std::string(kBase) + "/api/kiosk/check-in",
                    [](const Platform::HttpRequest&) {
                      return Platform::FakeHttpClient::Reply(
                          200, R"({"status":"enrolled","exitPassword":"pw"})");
                    });
    queue_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.kioskd");
    auto env = Environment();
    env.queue = queue_.get();
    daemon_ = std::make_unique<KioskDaemon>(env);
    ASSERT_TRUE(queue_->RunAndWait([&] { daemon_->Start(); }, 30s));
    // The first check-in (armed on the daemon's queue at start) provisions the kiosk account.
    ASSERT_TRUE(WaitFor([&] { return daemon_->KioskAccountUid().has_value(); }, 60s))
        << logs_.All();
    socketPath_ = (dir_ / "kioskd.sock").string();
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath_.c_str());
    ASSERT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    chmod(socketPath_.c_str(), 0666);
    ASSERT_EQ(listen(listenFd_, 16), 0);
    struct stat st {};
    ASSERT_EQ(stat(SelfExe().c_str(), &st), 0);
    options_.callers.kioskUid = [this] { return daemon_->KioskAccountUid(); };
    options_.callers.adminGroup = kAdminGroup;
    options_.apps = {{SelfExe()}, st.st_uid};
    StartServer();
  }
  void StartServer() {
    server_ = std::make_unique<KioskServer>(listenFd_, *daemon_, *queue_, options_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
      close(listenFd_);
    }
    queue_.reset(); // finishes what is queued before the daemon goes
    KioskFixture::TearDown();
  }

  std::unique_ptr<Platform::ThreadSerialQueue> queue_;
  std::string socketPath_;
  int listenFd_ = -1;
  KioskServer::Options options_;
  std::unique_ptr<KioskServer> server_;
  std::thread thread_;
};

} // namespace

// Not a test of its own: the body of the child processes above.
TEST(KioskChild, Request) {
  const char* spec = getenv("QV_KIOSK_CHILD");
  if (!spec)
    GTEST_SKIP() << "runs only as a child of KioskServerTest";
  std::string text = spec;
  auto first = text.find('\n'), second = text.find('\n', first + 1);
  std::string who = text.substr(0, first);
  uid_t uid = uid_t(std::stoul(who));
  std::vector<gid_t> groups;
  if (auto slash = who.find('/'); slash != std::string::npos)
    groups.push_back(gid_t(std::stoul(who.substr(slash + 1))));
  ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
  // The primary group is nogroup, so that only the listed group can make it an administrator
  // (a uid can share its number with the administrators' gid).
  const gid_t nogroup = 65534;
  ASSERT_EQ(setresgid(nogroup, nogroup, nogroup), 0);
  ASSERT_EQ(setresuid(uid, uid, uid), 0);
  auto result = Ipc::Call(text.substr(first + 1, second - first - 1),
                          json::parse(text.substr(second + 1)), 20s);
  std::printf("REPLY %s\n", result.io == Ipc::IoResult::kOk ? result.reply.dump().c_str()
                                                            : "{\"io\":\"failed\"}");
  std::fflush(stdout);
}

// The service manager hands the same listening socket to every start of the helper: a helper
// that stops leaves it listening for the next one (a shut-down socket left every later call
// closed unanswered until the socket unit itself was restarted).
TEST_F(KioskServerTest, AStoppedServerLeavesTheSocketListeningForTheNextStart) {
  ASSERT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "status"}})["kioskSession"], 1);
  server_->Stop();
  thread_.join();
  server_.reset();
  StartServer();
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "status"}})["kioskSession"], 1);
}

TEST_F(KioskServerTest, UidRulesForTheKioskAccountNobodyAndForeignTokens) {
  const uint32_t nobody = 65534;
  const json refused = {{"ok", false}, {"error", "not_permitted"}};
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "status"}})["kioskSession"], 1);
  // Running the application is not enough: nobody is neither the kiosk account nor an
  // administrator, so nothing it asks is served.
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "status"}}), refused);
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "pair.begin"}}), refused);
  EXPECT_GE(logs_.Count("uid 65534 is not the kiosk account"), 2u) << logs_.All();
  // In the administrators' group it is served, but is still not the kiosk account.
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "status"}}, kAdminGroup)["kioskSession"], 0);
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "unlock"}, {"password", "pw"}}, kAdminGroup),
            refused);
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "session.report"}}, kAdminGroup), refused);
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "session.report"}, {"live", true}}),
            (json{{"ok", true}}));
  auto unlock = AsUser(kioskUid_, socketPath_, {{"cmd", "unlock"}, {"password", "PW "}});
  ASSERT_EQ(unlock["ok"], true) << unlock << logs_.All();
  json get = {{"cmd", "power.get"}, {"unlockToken", unlock["unlockToken"]}};
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, get)["ok"], true);
  EXPECT_EQ(AsUser(nobody, socketPath_, get, kAdminGroup)["error"], "not_unlocked"); // foreign
}

TEST_F(KioskServerTest, OneUsersIdleConnectionsDoNotShutOthersOut) {
  auto connectRaw = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath_.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // The server takes connections in order, so a status answered on the last of them shows that
  // all the idle ones before it were taken in.
  std::vector<int> idle;
  for (size_t i = 0; i < KioskServer::kMaxConnectionsPerUid; ++i)
    idle.push_back(connectRaw());
  int probe = idle.back();
  Ipc::FrameDecoder decoder;
  json reply;
  ASSERT_EQ(Ipc::WriteFrame(probe, json{{"cmd", "status"}}, 10s), Ipc::IoResult::kOk);
  ASSERT_EQ(Ipc::ReadFrame(probe, decoder, &reply, 30s), Ipc::IoResult::kOk);
  EXPECT_EQ(Ipc::Call(socketPath_, {{"cmd", "status"}}, 30s).io, Ipc::IoResult::kClosed);
  EXPECT_EQ(logs_.Count("uid 0: too many connections"), 1u) << logs_.All();
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "status"}})["kioskSession"], 1);
  for (int fd : idle)
    close(fd);
  // Once they are gone the same user is served again (the server reaps them as it polls).
  EXPECT_TRUE(WaitFor(
      [&] {
        return Ipc::Call(socketPath_, {{"cmd", "status"}}, 30s).io == Ipc::IoResult::kOk;
      },
      60s));
}

// Connects to `path` as `uid` from a thread of its own: the raw system call changes only that
// thread's credentials (glibc's setresuid would change the whole process's), and the kernel
// records them at connect. -1 when it cannot.
static int ConnectAs(const std::string& path, uid_t uid) {
  int fd = -1;
  std::thread([&] {
    if (syscall(SYS_setresuid, -1, uid, -1) != 0)
      return;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      fd = s;
    else
      close(s);
  }).join();
  return fd;
}

TEST_F(KioskServerTest, CallersItRefusesCannotShutOutTheOnesItServes) {
  // One account can act under many uids (its subordinate ones, in a user namespace), so the limit
  // per uid alone does not stop refused callers from holding every connection.
  std::vector<int> held;
  for (uid_t uid = 70000; held.size() < KioskServer::kMaxConnections; ++uid)
    for (size_t i = 0; i < KioskServer::kMaxConnectionsPerUid; ++i)
      held.push_back(ConnectAs(socketPath_, uid));
  for (int fd : held)
    ASSERT_GE(fd, 0);
  // Connections are taken in order: one more refused caller is closed unanswered, at the limit,
  // once all before it are held.
  int extra = ConnectAs(socketPath_, 70999);
  ASSERT_GE(extra, 0);
  Ipc::FrameDecoder decoder;
  json reply;
  EXPECT_EQ(Ipc::ReadFrame(extra, decoder, &reply, 30s), Ipc::IoResult::kClosed);
  EXPECT_EQ(logs_.Count("uid 70999: too many connections"), 1u) << logs_.All();

  int kiosk = ConnectAs(socketPath_, kioskUid_);
  ASSERT_GE(kiosk, 0);
  Ipc::FrameDecoder kioskDecoder;
  ASSERT_EQ(Ipc::WriteFrame(kiosk, json{{"cmd", "status"}}, 10s), Ipc::IoResult::kOk);
  ASSERT_EQ(Ipc::ReadFrame(kiosk, kioskDecoder, &reply, 30s), Ipc::IoResult::kOk) << logs_.All();
  EXPECT_EQ(reply["kioskSession"], 1);
  for (int fd : held)
    close(fd);
  close(extra);
  close(kiosk);
}

TEST_F(KioskServerTest, FramesAndStatusWhileTheQueueIsBusy) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  Ipc::FrameDecoder decoder;
  auto sendRaw = [&](const std::string& payload) {
    uint32_t n = uint32_t(payload.size());
    std::string frame = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
    frame += payload;
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
  };
  auto reply = [&] {
    json r;
    EXPECT_EQ(Ipc::ReadFrame(fd, decoder, &r, 10s), Ipc::IoResult::kOk);
    return r;
  };
  for (const char* bad : {"[1]", "\"status\"", "{", ""}) {
    sendRaw(bad);
    EXPECT_EQ(reply(), (json{{"ok", false}, {"error", "bad_request"}})) << bad;
  }
  // A long command holds the daemon's queue; status on another connection is answered at once.
  std::promise<void> release;
  auto held = release.get_future().share();
  queue_->Post([held] { held.wait(); });
  auto status = Ipc::Call(socketPath_, {{"cmd", "status"}}, 5s);
  EXPECT_EQ(status.io, Ipc::IoResult::kOk);
  EXPECT_EQ(status.reply["enrolled"], 1);
  sendRaw(R"({"cmd":"time.get"})");
  release.set_value();
  EXPECT_EQ(reply(), (json{{"ok", false}, {"error", "not_unlocked"}}));
  // Over 64 KiB: bad_request, then the connection is closed.
  sendRaw(std::string(Ipc::kMaxFramePayload + 1, ' '));
  EXPECT_EQ(reply(), (json{{"ok", false}, {"error", "bad_request"}}));
  json ignored;
  EXPECT_EQ(Ipc::ReadFrame(fd, decoder, &ignored, 10s), Ipc::IoResult::kClosed);
  close(fd);
}

TEST(KioskCallerRules, WhoMayAskIsDecidedByTheCallersIdentity) {
  KioskCallerRules rules;
  rules.kioskUid = [] { return std::optional<uid_t>(1001); };
  rules.adminGroup = 4321;
  // Session 5 is uid 1500's and active on a seat; session 6 is uid 1500's remote one.
  rules.activeOnSeat = [](const std::string& session, uid_t uid) {
    return session == "5" && uid == 1500;
  };
  struct Case {
    KioskCaller caller;
    bool admitted;
  } cases[] = {
      {{0, {}, ""}, true},                 // root
      {{1001, {1001}, ""}, true},          // the kiosk account
      {{1400, {1400, 4321}, ""}, true},    // an administrator, from any session
      {{1500, {1500}, "logind:5"}, true},  // at the terminal's seat
      {{1500, {1500}, "logind:6"}, false}, // the same user from elsewhere
      {{1600, {1600}, "logind:5"}, false}, // someone else's seat session
      {{1500, {1500}, "audit:5"}, false},  // no logind session
      {{1600, {1600, 4322}, ""}, false},   // another group
      {{65534, {65534}, ""}, false},       // nobody
  };
  for (const auto& c : cases)
    EXPECT_EQ(!KioskCallerRefusal(c.caller, rules), c.admitted)
        << c.caller.uid << " " << c.caller.session;
  // Before the kiosk account exists, its future uid is nobody special.
  rules.kioskUid = [] { return std::optional<uid_t>(); };
  EXPECT_TRUE(KioskCallerRefusal({1001, {1001}, ""}, rules));
}

// The executable check is of the process that made the connection. Another process holding the
// same connection (one that process forked, or handed it to, before it went on to run the
// program) is no part of what was checked: what it writes ends the connection unanswered, while
// the checked process's own request is served.
TEST_F(KioskServerTest, OnlyTheProcessThatWasCheckedIsHeard) {
  // Connections made once the helper asks the kernel to name writers carry them from the first.
  ASSERT_TRUE(WaitFor(
      [&] {
        int on = 0;
        socklen_t length = sizeof on;
        return getsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &on, &length) == 0 && on;
      },
      20s));
  const std::string frame = *Ipc::EncodeFrame({{"cmd", "status"}});
  const uid_t kiosk = kioskUid_;
  // A connection made by a child as the kiosk account; the child writes the request itself when
  // told so through *go, and holds on until *go closes.
  auto connectAsKiosk = [&](pid_t* child, int* go) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath_.c_str());
    int orders[2], ready[2];
    EXPECT_EQ(pipe2(orders, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    *child = fork();
    if (*child == 0) {
      close(orders[1]);
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(kiosk, kiosk, kiosk) != 0 ||
          connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        _exit(2);
      char byte = 1;
      if (write(ready[1], &byte, 1) != 1)
        _exit(3);
      while (read(orders[0], &byte, 1) == 1)
        if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
          _exit(4);
      _exit(0);
    }
    close(orders[0]);
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1) << "the child did not connect";
    close(ready[0]);
    *go = orders[1];
    return fd;
  };
  auto reply = [](int fd) {
    Ipc::FrameDecoder decoder;
    json answer;
    return Ipc::ReadFrame(fd, decoder, &answer, 20s) == Ipc::IoResult::kOk ? answer : json();
  };

  pid_t own = 0, shared = 0;
  int ownGo = -1, sharedGo = -1;
  int ownFd = connectAsKiosk(&own, &ownGo);
  int sharedFd = connectAsKiosk(&shared, &sharedGo);
  char byte = 1;
  ASSERT_EQ(write(ownGo, &byte, 1), 1);
  EXPECT_EQ(reply(ownFd)["kioskSession"], 1) << "the checked process itself was not served";
  ASSERT_EQ(write(sharedFd, frame.data(), frame.size()), ssize_t(frame.size()));
  EXPECT_EQ(reply(sharedFd), json()) << "answered a process other than the one checked";
  EXPECT_TRUE(WaitFor([&] { return logs_.Count("wrote on the connection of pid") >= 1; }, 20s))
      << logs_.All();

  for (int fd : {ownGo, sharedGo, ownFd, sharedFd})
    close(fd);
  for (pid_t child : {own, shared}) {
    kill(child, SIGKILL); // each holds the other's orders too
    waitpid(child, nullptr, 0);
  }
}
