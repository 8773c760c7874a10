// The socket service over a real unix socket: frames, peer checks and the uid rules, with
// requests sent by copies of this test program dropped to the kiosk account's uid and to nobody.
#include "kioskhelper/KioskServer.h"
#include "kioskhelper/KioskTestSupport.h"
#include "platform/ipc/IpcFrame.h"

#include <future>
#include <grp.h>
#include <spawn.h>
#include <sys/socket.h>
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
    ASSERT_TRUE(queue_->RunAndWait([] {}, 30s)); // the first check-in provisions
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
    KioskServer::Options options;
    options.apps = {{SelfExe()}, st.st_uid};
    server_ = std::make_unique<KioskServer>(listenFd_, *daemon_, *queue_, options);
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
  uid_t uid = uid_t(std::stoul(text.substr(0, first)));
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setresgid(uid, uid, uid), 0);
  ASSERT_EQ(setresuid(uid, uid, uid), 0);
  auto result = Ipc::Call(text.substr(first + 1, second - first - 1),
                          json::parse(text.substr(second + 1)), 20s);
  std::printf("REPLY %s\n", result.io == Ipc::IoResult::kOk ? result.reply.dump().c_str()
                                                            : "{\"io\":\"failed\"}");
  std::fflush(stdout);
}

TEST_F(KioskServerTest, UidRulesForTheKioskAccountNobodyAndForeignTokens) {
  const uint32_t nobody = 65534;
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "status"}})["kioskSession"], 1);
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "status"}})["kioskSession"], 0);
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "unlock"}, {"password", "pw"}})["error"],
            "not_permitted");
  EXPECT_EQ(AsUser(nobody, socketPath_, {{"cmd", "session.report"}})["error"], "not_permitted");
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, {{"cmd", "session.report"}, {"live", true}}),
            (json{{"ok", true}}));
  auto unlock = AsUser(kioskUid_, socketPath_, {{"cmd", "unlock"}, {"password", "PW "}});
  ASSERT_EQ(unlock["ok"], true) << unlock << logs_.All();
  json get = {{"cmd", "power.get"}, {"unlockToken", unlock["unlockToken"]}};
  EXPECT_EQ(AsUser(kioskUid_, socketPath_, get)["ok"], true);
  EXPECT_EQ(AsUser(nobody, socketPath_, get)["error"], "not_unlocked"); // a foreign token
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
