// The launch's own rules on the manual executor: the banner, the shell poll of the command-line
// connect, the one quit path under the kiosk lockdown and the lab config.

#include "app/entry/LaunchConnect.h"
#include "app/entry/QuitPath.h"
#ifdef QV_LAB_CONNECT
#include "app/entry/LabServices.h"
#endif
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace Quorvane::Entry {
namespace {

using namespace std::chrono_literals;
using Shell::BridgeResult;
using Shell::Json;

class RecordingShell final : public Shell::BridgeHandler {
public:
  void Handle(const std::string& method, const Json& args, Shell::BridgeCompletion done) override {
    calls.push_back(method + " " + args.dump());
    pending = std::move(done);
  }
  std::vector<std::string> calls;
  Shell::BridgeCompletion pending;
};

struct Rig {
  Platform::FakeClock clock;
  Platform::ManualExecutor exec{clock};
  std::vector<std::string> lines;
  RecordingShell shell;
  bool shellReady = false;
  bool signedIn = true;
  int quits = 0;
  std::unique_ptr<LaunchConnect> launch;

  explicit Rig(std::vector<std::string> args) {
    exec.RunPending();
    launch = std::make_unique<LaunchConnect>(LaunchConnect::Environment{
        .main = exec,
        .shell = [this]() -> Shell::BridgeHandler* { return shellReady ? &shell : nullptr; },
        .signedIn = [this] { return signedIn; },
        .log = [this](std::string_view l) { lines.emplace_back(l); },
        .requestQuit = [this] { ++quits; },
        .connectAnswered = [](const Shell::BridgeResult&) {}});
    launch->Start(ParseLaunchOptions(args));
  }
  bool Logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST(LaunchConnect, NoTargetMeansNothingLoggedOrScheduled) {
  Rig rig({"quorvane", "--connect"});
  rig.exec.Advance(30s);
  EXPECT_TRUE(rig.lines.empty());
  EXPECT_EQ(rig.launch->GetPhase(), LaunchConnect::Phase::idle);
}

TEST(LaunchConnect, ShellAfterThreeSecondsConnectsAtTheNextPollAndQuitsLater) {
  Rig rig({"quorvane", "--connect", "m-1", "--quit-after", "2.5"});
  ASSERT_EQ(rig.lines.at(0), "[LaunchConnect] --connect m-1 quitAfter=2.5s");
  rig.exec.Advance(3000ms);
  EXPECT_TRUE(rig.shell.calls.empty());
  rig.shellReady = true;
  rig.exec.Advance(250ms);
  ASSERT_EQ(rig.shell.calls, std::vector<std::string>{"session.connect [\"m-1\"]"});
  // The quit runs from when the shell was found, whether or not the connect has answered.
  rig.exec.Advance(2400ms);
  EXPECT_EQ(rig.quits, 0);
  rig.exec.Advance(100ms);
  EXPECT_EQ(rig.quits, 1);
  EXPECT_TRUE(rig.Logged("[LaunchConnect] quitting after 2.5s"));
  rig.shell.pending(Json{{"ok", true}});
  EXPECT_TRUE(rig.Logged("[LaunchConnect] session.connect -> {\"ok\":true}"));
  rig.exec.Advance(60s);
  EXPECT_EQ(rig.quits, 1);
}

// "quit that long after the window came up" holds without a connect too: nothing is asked of the
// shell, and the quit comes that long after it was found.
TEST(LaunchConnect, QuitAfterWithoutAConnectQuitsOnceTheWindowIsUp) {
  Rig rig({"quorvane", "--quit-after", "2"});
  ASSERT_EQ(rig.lines, std::vector<std::string>{"[LaunchConnect] quitAfter=2.0s, no --connect"});
  rig.exec.Advance(1000ms);
  rig.shellReady = true;
  rig.exec.Advance(250ms);
  EXPECT_EQ(rig.launch->GetPhase(), LaunchConnect::Phase::windowUp);
  rig.exec.Advance(1900ms);
  EXPECT_EQ(rig.quits, 0);
  rig.exec.Advance(100ms);
  EXPECT_EQ(rig.quits, 1);
  EXPECT_TRUE(rig.Logged("[LaunchConnect] quitting after 2.0s"));
  EXPECT_TRUE(rig.shell.calls.empty());
}

TEST(LaunchConnect, AQuitDelayBeyondAnyRunNeverQuits) {
  for (const char* delay : {"1e300", "1e20"}) {
    Rig rig({"quorvane", "--connect", "m-1", "--quit-after", delay});
    rig.shellReady = true;
    rig.exec.Advance(500ms);
    ASSERT_EQ(rig.shell.calls.size(), 1u) << delay;
    rig.exec.Advance(24h);
    EXPECT_EQ(rig.quits, 0) << delay;
  }
}

TEST(LaunchConnect, AThrownErrorTakesTheFailedLine) {
  Rig rig({"quorvane", "--connect", "m-1"});
  rig.shellReady = true;
  rig.exec.Advance(500ms);
  ASSERT_TRUE(rig.shell.pending);
  rig.shell.pending(Shell::BridgeError::UnknownMethod("session.connect"));
  EXPECT_EQ(rig.lines.back().rfind("[LaunchConnect] session.connect failed: ", 0), 0u);
  rig.exec.Advance(60s);
  EXPECT_EQ(rig.quits, 0); // no delay given
}

// Started before anyone signed in, the connect waits for the person to sign in on the pages, for
// as long as that takes, then connects; the quit delay still runs from when the shell was found.
TEST(LaunchConnect, BeforeSignInTheConnectWaitsForItThenRuns) {
  Rig rig({"quorvane", "--connect", "m-1", "--quit-after", "600"});
  rig.signedIn = false;
  rig.shellReady = true;
  rig.exec.Advance(500ms);
  EXPECT_TRUE(rig.shell.calls.empty()) << "no connect that can only fail";
  EXPECT_TRUE(rig.Logged("[LaunchConnect] waiting for sign-in before connecting to m-1"));
  EXPECT_EQ(rig.launch->GetPhase(), LaunchConnect::Phase::waitingForSignIn);
  rig.exec.Advance(300s);
  EXPECT_TRUE(rig.shell.calls.empty());
  rig.signedIn = true;
  rig.exec.Advance(250ms);
  ASSERT_EQ(rig.shell.calls, std::vector<std::string>{"session.connect [\"m-1\"]"});
  EXPECT_TRUE(rig.Logged("[LaunchConnect] signed in \u2014 connecting"));
  EXPECT_EQ(rig.launch->GetPhase(), LaunchConnect::Phase::connecting);
  rig.exec.Advance(299s);
  EXPECT_EQ(rig.quits, 0);
  rig.exec.Advance(1s);
  EXPECT_EQ(rig.quits, 1) << "600 s after the shell was found";
  rig.exec.Advance(60s);
  EXPECT_EQ(rig.shell.calls.size(), 1u) << "one connect";
}

TEST(LaunchConnect, GivesUpAfterTwentySecondsWithoutConnectOrQuit) {
  Rig rig({"quorvane", "--connect", "m-1", "--quit-after", "1"});
  rig.exec.Advance(20400ms);
  EXPECT_FALSE(rig.Logged("[LaunchConnect] shell never appeared, giving up"));
  rig.exec.Advance(200ms);
  EXPECT_TRUE(rig.Logged("[LaunchConnect] shell never appeared, giving up"));
  rig.shellReady = true;
  rig.exec.Advance(60s);
  EXPECT_TRUE(rig.shell.calls.empty());
  EXPECT_EQ(rig.quits, 0);
}

TEST(QuitPath, RefusedUnderLockdownUnlessTheSessionEnds) {
  std::vector<std::string> lines;
  bool locked = true;
  int terminated = 0, flushed = 0;
  QuitPath quit({.refuses =
                     [&](const std::string& action) {
                       if (locked)
                         lines.push_back("refused " + action);
                       return locked;
                     },
                 .log = [&](std::string_view l) { lines.emplace_back(l); },
                 .flush = [&] { ++flushed; },
                 .terminate = [&] { ++terminated; },
                 .endSession = [](std::function<void()> then) { then(); }, // no session up
                 .processId = 42});
  EXPECT_FALSE(quit.RequestQuit());
  EXPECT_EQ(lines, std::vector<std::string>{"refused quit"});
  EXPECT_EQ(terminated, 0);
  quit.SessionEnding();
  EXPECT_TRUE(quit.RequestQuit());
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(flushed, 1);
  const std::vector<std::string> farewell = {kSeparatorLine, "<<< APP TERMINATE  pid=42",
                                             kSeparatorLine};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), farewell);
  // A second quit and the shutdown's farewell add nothing.
  EXPECT_TRUE(quit.RequestQuit());
  quit.Farewell();
  EXPECT_EQ(terminated, 1);
  EXPECT_EQ(lines.size(), 4u);
}

// A quit with a session up ends it as the user's first; the farewell and the end of the loop
// wait for that, so the session's end is written before the farewell lines.
TEST(QuitPath, ALiveSessionEndsAsTheUsersBeforeTheFarewell) {
  std::vector<std::string> lines;
  std::function<void()> pending;
  QuitPath quit({.refuses = [](const std::string&) { return false; },
                 .log = [&](std::string_view l) { lines.emplace_back(l); },
                 .flush = [] {},
                 .terminate = [&] { lines.push_back("terminated"); },
                 .endSession =
                     [&](std::function<void()> then) {
                       lines.push_back("session ending");
                       pending = std::move(then);
                     },
                 .processId = 7});
  EXPECT_TRUE(quit.RequestQuit());
  EXPECT_EQ(lines, std::vector<std::string>{"session ending"}) << "nothing before the session ends";
  EXPECT_TRUE(quit.RequestQuit()) << "a second quit while the session ends asks nothing again";
  ASSERT_TRUE(pending);
  lines.push_back("session ended");
  pending();
  EXPECT_EQ(lines,
            (std::vector<std::string>{"session ending", "session ended", kSeparatorLine,
                                      "<<< APP TERMINATE  pid=7", kSeparatorLine, "terminated"}));
}

TEST(QuitPath, CommandLineQuitUnderLockdownKeepsTheAppRunning) {
  Rig rig({"quorvane", "--connect", "m", "--quit-after", "1"});
  int terminated = 0, refusals = 0;
  QuitPath quit({.refuses =
                     [&](const std::string& action) {
                       refusals += action == "quit";
                       return true;
                     },
                 .log = [](std::string_view) {},
                 .flush = [] {},
                 .terminate = [&] { ++terminated; },
                 .endSession = [](std::function<void()> then) { then(); }});
  rig.launch.reset();
  LaunchConnect launch({.main = rig.exec,
                        .shell = [&]() -> Shell::BridgeHandler* { return &rig.shell; },
                        .signedIn = [] { return true; },
                        .log = [](std::string_view) {},
                        .requestQuit = [&] { EXPECT_FALSE(quit.RequestQuit()); },
                        .connectAnswered = [](const Shell::BridgeResult&) {}});
  launch.Start(ParseLaunchOptions({"quorvane", "--connect", "m", "--quit-after", "1"}));
  rig.exec.Advance(5s);
  EXPECT_EQ(rig.shell.calls.size(), 1u);
  // The delayed quit did ask, and the lockdown refused it.
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(terminated, 0);
}

// The launch connect and the quit path made without a hook would fail only on the run that needs
// it (a --connect whose answer is never reported, a quit that never ends the loop or ships the
// log): neither can be made without each one. (Dependent on the struct, so that a refusal reads
// as false.)
template <class E> constexpr bool kQuitPathWithoutEndSession = requires(std::function<void()> f) {
  E{.refuses = [](const std::string&) { return false; },
    .log = [](std::string_view) {},
    .flush = f,
    .terminate = f};
};
template <class E>
constexpr bool kLaunchWithoutConnectAnswered = requires(Platform::MainExecutor& m) {
  E{.main = m,
    .shell = []() -> Shell::BridgeHandler* { return nullptr; },
    .signedIn = [] { return true; },
    .log = [](std::string_view) {},
    .requestQuit = [] {}};
};
template <class E> constexpr bool kQuitPathWhole = requires(std::function<void()> f) {
  E{.refuses = [](const std::string&) { return false; },
    .log = [](std::string_view) {},
    .flush = f,
    .terminate = f,
    .endSession = [](std::function<void()> then) { then(); }};
};
static_assert(kQuitPathWhole<QuitPath::Environment>, "the check below is not refused for naught");
static_assert(!kQuitPathWithoutEndSession<QuitPath::Environment>);
static_assert(!kLaunchWithoutConnectAnswered<LaunchConnect::Environment>);

TEST(Launch, BannerLinesInOrder) {
  EXPECT_EQ(LaunchBannerLines("dev", 314, "/logs/a.log"),
            (std::vector<std::string>{"========================================",
                                      ">>> APP LAUNCH  QuorvaneStream dev  pid=314",
                                      "    log file: /logs/a.log"}));
}

#ifdef QV_LAB_CONNECT
// The config steers where the program sends the user's session: only HTTPS on loopback, and a CA
// named by an absolute path.
TEST(LabConfig, NamesLoopbackServicesAndTheirAuthorityOnly) {
  std::string error;
  auto lab = ParseLabServices(
      R"({"authOrigin":"https://127.0.0.1:4431","caFile":"/tmp/ca.pem","sessionToken":"t"})",
      &error);
  ASSERT_TRUE(lab) << error;
  EXPECT_EQ(lab->origin, "https://127.0.0.1:4431");
  EXPECT_EQ(lab->caFile, "/tmp/ca.pem");
  EXPECT_TRUE(lab->identityOrigin.empty());
  lab =
      ParseLabServices(R"({"authOrigin":"https://127.0.0.1:4431","caFile":"/tmp/ca.pem",)"
                       R"("identityProvider":{"origin":"https://127.0.0.1:4432","clientId":"c"}})",
                       &error);
  ASSERT_TRUE(lab) << error;
  EXPECT_EQ(lab->identityOrigin, "https://127.0.0.1:4432");
  EXPECT_EQ(lab->identityClientId, "c");
  EXPECT_TRUE(lab->diagnosticsList.empty());
  EXPECT_TRUE(lab->updateBase.empty());
  // Diagnostics and updates go where the lab says, never to this build's hosts.
  lab = ParseLabServices(
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
      R"("diagnosticsList":"https://127.0.0.1:1/diagnostics/endpoints.json",)"
      R"("updates":{"base":"https://127.0.0.1:1/updates","witnesses":)"
      R"(["https://127.0.0.1:1/w1","https://localhost:2/w2","https://[::1]:3/w3"]}})",
      &error);
  ASSERT_TRUE(lab) << error;
  EXPECT_EQ(lab->diagnosticsList, "https://127.0.0.1:1/diagnostics/endpoints.json");
  EXPECT_EQ(lab->updateBase, "https://127.0.0.1:1/updates");
  EXPECT_EQ(lab->witnessBases,
            (std::vector<std::string>{"https://127.0.0.1:1/w1", "https://localhost:2/w2",
                                      "https://[::1]:3/w3"}));
  EXPECT_TRUE(lab->kioskHelperSocket.empty());
  EXPECT_TRUE(lab->logIngest.empty());
  // The remote log ships to the lab's ingest with the user's token.
  lab = ParseLabServices(R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
                         R"("logs":{"ingest":"https://127.0.0.1:1/api/v1/logs"}})",
                         &error);
  ASSERT_TRUE(lab) << error;
  EXPECT_EQ(lab->logIngest, "https://127.0.0.1:1/api/v1/logs");
  lab = ParseLabServices(R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
                         R"("kioskHelper":{"socket":"/run/l/k.sock","unit":"/run/l/k.socket"}})",
                         &error);
  ASSERT_TRUE(lab) << error;
  EXPECT_EQ(lab->kioskHelperSocket, "/run/l/k.sock");
  EXPECT_EQ(lab->kioskHelperUnit, "/run/l/k.socket");
  const char* bad[] = {
      "",
      "[]",
      R"({"caFile":"/tmp/ca.pem"})",
      R"({"authOrigin":"https://127.0.0.1:4431"})",
      R"({"authOrigin":"http://127.0.0.1:4431","caFile":"/tmp/ca.pem"})",
      R"({"authOrigin":"https://lab.example.com","caFile":"/tmp/ca.pem"})",
      R"({"authOrigin":"https://127.0.0.1.example.com","caFile":"/tmp/ca.pem"})",
      R"({"authOrigin":"https://127.0.0.1:4431/","caFile":"/tmp/ca.pem"})",
      R"({"authOrigin":"https://127.0.0.1:4431","caFile":"ca.pem"})",
      R"({"authOrigin":7,"caFile":"/tmp/ca.pem"})",
      // The sign-in window would show a page of anyone's and hand its token on.
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","identityProvider":)"
      R"({"origin":"https://login.example.com","clientId":"c"}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","identityProvider":)"
      R"({"origin":"https://127.0.0.1:2"}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","identityProvider":"x"})",
      // The update check carries the user's bearer; the list steers where the probes go.
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
      R"("diagnosticsList":"https://downloads.example.com/diagnostics/endpoints.json"})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
      R"("diagnosticsList":"http://127.0.0.1:1/endpoints.json"})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","updates":{"base":)"
      R"("https://updates.example.com","witnesses":["https://127.0.0.1:1/a",)"
      R"("https://127.0.0.1:1/b","https://127.0.0.1:1/c"]}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","updates":{"base":)"
      R"("https://127.0.0.1:1/u","witnesses":["https://127.0.0.1:1/a","https://127.0.0.1:1/b"]}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","updates":{"base":)"
      R"("https://127.0.0.1:1/u","witnesses":["https://127.0.0.1:1/a","https://127.0.0.1:1/b",)"
      R"("https://127.0.0.1@evil.example.com/c"]}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","updates":"x"})",
      // The remote log's batches carry the user's token and the log itself.
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","logs":"x"})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","logs":{}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
      R"("logs":{"ingest":"https://logs.example.com/api/v1/logs"}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
      R"("logs":{"ingest":"http://127.0.0.1:1/api/v1/logs"}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","kioskHelper":"x"})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","kioskHelper":)"
      R"({"socket":"k.sock","unit":"/run/l/k.socket"}})",
      R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem","kioskHelper":)"
      R"({"socket":"/run/l/k.sock"}})",
  };
  for (const char* text : bad) {
    error.clear();
    EXPECT_FALSE(ParseLabServices(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  EXPECT_FALSE(ReadLabServices("/nonexistent/lab.json", &error));
  // Addresses far past any real one are judged in one pass: a 300 KB address, good or with one
  // bad character at its end, is an answer, not a stack overflow.
  const std::string longPath = std::string(300 * 1024, 'a');
  for (const std::string& tail : {std::string(), std::string("?")}) {
    const std::string text = R"({"authOrigin":"https://127.0.0.1:1","caFile":"/tmp/ca.pem",)"
                             R"("diagnosticsList":"https://127.0.0.1:1/)" +
                             longPath + tail + "\"}";
    EXPECT_EQ(ParseLabServices(text, &error).has_value(), tail.empty());
  }
  EXPECT_FALSE(ParseLabServices(R"({"authOrigin":"https://127.0.0.1:)" +
                                    std::string(300 * 1024, '1') + R"(","caFile":"/tmp/ca.pem"})",
                                &error));
}
#endif

} // namespace
} // namespace Quorvane::Entry
