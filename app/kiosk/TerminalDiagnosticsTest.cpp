// The network checks on loopback: a listening port, a refusing one, a silent one (its backlog
// full) with a short time-out, and a name that cannot resolve.
#include "app/kiosk/TerminalDiagnostics.h"
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalSettingsTestEnvironment.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"

#include <thread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace Quorvane::Kiosk;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The port stays 0 for bind, so the system picks a free one and getsockname reads it back. The
// caller closes the returned socket.
int ListenLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(fd, backlog);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Stands in for the HTTPS request with fixed values, even the 3 ms, so that a test can compare the
// whole record.
CheckOutcome Http404(const std::string&) {
  return {true, 3, "HTTP 404"};
}

} // namespace

// Nothing here calls accept: the system completes the handshake for a listening socket by itself,
// which is enough for the connect to succeed.
TEST(TerminalDiagnosticsTest, AcceptingRefusedAndUnresolved) {
  int port = 0;
  int listener = ListenLoopback(8, &port);
  auto accepting = CheckTarget({"127.0.0.1", port, true}, Http404);
  ASSERT_EQ(accepting.size(), 3u);
  EXPECT_EQ(accepting[0]["name"], "dns");
  EXPECT_EQ(accepting[0]["detail"], "127.0.0.1");
  EXPECT_EQ(accepting[1]["target"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(accepting[1]["ok"], true);
  EXPECT_EQ(accepting[1]["detail"], "127.0.0.1");
  EXPECT_EQ(
      accepting[2],
      json::parse(
          R"({"name":"https","target":"https://127.0.0.1/","ok":true,"ms":3,"detail":"HTTP 404"})"));
  close(listener);

  // The listener was closed just above, so the same port now refuses; the order of these steps is
  // what makes the case.
  auto refused = CheckTarget({"127.0.0.1", port, false}, Http404);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1]["ok"], false);
  EXPECT_EQ(refused[1]["detail"], strerror(ECONNREFUSED));

  // The "invalid" top-level domain is reserved and never resolves. The resolver's message differs
  // between systems, so the test asks only that it is not empty.
  auto unresolved = CheckTarget({"nothing.invalid", 443, true}, Http404);
  ASSERT_EQ(unresolved.size(), 3u);
  EXPECT_EQ(unresolved[0]["ok"], false);
  EXPECT_NE(unresolved[0]["detail"], "");
  EXPECT_EQ(
      unresolved[1],
      json::parse(
          R"({"name":"tcp","target":"nothing.invalid:443","ok":false,"ms":0,"detail":"not resolved"})"));
  EXPECT_EQ(unresolved[2]["detail"], "HTTP 404"); // still tried
}

// Linux drops new handshakes once the accept queue is full, so the checked connect gets neither an
// acceptance nor a refusal and must run into its limit.
TEST(TerminalDiagnosticsTest, SilentPortTimesOut) {
  int port = 0;
  int listener = ListenLoopback(0, &port);
  // Fill the backlog so that further handshakes go unanswered.
  std::vector<int> fillers;
  // The fillers are non-blocking because some of their own connects stay unanswered, and a
  // blocking one would stall the loop. They stay open until the check is done, to hold the queue
  // full.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // The null probe is never looked at, since the target does not ask for HTTPS. The 300 ms limit
  // keeps the test short.
  auto silent = CheckTarget({"127.0.0.1", port, false}, nullptr, 300ms);
  EXPECT_EQ(silent[1]["ok"], false);
  EXPECT_EQ(silent[1]["detail"], "timed out");
  for (int fd : fillers)
    close(fd);
  close(listener);
}

// The fallback cases fail at different points: "not a url" lacks the separator, the '@' and "12x"
// cases fail in the parser, and 99999 parses but is out of the port range.
TEST(TerminalDiagnosticsTest, RendezvousTarget) {
  struct Case {
    std::string url;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"", "rv.default", 9443},
      {"not a url", "rv.default", 9443},
      {"wss://relay.example:8443/path", "relay.example", 8443},
      {"https://relay.example", "relay.example", 443},
      {"https://[::1]:7000/", "::1", 7000},
      {"https://relay.example:99999/", "rv.default", 9443},
      {"https://user@relay.example/", "rv.default", 9443},
      {"https://relay.example:12x/", "rv.default", 9443},
      // The service's address is outside text: a 300 KB one is an answer, not a stack overflow.
      {"wss://relay.example:444/" + std::string(300 * 1024, 'a'), "relay.example", 444},
  };
  for (const auto& c : cases) {
    auto target = RendezvousTarget(c.url, "rv.default");
    EXPECT_EQ(target.host, c.host) << c.url;
    EXPECT_EQ(target.port, c.port) << c.url;
    EXPECT_FALSE(target.https);
  }
}

// The first target gives three records, the second three and the third two, so eight in all. Only
// "dns" and "tcp" of the unresolvable name fail, because the stub answers its HTTPS check, which
// leaves 6 of 8 passed.
TEST(TerminalDiagnosticsTest, RunJoinsTargetsInOrderAndCounts) {
  int port = 0;
  int listener = ListenLoopback(8, &port);
  std::vector<std::string> logs;
  auto reply = RunDiagnostics(
      {{"127.0.0.1", port, true}, {"nothing.invalid", 443, true}, {"127.0.0.1", port, false}},
      Http404, [&](const std::string& line) { logs.push_back(line); });
  // The run blocks until its workers are joined, so the listener can be closed here without
  // disturbing a check.
  close(listener);
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["checks"].size(), 8u);
  std::vector<std::string> order;
  for (const auto& record : reply["checks"])
    order.push_back(record["name"].get<std::string>() + " " + record["target"].get<std::string>());
  std::string p = std::to_string(port);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "dns 127.0.0.1", "tcp 127.0.0.1:" + p, "https https://127.0.0.1/",
                       "dns nothing.invalid", "tcp nothing.invalid:443",
                       "https https://nothing.invalid/", "dns 127.0.0.1", "tcp 127.0.0.1:" + p}));
  EXPECT_EQ(logs, std::vector<std::string>{"[Terminal] diagnostics: 6/8 passed"});
}

// The name cannot resolve and HTTPS is not asked for, so the run yields one failed "dns" and one
// failed "tcp" record: two checks, none passed.
TEST(TerminalDiagnosticsTest, ServedOffTheMainThreadWithTheSupportCode) {
  // Completes each request inside Send with an unlock token, so the "unlock" call below needs no
  // waiting.
  struct OneUnlock : HelperChannel {
    void Send(json, double, Done done) override { done(json{{"ok", true}, {"unlockToken", "t"}}); }
  } helper;
  Quorvane::Platform::FakeClock clock;
  auto settings = std::make_shared<TerminalSettings>(
      Quorvane::Kiosk::TerminalSettingsTestEnvironment(clock, helper));
  Quorvane::Platform::ManualExecutor main;
  std::vector<std::string> logs;
  ServeDiagnostics(
      *settings, main,
      [] {
        return std::vector<DiagnosticsTarget>{{"nothing.invalid", 1, false}};
      },
      nullptr, [] { return std::string("QV-1234"); },
      [&](const std::string& line) { logs.push_back(line); });
  std::optional<json> reply;
  settings->Handle("unlock", json::array({"pw"}), [](std::optional<json>) {});
  settings->Handle("diagnostics", json::array(), [&](std::optional<json> r) { reply = r; });
  // The reply can come only through the main executor, which has not been run yet, so it must
  // still be unset however fast the thread is.
  EXPECT_FALSE(reply);
  // Waits up to 1000 times 10 ms, about ten seconds, for the detached thread to post. The tasks
  // run on this thread, so the logs and the reply need no lock.
  for (int i = 0; i < 1000 && !reply; ++i) {
    main.RunPending();
    if (!reply)
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["supportCode"], "QV-1234");
  EXPECT_EQ((*reply)["checks"].size(), 2u);
  EXPECT_EQ(logs, std::vector<std::string>{"[Terminal] diagnostics: 0/2 passed"});
}
