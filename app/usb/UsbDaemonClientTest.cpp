/*
 * Tests the client's reply parsing on JSON literals and its connection handling against a server
 * process run by DaemonRig and against bare listeners that have the wrong uid, vanish or stay
 * silent. Tests on the RealDaemon fixture skip unless run as root with the socket activator
 * present; the listener tests outside it set requiredUid to their own uid, so they need no root.
 * Losses are counted in an atomic because the callback runs on the client's thread, and the tests
 * wait for them with Eventually.
 */
#include "app/usb/UsbDaemonClient.h"
#include "app/usb/testing/UsbServerRig.h"
#include "app/usb/testing/UsbTestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

namespace Quorvane::Usb {
namespace {

using namespace Testing;

const char* const kDevices = "0x01100000 plain\n0x01200000 hid\n";

TEST(UsbServeReply, ReadAsTheControllerNeedsIt) {
  // Mistyped parts are ignored. In the first row 5 is no string, so served counts 2; in the fifth
  // the entry without an id and the bare "y" are dropped, leaving x and z; in the last "yes" and
  // "3" leave ok false and code 0, so it is not busy either.
  struct Case {
    const char* reply;
    bool ok, busy;
    int64_t code;
    size_t served, refused;
  } cases[] = {
      {R"({"ok":true,"served":["a",5,"b"],"refused":[]})", true, false, 0, 2, 0},
      {R"({"ok":false,"code":3,"error":"busy"})", false, true, 3, 0, 0},
      {R"({"ok":false,"error":"busy"})", false, true, 0, 0, 0}, // busy without a code
      {R"({"ok":false,"code":2,"error":"nothing captured"})", false, false, 2, 0, 0},
      {R"({"ok":true,"refused":[{"id":"x"},{"reason":"r"},"y",{"id":"z","reason":"held"}]})", true,
       false, 0, 0, 2},
      {R"({"ok":"yes","code":"3"})", false, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    UsbServeResult r = ServeResultFromReply(nlohmann::json::parse(c.reply));
    EXPECT_EQ(r.ok, c.ok) << c.reply;
    EXPECT_EQ(r.busy, c.busy) << c.reply;
    EXPECT_EQ(r.code, c.code) << c.reply;
    EXPECT_EQ(r.served.size(), c.served) << c.reply;
    EXPECT_EQ(r.refused.size(), c.refused) << c.reply;
  }
  // Index 4 is the row with x and z; a row added above it shifts this check.
  UsbServeResult r = ServeResultFromReply(nlohmann::json::parse(cases[4].reply));
  EXPECT_EQ(r.refused[0], std::make_pair(std::string("x"), std::string())); // no reason: empty
  EXPECT_EQ(r.refused[1].second, "held");
}

class RealDaemon : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the daemon trusts only a root-served socket and a root-owned app";
    if (!HaveSocketActivator())
      GTEST_SKIP() << "systemd-socket-activate is not installed";
  }
  std::unique_ptr<UsbDaemonClient> Client(const std::string& socket) {
    UsbDaemonClient::Options o{
        .socketPath = socket, .requestLimit = std::chrono::milliseconds(5000), .log = log.Fn()};
    // All clients of a test add to the same counter. The callback holds the fixture, so a client
    // must be gone before the fixture is.
    return std::make_unique<UsbDaemonClient>(o, [this] { ++lost; });
  }
  LogRecorder log;
  std::atomic<int> lost{0};
};

// Reads one bridge frame head from the app's end of the pair.
bool ReadsFrame(int fd) {
  // The stream may hand over the head in pieces, so reads add up to 8 bytes, each wait lasting up
  // to 5 seconds; only the first four bytes are compared.
  uint8_t head[8];
  size_t got = 0;
  while (got < sizeof head) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
      return false;
    ssize_t n = read(fd, head + got, sizeof head - got);
    if (n <= 0)
      return false;
    got += size_t(n);
  }
  return std::memcmp(head, "BSUQ", 4) == 0;
}

TEST_F(RealDaemon, EnumerateServeBusyAndLoss) {
  DaemonRig daemon(QV_FIXTURE_SERVER, kDevices, SelfExecutable());
  ASSERT_TRUE(daemon.Running());
  auto client = Client(daemon.SocketPath());
  auto devices = client->Enumerate();
  ASSERT_TRUE(devices) << daemon.Err();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].id, "0x01100000");

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto served = client->Serve({"0x01100000"}, pair[1]);
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->ok) << daemon.Err();
  EXPECT_EQ(served->served, std::vector<std::string>{"0x01100000"});
  // F_GETFD gives -1 for a closed descriptor, so this shows the client closed only its duplicate.
  EXPECT_EQ(fcntl(pair[1], F_GETFD), FD_CLOEXEC); // still the caller's
  close(pair[1]);
  EXPECT_TRUE(ReadsFrame(pair[0])); // the arrival comes out on the app's end
  EXPECT_TRUE(client->Serving());

  // Another connection is another peer: busy while the first one's session runs.
  auto other = Client(daemon.SocketPath());
  int pair2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair2), 0);
  auto refused = other->Serve({"0x01100000"}, pair2[1]);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_TRUE(refused->busy);
  EXPECT_FALSE(other->Serving());
  close(pair2[0]);
  close(pair2[1]);

  // The daemon goes away while serving: reported once.
  daemon.Kill(SIGKILL);
  // Both clients share the counter, but the other one never got a session, so its lost connection
  // adds nothing and the count stops at 1.
  EXPECT_TRUE(Eventually([&] { return lost.load() == 1; }));
  EXPECT_TRUE(log.WaitFor("[USB] daemon connection interrupted"));
  EXPECT_FALSE(client->Serving());
  EXPECT_FALSE(client->Enumerate()); // nobody listens any more
  EXPECT_EQ(lost.load(), 1);
  EXPECT_GE(log.Count("[USB] daemon request failed: "), 1u);
  close(pair[0]);
}

TEST_F(RealDaemon, StopReleasesAndNonSocketIsRefused) {
  DaemonRig daemon(QV_FIXTURE_SERVER, kDevices, SelfExecutable());
  auto client = Client(daemon.SocketPath());
  // A pipe end is a valid descriptor but no socket: the daemon answers with a refusal, so Serve
  // returns a result with ok false, not nullopt.
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  auto r = client->Serve({"0x01100000"}, pipeFds[0]);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_NE(r->error.find("socket unusable"), std::string::npos) << r->error;
  EXPECT_EQ(log.Count("[USB] daemon serve refused: "), 1u);
  close(pipeFds[0]);
  close(pipeFds[1]);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  r = client->Serve({"0x01100000"}, pair[1]);
  // Leaves only the daemon's side holding this end; with a copy open here, the end of file awaited
  // below could not come.
  close(pair[1]);
  ASSERT_TRUE(r && r->ok);
  client->Stop();
  // Stop returns at once, but Serving queues behind it, so the stop exchange is over before this
  // is answered.
  EXPECT_FALSE(client->Serving());
  // The daemon closes its end of the bridge once the session ends.
  EXPECT_TRUE(Eventually([&] {
    // Frames still buffered are read off one attempt at a time; only a read of 0, the end of file,
    // makes the wait succeed.
    char b[4096];
    pollfd p{pair[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0 && read(pair[0], b, sizeof b) == 0;
  }));
  close(pair[0]);
  // Now another peer may serve.
  auto other = Client(daemon.SocketPath());
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  r = other->Serve({"0x01100000"}, pair[1]);
  EXPECT_TRUE(r && r->ok);
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(lost.load(), 0);
}

TEST_F(RealDaemon, SocketServedByAnotherUserIsRefused) {
  TempDir dir;
  // The child gives up root below and must still be able to create the socket here.
  chmod(dir.path.c_str(), 0777);
  std::string path = dir.path + "/usbd.sock";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  // The group is dropped before the user, as setgid would fail once root is gone. The child ends
  // through _exit or the kill below and does not go back into the test runner.
  if (child == 0) {
    // A stand-in that anyone could start before the daemon takes its path.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(1);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0)
      _exit(2);
    (void)!write(ready[1], "x", 1);
    // Each caller is sent a valid grant: 0x0b is 11, the length of {"ok":true}, low byte first.
    // Serve would take it as success, so its failure below comes from the uid check.
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0)
        continue;
      // The client hangs up as soon as it sees who serves the socket: a plain write would
      // raise SIGPIPE here and the stand-in would be gone before the next request.
      const char reply[] = "\x0b\x00\x00\x00{\"ok\":true}";
      (void)!send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  auto client = Client(path);
  EXPECT_FALSE(client->Enumerate());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(client->Serve({"a"}, pair[1]));
  // One line per request: the refused connection is not kept, so Serve connects and is checked
  // again.
  EXPECT_EQ(log.Count("is not served by uid 0 (peer uid 65534)"), 2u)
      << ::testing::PrintToString(log.Lines());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(pair[0]);
  close(pair[1]);
  close(ready[0]);
  close(ready[1]);
}

// A daemon that grants the serve and goes away in the same breath: the grant is followed by
// exactly one loss, never by a session the client believes is still running.
TEST(UsbDaemonClient, LossRightAfterTheGrantIsReported) {
  TempDir dir;
  std::string path = dir.path + "/usbd.sock";
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  std::thread daemon([s] {
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      return;
    char request[4096];
    (void)!recv(c, request, sizeof request, 0); // one small frame, with the descriptor
    std::string body = R"({"ok":true,"served":["0x01100000"]})";
    // The body is 35 characters, so the head is 35, 0, 0, 0; a body over 255 would need the second
    // byte.
    std::string reply{char(body.size()), 0, 0, 0};
    reply += body;
    (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Closing straight after the reply puts the end of file right behind the grant, so Loop can
    // meet it on its next poll, when serving_ is already true.
    close(c);
  });
  LogRecorder log;
  std::atomic<int> lost{0};
  UsbDaemonClient::Options o{.socketPath = path,
                             .requiredUid = geteuid(), // the test's own listener
                             .requestLimit = std::chrono::milliseconds(5000),
                             .log = log.Fn()};
  // Declared after log and lost, so it is destroyed first and its thread is joined while both
  // still exist.
  UsbDaemonClient client(o, [&] { ++lost; });
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto r = client.Serve({"0x01100000"}, pair[1]);
  daemon.join();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_TRUE(Eventually([&] { return lost.load() == 1; }))
      << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(client.Serving());
  EXPECT_EQ(lost.load(), 1);
  close(pair[0]);
  close(pair[1]);
  close(s);
}

TEST(UsbDaemonClient, SilentDaemonTimesOut) {
  TempDir dir;
  std::string path = dir.path + "/usbd.sock";
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  LogRecorder log;
  UsbDaemonClient::Options o{.socketPath = path,
                             .requiredUid = geteuid(), // the test's own listener
                             .requestLimit = std::chrono::milliseconds(1000),
                             .log = log.Fn()};
  UsbDaemonClient client(o, nullptr);
  EXPECT_FALSE(client.Enumerate()); // accepted by the backlog, never answered
  // The caller's wait and the read deadline both last 1000 ms from nearly the same moment, so
  // either may end first; Request logs one line in both cases.
  EXPECT_EQ(log.Count("[USB] daemon did not answer within 1s") +
                log.Count("[USB] daemon request failed: no reply"),
            1u);
  close(s);
}

} // namespace
} // namespace Quorvane::Usb
