// The helper client against a socket server run by this test (and, as root, by a child that
// dropped to nobody), and the status record's reading rules.
#include "app/kiosk/KioskHelperClient.h"
#include "app/kiosk/KioskLockdown.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/ipc/IpcFrame.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using nlohmann::json;
namespace Ipc = Quorvane::Platform::Ipc;

namespace {

// Keeps its own copy of the text, as the logger is handed only a view.
struct LogLine {
  std::string text;
  std::optional<CSLevel> level;
};

// Returns a listening socket, or -1 on failure. Binding fails when the path already exists, so a
// test that listens twice must remove the file in between.
int Listen(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // The backlog lets a client connect before the server thread has reached accept, so the tests
  // need no signal between the two.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0777);
  return fd;
}

// Serves one connection: reads one frame, records it, writes `reply` raw (or nothing).
void ServeOnce(int listener, std::optional<std::string> rawReply, json* received) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0)
    return;
  Ipc::FrameDecoder decoder;
  json request;
  if (Ipc::ReadFrame(fd, decoder, &request, std::chrono::seconds(5)) == Ipc::IoResult::kOk &&
      received)
    *received = request;
  // An empty string and no string differ: "" writes nothing and hangs up at once, while nullopt
  // keeps the connection open and silent.
  if (rawReply) {
    (void)!write(fd, rawReply->data(), rawReply->size());
  } else {
    // Stays silent until the client has given up waiting and hung up (or a minute has passed).
    pollfd hangUp{fd, POLLIN, 0};
    char byte;
    // When the client hangs up, poll wakes and read returns 0, which ends the loop.
    while (poll(&hangUp, 1, 60000) > 0 && read(fd, &byte, 1) > 0) {
    }
  }
  close(fd);
}

// Puts the payload's length before it as four bytes, lowest first: "nope" is preceded by 4, 0, 0,
// 0. It takes plain text, so payloads that are not JSON can be framed too.
std::string Frame(const std::string& payload) {
  std::string out(4, '\0');
  uint32_t n = payload.size();
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + payload;
}

// Gives each test a folder of its own with a unit file, so that the helper counts as installed,
// and a socket path on which nothing listens until the test sets it up.
class KioskHelperClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a modifiable string.
    std::string dir = (std::filesystem::temp_directory_path() / "qv-kclient-XXXXXX").string();
    dir_ = mkdtemp(dir.data());
    // mkdtemp makes the folder private to its owner; the child that drops to nobody must be able
    // to create its socket and marker here.
    chmod(dir_.c_str(), 0777);
    unit_ = dir_ / "quorvane-kioskd.socket";
    // Installed only asks whether the file exists, so the content does not matter.
    std::ofstream(unit_) << "[Socket]\n";
    socket_ = (dir_ / "k.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The log hook points back to the fixture, so a client must not outlive its test. Tests whose
  // server runs in this process pass their own effective uid.
  KioskHelperClient Client(uid_t serverUid) {
    return KioskHelperClient({socket_,
                              {unit_.string()},
                              serverUid,
                              [this](std::string_view text, std::optional<CSLevel> level) {
                                logs_.push_back({std::string(text), level});
                              }});
  }

  std::filesystem::path dir_, unit_;
  std::string socket_;
  std::vector<LogLine> logs_;
};

TEST_F(KioskHelperClientTest, NotInstalledGivesNothingAtOnceWithoutALogLine) {
  std::filesystem::remove(unit_);
  auto client = Client(geteuid());
  // A working listener is present, so the missing unit file alone explains the empty result.
  int listener = Listen(socket_);
  ASSERT_GE(listener, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.SendSync({{"cmd", "status"}}, 5));
  // Well below the 5-second time-out, which shows that nothing was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(logs_.empty());
  close(listener);
}

TEST_F(KioskHelperClientTest, RepliesAndUnreadableReplies) {
  struct Case {
    const char* name;
    std::string raw;
    bool answered;
  };
  // The helper's own refusal counts as an answer. An array is valid JSON but not an object, so it
  // is treated like garbage or a closed connection.
  const Case cases[] = {
      {"object", Frame(R"({"ok":true,"enrolled":1})"), true},
      {"refusal passes", Frame(R"({"ok":false,"error":"bad_password"})"), true},
      {"array", Frame(R"([1,2])"), false},
      {"not json", Frame("nope"), false},
      {"closed", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    // Closing a listener leaves its socket file behind, and the next bind would fail on it.
    std::filesystem::remove(socket_);
    int listener = Listen(socket_);
    ASSERT_GE(listener, 0);
    json received;
    std::thread server(ServeOnce, listener, c.raw, &received);
    auto reply = Client(geteuid()).SendSync({{"cmd", "unlock"}, {"password", "pw"}}, 5);
    // The server thread writes `received`, so it must be joined before the value is read.
    server.join();
    close(listener);
    EXPECT_EQ(received["password"], "pw");
    EXPECT_EQ(reply.has_value(), c.answered);
    if (!c.answered) {
      ASSERT_EQ(logs_.size(), 1u);
      EXPECT_EQ(logs_[0].text, "[Kiosk] helper gave no answer to unlock");
      EXPECT_EQ(logs_[0].level, CSLevel::warning);
    } else {
      EXPECT_TRUE(logs_.empty());
    }
  }
}

TEST_F(KioskHelperClientTest, SilentHelperLogsTheWholeSecondsOfTheTimeOut) {
  int listener = Listen(socket_);
  ASSERT_GE(listener, 0);
  std::thread server(ServeOnce, listener, std::nullopt, nullptr);
  // Without "cmd" the log names the request "?", and 2.9 is cut, not rounded, to 2.
  auto reply = Client(geteuid()).SendSync({{"password", "x"}}, 2.9);
  // The silent server ends only when the client closes its socket, which SendSync has done by the
  // time it returns.
  server.join();
  close(listener);
  EXPECT_FALSE(reply);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].text, "[Kiosk] helper did not answer ? within 2s");
}

// The request runs off the main thread; its reply arrives through the main executor.
TEST_F(KioskHelperClientTest, AsyncChannelAnswersOnTheMainExecutor) {
  int listener = Listen(socket_);
  ASSERT_GE(listener, 0);
  json received;
  std::thread server(ServeOnce, listener,
                     Frame(R"({"ok":true,"enrolled":1,"kioskSession":1,"terminalName":"T"})"),
                     &received);
  // Posted work runs only inside RunPending, hence on this thread, so the callback can set plain
  // variables.
  Platform::ManualExecutor main;
  AsyncHelperChannel channel(std::make_shared<KioskHelperClient>(Client(geteuid())), main);
  std::optional<KioskHelperStatus> status;
  bool done = false;
  FetchKioskHelperStatus(channel, [&](std::optional<KioskHelperStatus> s) {
    status = std::move(s);
    done = true;
  });
  EXPECT_FALSE(done); // never on the caller's stack
  // Allows up to about 5 seconds (500 rounds of 10 ms) for the request thread to post its reply.
  for (int i = 0; i < 500 && !done; ++i) {
    main.RunPending();
    if (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.join();
  close(listener);
  ASSERT_TRUE(done);
  EXPECT_EQ(received, json::parse(R"({"cmd":"status"})"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->kioskSession);
  EXPECT_EQ(status->terminalName, "T");
}

// The app can quit while a helper request is out: the reply that comes back afterwards reaches
// nobody (its owners went with the channel).
TEST_F(KioskHelperClientTest, AReplyAfterTheChannelWentIsDropped) {
  int listener = Listen(socket_);
  ASSERT_GE(listener, 0);
  // The two promises fix the order: the request has arrived, then the channel is destroyed, then
  // the reply is written.
  std::promise<void> asked, answer;
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    Ipc::FrameDecoder decoder;
    json request;
    (void)Ipc::ReadFrame(fd, decoder, &request, std::chrono::seconds(5));
    asked.set_value();
    answer.get_future().wait();
    std::string reply = Frame(R"({"ok":true})");
    (void)!write(fd, reply.data(), reply.size());
    char byte;
    (void)!read(fd, &byte, 1); // until the client has read the reply and closed
    close(fd);
  });
  Platform::ManualExecutor main;
  auto channel = std::make_unique<AsyncHelperChannel>(
      std::make_shared<KioskHelperClient>(Client(geteuid())), main);
  bool answered = false;
  channel->Send({{"cmd", "status"}}, 5, [&](std::optional<Json>) { answered = true; });
  asked.get_future().wait();
  channel.reset();
  answer.set_value();
  // By now the client has closed its socket, so all that is left to the request thread is the
  // check of the cleared link.
  server.join();
  close(listener);
  // A window, not a wait: nothing signals that an answer will never come, so the main thread
  // runs for half a second, in which an answer the channel's worker posted late would land.
  for (int i = 0; i < 50 && !answered; ++i) {
    main.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(answered);
}

// Nobody listens here, so connecting fails at once and the log speaks of no answer, not of a
// time-out.
TEST_F(KioskHelperClientTest, NoServerIsNoAnswer) {
  EXPECT_FALSE(Client(geteuid()).SendSync({{"cmd", "status"}}, 1));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].text, "[Kiosk] helper gave no answer to status");
}

// A server that is not run by root never sees the request (it may carry the password).
TEST_F(KioskHelperClientTest, ServerRunByAnotherUserIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to drop a child to nobody";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string marker = (dir_ / "received").string();
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. Both come
    // before Listen, since SO_PEERCRED reports the user in effect when the socket began to listen.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    int listener = Listen(socket_);
    // Tells the parent that the socket is listening. Without it the client could fail to connect,
    // and the test would pass without reaching the uid check.
    char one = 1;
    (void)!write(ready[1], &one, 1);
    int fd = accept(listener, nullptr, nullptr);
    char byte;
    // If the client hangs up without sending, read returns 0 and no marker is written.
    if (fd >= 0 && read(fd, &byte, 1) == 1)
      std::ofstream(marker) << "got bytes";
    // Leaves without running the exit handlers the child inherited from the test process.
    _exit(0);
  }
  char one;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  // Expects uid 0 while the server runs as 65534. The refusal is logged in the same words as any
  // other missing answer.
  auto reply = Client(0).SendSync({{"cmd", "unlock"}, {"password", "secret"}}, 5);
  int status = 0;
  // The child must have ended before the marker is looked for, or it could still appear after the
  // check.
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_FALSE(reply);
  EXPECT_FALSE(std::filesystem::exists(marker));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].text, "[Kiosk] helper gave no answer to unlock");
}

TEST(KioskHelperStatusTest, ReadingRules) {
  // Numbers 1 and 0 read as true and false, the partial signIn comes through without added
  // defaults, and the unknown "account" is ignored.
  auto status = ParseHelperStatus(json::parse(
      R"({"ok":true,"enrolled":1,"provisioned":true,"kioskSession":0,"maintenance":false,
          "signIn":{"microsoft":false},"terminalName":"Front desk","account":"x"})"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enrolled);
  EXPECT_TRUE(status->provisioned);
  EXPECT_FALSE(status->kioskSession);
  EXPECT_FALSE(status->error);
  EXPECT_EQ(status->signIn, json::parse(R"({"microsoft":false})"));
  EXPECT_EQ(status->terminalName, "Front desk");

  // The string "1" does not count as true, a null name leaves the field empty, and an error can
  // accompany a reply that is otherwise ok.
  auto defaults = ParseHelperStatus(json::parse(
      R"({"ok":1,"kioskSession":true,"enrolled":"1","terminalName":null,"error":"no_account"})"));
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->kioskSession);
  EXPECT_FALSE(defaults->enrolled);
  EXPECT_EQ(defaults->terminalName, "");
  EXPECT_EQ(defaults->error, "no_account");
  EXPECT_EQ(defaults->signIn, json::parse(R"({"microsoft":true,"email":false,"extraHosts":[]})"));

  EXPECT_FALSE(ParseHelperStatus(json::parse(R"({"ok":"true"})")));
  // A passing failure is no status either, unlike "not_permitted", which RefusedCallerStatus turns
  // into one.
  EXPECT_FALSE(ParseHelperStatus(json::parse(R"({"ok":false,"error":"starting"})")));
  EXPECT_FALSE(ParseHelperStatus(std::nullopt));
  EXPECT_EQ(SessionReport(true, false),
            json::parse(R"({"cmd":"session.report","live":true,"signedIn":false})"));
}

// Keeps each applied value in order, so a repeated or unwanted call shows up as an extra entry.
struct RecordingPresentation : PresentationOptions {
  std::vector<int> applied;
  void Apply(int options) override { applied.push_back(options); }
};

TEST(KioskLockdownTest, DetectionAndLockdownDecisions) {
  // The name must match exactly: another case or an added character is enough to fail.
  EXPECT_TRUE(IsKioskUserName("QuorvaneKiosk"));
  EXPECT_FALSE(IsKioskUserName("quorvanekiosk"));
  EXPECT_FALSE(IsKioskUserName("QuorvaneKiosk2"));
  EXPECT_TRUE(HasKioskShellArgument({"app", "--x", "--kiosk-shell"}));
  EXPECT_FALSE(HasKioskShellArgument({"app", "--kiosk-shell=1", "--Kiosk-Shell"}));
  EXPECT_FALSE(HasKioskShellArgument({"--kiosk-shell"})); // the program name is no argument

  KioskHelperStatus inSession;
  inSession.kioskSession = true;
  KioskHelperStatus outOfSession;
  struct Case {
    bool user;
    std::optional<KioskHelperStatus> status;
    bool shell;
    bool want;
  };
  // For the kiosk user a known status decides, even against the shell argument (second row); the
  // argument counts only when there is no status. For another user neither one leads to lockdown.
  const Case cases[] = {
      {true, inSession, false, true},   {true, outOfSession, true, false},
      {true, std::nullopt, true, true}, {true, std::nullopt, false, false},
      {false, inSession, true, false},  {false, std::nullopt, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LockdownWanted(c.user, c.status, c.shell), c.want);
}

TEST(KioskLockdownTest, SwitchingLogsOnceAndAppliesTheLockedSetOnlyWhenSwitchedOn) {
  RecordingPresentation presentation;
  std::vector<LogLine> logs;
  KioskLockdown lockdown(presentation, [&](std::string_view text, std::optional<CSLevel> level) {
    logs.push_back({std::string(text), level});
  });
  // While lockdown is off, nothing is refused and nothing is logged.
  EXPECT_FALSE(lockdown.Refuses("quit"));
  EXPECT_TRUE(logs.empty());
  lockdown.SetEnabled(true);
  // The repeated call must change nothing: no second applied value and no second log line.
  lockdown.SetEnabled(true);
  EXPECT_EQ(presentation.applied, std::vector<int>{506});
  EXPECT_TRUE(lockdown.Refuses("quit"));
  EXPECT_TRUE(lockdown.Refuses("quit"));
  lockdown.SetEnabled(false);
  // Still the single entry from before, as switching off applies no options.
  EXPECT_EQ(presentation.applied, std::vector<int>{506});
  // One line for on, one for each of the two refusals and one for off. The assertion stops the
  // test before the indexing below could run past the end.
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].text, "[Kiosk] lockdown on");
  EXPECT_FALSE(logs[0].level);
  EXPECT_EQ(logs[1].text, "[Kiosk] refused in kiosk: quit");
  EXPECT_EQ(logs[1].level, CSLevel::warning);
  EXPECT_EQ(logs[2].text, logs[1].text);
  EXPECT_EQ(logs[3].text, "[Kiosk] lockdown off");
}

} // namespace
