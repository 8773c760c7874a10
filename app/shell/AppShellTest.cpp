// The shell on fakes and the manual executor: surfaces, session ends, power events, the state
// report and the shared reply texts.

#include "app/shell/ServiceTexts.h"
#include "app/shell/WebUIWindow.h"
#include "app/shell/testing/ShellTestFakes.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/testing/DeathTestStyle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;

namespace {
// The shell runs here on fakes and on an executor that moves only when told to, so a test decides
// when queued work is delivered. The overrides in the constructor are what the tests read back:
// the log lines with their levels, the count of cleared remote sessions and a fixed log path.
class ShellFixture : public ::testing::Test {
protected:
  ShellFixture() {
    main.RunPending(); // this thread is the main one
    AppShell::Environment env = neighbours.Environment(main, main.Clock());
    env.log = [this](std::string_view line, std::optional<CSLevel> level) {
      logs.emplace_back(std::string(line), level);
    };
    env.clearRemoteSession = [this] { ++remoteCleared; };
    env.logFilePath = [] { return std::string("/logs/Quorvane/run.log"); };
    env.clientUIBundled = true;
    // The environment is passed by value, so the hooks have to be set before this point; changing
    // `env` afterwards would not reach the shell.
    shell = AppShell::Create(env);
    // Attached before Start, which shows the product UI and sets its kiosk presentation only if a
    // window is already there.
    shell->AttachProductUI(&ui);
    shell->Start();
    main.RunPending();
  }

  // Drains the executor after setting the state, so the shell has handled one state before a test
  // sets the next or looks at the result.
  void Set(ConnectionKind kind) {
    stream.connection.Set(ConnectionState{kind, 0});
    main.RunPending();
  }
  // Finds the scripts that emit one event, in the order the page was given them. The closing quote
  // in the pattern keeps a name from matching a longer one that starts with it. The scripts pile
  // up from the shell's start, so a test that counts afresh clears them first.
  std::vector<std::string> PageEvents(const std::string& name) const {
    std::vector<std::string> found;
    for (const auto& s : ui.scripts)
      if (s.find("__emit('" + name + "'") != std::string::npos)
        found.push_back(s);
    return found;
  }
  // Matches the whole line, not a part of it. Without a level the line counts whatever level it
  // was logged at, so leaving the level out does not assert that none was given.
  bool Logged(const std::string& line, std::optional<CSLevel> level = std::nullopt) const {
    for (const auto& [text, l] : logs)
      if (text == line && (!level || l == level))
        return true;
    return false;
  }
  // Sends one bridge call and waits for its answer. The callback writes to a local of this method,
  // so the reply has to come before Call returns; draining the executor here lets answers that
  // take several queued steps arrive.
  Json Call(const std::string& method, Json args = Json::array()) {
    std::optional<BridgeResult> result;
    shell->Handle(method, args, [&](BridgeResult r) { result = std::move(r); });
    main.RunPending();
    EXPECT_TRUE(result) << method << " gave no reply";
    // A missing reply has already failed the test above; null is returned so that the caller's
    // comparison can still run.
    if (!result)
      return nullptr;
    // A bridge-level error is folded into an object under `bridgeError`, so a test can compare
    // refused calls and ordinary replies in the same way.
    if (auto* error = std::get_if<BridgeError>(&*result))
      return Json{{"bridgeError", error->Description()}};
    return std::get<Json>(*result);
  }

  // Declared first because the neighbours are built on it, and so destroyed after them.
  Platform::ManualExecutor main;
  ShellNeighbours neighbours{main, main.Clock()};
  // These references point into `neighbours`, so they have to stay below it in the class.
  FakeStream& stream = neighbours.stream;
  FakeKiosk& kiosk = neighbours.kiosk;
  FakeSurface& surface = neighbours.surface;
  FakePresentation& presentation = neighbours.presentation;
  FakeProductUI ui;
  FakePanel& panel = neighbours.panel;
  FakeRevealer& revealer = neighbours.revealer;
  Platform::FakeScreenProvider& screens = neighbours.screens;
  std::vector<std::pair<std::string, std::optional<CSLevel>>> logs;
  int remoteCleared = 0;
  // Declared last and so destroyed first: the shell holds plain pointers to the fakes, and its log
  // hook writes to `logs`.
  std::shared_ptr<AppShell> shell;
};
} // namespace

TEST_F(ShellFixture, StartShowsTheProductUIAndHidesTheStreamSurface) {
  EXPECT_TRUE(Logged("[Shell] starting product UI — client-ui bundled"));
  EXPECT_TRUE(ui.shown);
  // The whole call list is compared: the surface was hidden once and nothing raised it during the
  // start.
  EXPECT_EQ(surface.calls, (std::vector<std::string>{"orderOut"}));
}

// Runs sequences of connection states and checks the end the page is told. An end is reported only
// after a `connected`, and its code is chosen in order: the stream's own code, the code for a
// person who is gone, the user's disconnect, then `transport_closed`.
TEST_F(ShellFixture, ConnectionStateTable) {
  struct Case {
    const char* name;
    std::vector<ConnectionKind> states;
    bool userDisconnect;
    std::optional<std::string> endCode;
    std::vector<std::string> expectedCodes;
  };
  using K = ConnectionKind;
  // In the last case the first `disconnected` reports `transport_closed` and clears the connected
  // flag; the second one, and the failed connect after it, find the flag down and tell nothing. In
  // "host code" the user's flag is set too, yet the stream's code wins.
  const Case cases[] = {
      {"failed connect", {K::connecting, K::disconnected}, false, std::nullopt, {}},
      {"user ends",
       {K::connecting, K::connected, K::disconnected},
       true,
       std::nullopt,
       {"user_disconnected"}},
      {"link lost",
       {K::connected, K::reconnecting, K::disconnected},
       false,
       std::nullopt,
       {"transport_closed"}},
      {"host code", {K::connected, K::disconnected}, true, "host_shutdown", {"host_shutdown"}},
      {"one end per session",
       {K::connected, K::disconnected, K::disconnected, K::connecting, K::disconnected},
       false,
       std::nullopt,
       {"transport_closed"}},
  };
  for (const auto& c : cases) {
    ui.scripts.clear();
    // Named again for each case because an end with the user's flag set clears the active machine,
    // and the log line checked below contains its id.
    shell->SetActiveMachine("m-1");
    // Set before the states run: the end reads this flag to choose its code and then resets it.
    shell->SetUserInitiatedDisconnect(c.userDisconnect);
    stream.endCode = c.endCode;
    for (auto kind : c.states)
      Set(kind);
    auto ended = PageEvents("sessionEnded");
    // Asserted rather than expected, since the loop below indexes both lists by the same number.
    ASSERT_EQ(ended.size(), c.expectedCodes.size()) << c.name;
    for (size_t i = 0; i < ended.size(); ++i) {
      // The payload is matched from brace to brace, so the event carries the code and nothing
      // beside it.
      EXPECT_NE(ended[i].find("{\"code\":\"" + c.expectedCodes[i] + "\"}"), std::string::npos)
          << c.name;
      auto level = c.expectedCodes[i] == "user_disconnected" ? CSLevel::notice : CSLevel::warning;
      EXPECT_TRUE(Logged("[Session] ended m-1 — " + c.expectedCodes[i], level)) << c.name;
    }
    // The shell takes the code out of the stream when it reports an end, so one left behind could
    // be told again for the next session. The failed connect reports no end and is let through.
    EXPECT_FALSE(stream.endCode && !ended.empty()) << "code not cleared: " << c.name;
  }
  EXPECT_EQ(panel.events.back().first, "sessionEnded"); // the panel gets it too
  // Four of the five cases reach `connected`, and each of those clears the remote session once;
  // the failed connect does not.
  EXPECT_EQ(remoteCleared, 4);
  EXPECT_TRUE(Logged("[Session] streaming m-1", CSLevel::notice));
}

TEST_F(ShellFixture, SessionEndRestoresTheProductUIClosesThePanelAndLeavesKioskFullscreen) {
  Set(ConnectionKind::connected);
  // Visible video is what swaps the windows here; being connected alone leaves the product UI on
  // screen.
  stream.video.Set(true);
  main.RunPending();
  EXPECT_FALSE(ui.shown);
  EXPECT_TRUE(surface.front);
  // Lockdown is on before the session ends: the restored presentation takes its lock from the
  // kiosk's present answer, so leaving stream full-screen must not unlock it.
  kiosk.lockdown = true;
  kiosk.streamFullscreen = true;
  const int closes = panel.closes;
  Set(ConnectionKind::disconnected);
  EXPECT_TRUE(ui.shown);
  EXPECT_FALSE(surface.front);
  EXPECT_GT(panel.closes, closes) << "the settings panel stayed open over no stream";
  EXPECT_EQ(kiosk.exits, 1);
  EXPECT_TRUE(presentation.locked);
  EXPECT_EQ(presentation.Options(), kLockedPresentationOptions);
}

// The shell joins the two card flags with "or" and drops repeats, then raises the surface on a
// change to true while connected. The raise therefore depends on when the card appears, not just
// on its being up.
TEST_F(ShellFixture, JoinCardRaisesTheSurfaceOnlyWhenConnectedOncePerAppearance) {
  Set(ConnectionKind::connecting);
  stream.joinChoice.Set(true);
  main.RunPending();
  EXPECT_FALSE(surface.front); // still connecting
  // The card has to go down first: had it stayed up across the connect, the joined value would not
  // have changed and nothing would have been raised.
  stream.joinChoice.Set(false);
  Set(ConnectionKind::connected);
  stream.joinWait.Set(true);
  stream.joinChoice.Set(true); // still up: no second raise
  main.RunPending();
  // Raises are counted by their log line, since the surface would look the same in front after one
  // raise or two.
  int raised = 0;
  for (const auto& [line, level] : logs)
    raised += line == "[Shell] join card up — stream surface raised before the first frame";
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(surface.front);
}

TEST_F(ShellFixture, StreamOptionChangesEmitStreamStateAfterTheirFirstValues) {
  // The combined options deliver their current values on subscribing; the shell drops that first
  // delivery, so the start alone emits no `streamState`.
  EXPECT_TRUE(PageEvents("streamState").empty());
  // The subscriber ignores the value it is handed and emits a fresh snapshot, so the settings are
  // changed before the observable announces it.
  stream.settings.hdr10Enabled = true;
  stream.hdr10.Set(true);
  main.RunPending();
  auto events = PageEvents("streamState");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"hdr10\":true"), std::string::npos);
}

TEST_F(ShellFixture, NetworkHealthEmitsTheBannerAndRedraws) {
  shell->OnNetworkHealth(Health::NetworkHealthState::offline);
  auto events = PageEvents("networkHealth");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("This device is offline"), std::string::npos);
  EXPECT_EQ(stream.announced, 1);
  // From here the fake page answers a script with this error, and Emit's completion turns it into
  // a log line. No draining is needed, as the script is handed over within the call.
  ui.evaluateError = "page still loading";
  shell->Emit("networkHealth", Health::NetworkHealthBanner(Health::NetworkHealthState::good));
  EXPECT_TRUE(Logged("[Shell] emit networkHealth failed: page still loading"));
}

// A restart first asks the kiosk to bring its own pending restart forward; if that is accepted,
// the reply is ok and no power event goes out. Otherwise, and for a shutdown from the outset, the
// helper status is refreshed before permission is decided.
TEST_F(ShellFixture, PowerEventTable) {
  struct Case {
    const char* method;
    bool kioskMode, provisioned, restartAccepted;
    std::optional<std::string> powerError;
    Json reply;
    std::vector<std::string> sent;
  };
  const Json ok = {{"ok", true}};
  const Json notKiosk = {{"ok", false}, {"error", "not_kiosk"}};
  // Outside kiosk mode a provisioned helper permits a restart but not a shutdown: the first row is
  // refused with `not_kiosk`, the second sends "restart". In the last row the request does go out,
  // so it is listed as sent although the reply carries the error.
  const Case cases[] = {
      {"power.shutdown", false, true, false, std::nullopt, notKiosk, {}},
      {"power.restart", false, true, false, std::nullopt, ok, {"restart"}},
      {"power.restart", false, false, false, std::nullopt, notKiosk, {}},
      {"power.restart", false, false, true, std::nullopt, ok, {}}, // brought forward
      {"power.shutdown", true, false, false, std::nullopt, ok, {"shutdown"}},
      {"power.shutdown",
       true,
       false,
       false,
       "Access denied",
       Json{{"ok", false}, {"error", "Access denied"}},
       {"shutdown"}},
  };
  for (const auto& c : cases) {
    kiosk.kioskMode = c.kioskMode;
    kiosk.provisioned = c.provisioned;
    kiosk.restartAccepted = c.restartAccepted;
    kiosk.powerError = c.powerError;
    // Cleared so that the comparison below sees this case's requests and not those of earlier
    // rows.
    kiosk.sent.clear();
    EXPECT_EQ(Call(c.method), c.reply) << c.method << " kiosk=" << c.kioskMode;
    EXPECT_EQ(kiosk.sent, c.sent) << c.method;
  }
  EXPECT_TRUE(Logged("[Kiosk] power.shutdown refused: not a kiosk terminal", CSLevel::warning));
  EXPECT_TRUE(Logged("[Kiosk] power event refused: Access denied", CSLevel::error));
}

TEST_F(ShellFixture, RegistryRoutesFixedTerminalAndRemainingNames) {
  // This name is answered by the handler for remaining names. The kiosk fake minimises no stream
  // window of its own, so the shell falls back to the stream surface.
  EXPECT_EQ(Call("stream.minimise"), (Json{{"ok", true}}));
  EXPECT_EQ(surface.calls.back(), "miniaturise");
  // Method names are matched with their case, and a bare `terminal.` with no operation after it is
  // unknown as well.
  EXPECT_EQ(Call("Stream.minimise")["bridgeError"], "Unknown bridge method Stream.minimise");
  EXPECT_EQ(Call("terminal.")["bridgeError"], "Unknown bridge method terminal.");
  // The terminal handler is given the part after the prefix, here "status" or "nope". Answering
  // with nothing means the name is not its own, and the registry then reports the full name as
  // unknown.
  shell->Registry().SetTerminal(
      [](const std::string& op, const Json&, MethodRegistry::OptionalReply reply) {
        if (op == "status")
          reply(Json{{"ok", false}, {"error", "not_kiosk"}});
        else
          reply(std::nullopt);
      });
  EXPECT_EQ(Call("terminal.status")["error"], "not_kiosk");
  EXPECT_EQ(Call("terminal.nope")["bridgeError"], "Unknown bridge method terminal.nope");
  EXPECT_EQ(Call("log.path"), "/logs/Quorvane/run.log");
}

TEST_F(ShellFixture, LogRevealAndWindowMethods) {
  EXPECT_EQ(Call("log.reveal"), (Json{{"ok", true}}));
  EXPECT_EQ(revealer.revealed, (std::vector<std::string>{"/logs/Quorvane/run.log"}));
  revealer.failure = "No application on this computer opens folders.";
  EXPECT_EQ(Call("log.reveal"),
            (Json{{"ok", false}, {"error", "No application on this computer opens folders."}}));
  revealer.failure.reset();
  kiosk.lockdown = true;
  EXPECT_EQ(Call("log.reveal"), (Json{{"ok", false}, {"error", "kiosk"}}));
  // Two of the three calls reached the revealer, the failing one included; under lockdown the
  // shell refused before asking it.
  EXPECT_EQ(revealer.revealed.size(), 2u);
  kiosk.lockdown = false;
  // The log path hook is fixed when a shell is made, so an empty path needs a second shell. It is
  // neither started nor given a window: the constructor registers the bridge methods.
  ShellNeighbours unlogged(main, main.Clock());
  AppShell::Environment env = unlogged.Environment(main, main.Clock());
  env.logFilePath = [] { return std::string(); }; // the log file could not be opened
  auto bare = AppShell::Create(env);
  std::optional<Json> answer;
  bare->Handle("log.reveal", Json::array(), [&](BridgeResult r) {
    if (auto* json = std::get_if<Json>(&r))
      answer = *json;
  });
  main.RunPending();
  EXPECT_EQ(answer,
            (Json{{"ok", false}, {"error", "The log folder cannot be shown on this computer."}}))
      << "without a log file, nothing is reported as shown";
  EXPECT_TRUE(unlogged.revealer.revealed.empty());

  struct Case {
    Json args;
    std::optional<double> w, h;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The size is read from the second and third arguments; the first is skipped, so `[800, 600]`
  // gives a width of 600 and no height. Each is judged by itself: a negative, zero, infinite or
  // text value is left out while a usable partner still counts, as in the last row.
  const Case cases[] = {
      {Json::array({"x", 800, 600}), 800.0, 600.0},
      {Json::array({800, 600}), 600.0, std::nullopt},
      {Json::array({"x", -5, "600"}), std::nullopt, std::nullopt},
      {Json::array({"x", 1e308 * 10, 0}), std::nullopt, std::nullopt},
      {Json::array({"x", inf, 500}), std::nullopt, 500.0},
  };
  for (const auto& c : cases) {
    // The reply is ok even when neither value was usable.
    EXPECT_EQ(Call("window.resize", c.args), (Json{{"ok", true}})) << c.args.dump();
    EXPECT_EQ(ui.width, c.w) << c.args.dump();
    EXPECT_EQ(ui.height, c.h) << c.args.dump();
  }
}

TEST_F(ShellFixture, StateReportHasItsFourteenKeys) {
  screens.screens.push_back({{0, 0, 2560, 1440}, {0, 0, 2560, 1400}, 2, 120, true});
  // Bits per second become whole kilobits by cutting off the rest: 1499999 / 1000 gives 1499,
  // where rounding would give 1500.
  stream.settings.webcamCurrentBitrateBps = 1499999;
  stream.settings.hostAllowsTuning = true;
  // One tunable is given, with id 2; it appears below as `datagramVideo`, and the names with no
  // entry are reported as false.
  stream.settings.hostTunables = {{2, true}};
  // This camera is not in the device list, which is empty here; the chosen id is reported all the
  // same.
  stream.settings.selectedCameraID = "cam-9";
  Set(ConnectionKind::reconnecting);
  Json state = Call("stream.getState");
  EXPECT_EQ(state.size(), 18u);
  // Collects an object's key names in sorted order, so that the comparisons do not depend on how
  // the object stores them.
  auto keys = [](const Json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items())
      names.push_back(key);
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  // The complete list is compared, so adding or removing a key of the report means changing this
  // list and the count above.
  EXPECT_EQ(keys(state), (Names{"client", "connected", "displayHz", "fps", "fpsAuto",
                                "hintPosition", "machineMode", "machineQuality", "mode", "preset",
                                "quality", "screenCount", "testPage", "tunableValues", "tunables",
                                "tunablesAvailable", "unavailable", "webcam"}));
  EXPECT_EQ(keys(state["webcam"]), (Names{"autoOn", "bitrate", "currentKbps", "deviceId", "devices",
                                          "enabled", "mic", "resolution"}));
  EXPECT_EQ(keys(state["client"]),
            (Names{"adaptiveFrameRate", "clockSync", "colour444", "compositorPath", "hdr10",
                   "invertScroll", "positionalKeys", "retina", "useAllScreens"}));
  EXPECT_EQ(state["displayHz"], 60);
  EXPECT_EQ(state["webcam"]["currentKbps"], 1499);
  EXPECT_EQ(state["webcam"].size(), 8u);
  EXPECT_EQ(state["client"].size(), 9u);
  EXPECT_EQ(state["connected"], false);
  // The host allows tuning in these settings, but that is not enough without a live connection;
  // the same settings give true once connected, further down.
  EXPECT_EQ(state["tunablesAvailable"], false); // reconnecting
  EXPECT_EQ(state["tunables"], (Json{{"staticRefine", false},
                                     {"datagramVideo", true},
                                     {"cappedCQ", false},
                                     {"qualityAbr", false},
                                     {"abrTransportRate", false}}));
  EXPECT_EQ(state["tunableValues"], (Json{{"ackInFlightBudget", 0}}));
  EXPECT_EQ(state["preset"], nullptr);
  EXPECT_EQ(state["fpsAuto"], true);
  EXPECT_EQ(state["webcam"]["deviceId"], "cam-9");
  EXPECT_EQ(state["webcam"]["devices"], Json::array());
  EXPECT_EQ(state["unavailable"], Json::object());
  Set(ConnectionKind::connected);
  // The rate follows the first screen: 50 is reported as it is, while a rate of 0 or no screen at
  // all gives 60.
  screens.screens[0].refreshHz = 50;
  state = Call("stream.getState");
  EXPECT_EQ(state["displayHz"], 50);
  EXPECT_EQ(state["tunablesAvailable"], true);
  screens.screens[0].refreshHz = 0; // not reported
  EXPECT_EQ(Call("stream.getState")["displayHz"], 60);
  screens.screens.clear();
  EXPECT_EQ(Call("stream.getState")["displayHz"], 60);
}

// An unreachable service gets a fixed text and a success gives no reply. Otherwise the service's
// own `error` is passed on if it is a string, even an empty one; a number or a body that is not
// JSON falls back to the text for the status.
TEST_F(ShellFixture, RequestFailureTable) {
  struct Case {
    int status;
    const char* body;
    bool reached;
    std::optional<Json> reply;
  };
  const Case cases[] = {
      {0, "", false,
       Json{{"ok", false},
            {"error", "Couldn't reach Quorvane. Check your connection and try again."}}},
      {204, "", true, std::nullopt},
      {404, R"({"error":"No such machine"})", true,
       Json{{"ok", false}, {"error", "No such machine"}}},
      {404, R"({"error":""})", true, Json{{"ok", false}, {"error", ""}}},
      {500, "<html>", true, Json{{"ok", false}, {"error", ServiceRefusalText(500)}}},
      {503, R"({"error":7})", true, Json{{"ok", false}, {"error", ServiceRefusalText(503)}}},
      {401, "", true,
       Json{{"ok", false},
            {"code", "token_expired"},
            {"error", "Your sign-in has expired. Please sign in again."}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell->RequestFailureReply(c.status, c.body, c.reached), c.reply) << c.status;
  // Of these rows only the 401 tells the page that it is signed out, so a single event is expected
  // after the whole table.
  auto auth = PageEvents("authState");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0].find("{\"authenticated\":false}"), std::string::npos);
}

TEST_F(ShellFixture, PathHealthTable) {
  struct Case {
    const char* verdict;
    int samples, degraded;
    const char* label;
  };
  // With no samples the label is a dash whatever the verdict. The share is cut to a whole percent:
  // 3 of 40 is 7.5 and shows as 7%, while 9 of 1000 is 0.9, becomes 0 and is left off the label.
  const Case cases[] = {{"OK", 0, 0, "—"},
                        {"NETWORK-STRAINED", 0, 5, "—"},
                        {"OK", 40, 0, "Healthy"},
                        {"OK", 40, 3, "Healthy · 7% degraded"},
                        {"NETWORK-STRAINED", 10, 10, "Strained · 100% degraded"},
                        {"LOSSY", 1000, 9, "Congested"}};
  for (const auto& c : cases) {
    stream.health = {c.verdict, c.samples, c.degraded};
    EXPECT_EQ(shell->PathHealthLabel(), c.label) << c.verdict << " " << c.samples;
  }
}

TEST_F(ShellFixture, ConnectStagesAndHardwareNotices) {
  shell->ReportConnectStage("finding-machine", 120, "list", "m-2");
  auto events = PageEvents("connectStage");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"label\":\"Finding your machine…\""), std::string::npos);
  EXPECT_EQ(ConnectStageLabel("failed"), "Couldn't connect");
  // Stage words are matched with their case; an unknown one has no label.
  EXPECT_FALSE(ConnectStageLabel("Failed"));
}

TEST_F(ShellFixture, NothingRunsOnceTheShellIsGone) {
  std::weak_ptr<AppShell> weak = shell;
  shell.reset();
  // Dropping the fixture's pointer has to destroy the shell: a callback stored in a neighbour that
  // held it strongly would keep it alive and fail here.
  EXPECT_TRUE(weak.expired());
  stream.connection.Set(ConnectionState{ConnectionKind::connected, 0});
  // A subscription that was still active would raise the stream surface and hide the product UI,
  // which is what the last check looks for.
  stream.video.Set(true);
  main.RunPending(); // subscriptions went with the shell
  EXPECT_TRUE(ui.shown);
}

// A shell made without a neighbour would answer its pages as if that service had failed: it
// cannot be made without each (ShellNeighbours makes the whole set), and an empty one handed
// over stops it at once.
static_assert(!std::is_default_constructible_v<AppShell::Environment>);
TEST(AppShellDeathTest, AnEmptyNeighbourHandedOverIsRefused) {
  // In this style the child process runs the test again from its start instead of carrying on from
  // a fork, which suits code that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Platform::ManualExecutor main;
  ShellNeighbours neighbours(main, main.Clock());
  AppShell::Environment env = neighbours.Environment(main, main.Clock());
  QuitGuard* none = nullptr;
  // The assignment itself has to stop the process, before any shell is made, and the message has
  // to name the type of the empty neighbour.
  EXPECT_DEATH(env.quit = none, "a required collaborator was given empty.*QuitGuard");
}

TEST(HardwareNotices, OnlyWhatTheDeviceLacks) {
  Platform::ManualExecutor main;
  ShellNeighbours neighbours(main, main.Clock());
  AppShell::Environment env = neighbours.Environment(main, main.Clock());
  // The first probe is false and yields the `colour444` notice; the second is true and adds none,
  // so the whole object is compared.
  env.probes = {false, true};
  auto shell = AppShell::Create(env);
  EXPECT_EQ(shell->HardwareNotices(),
            (Json{{"colour444", "This device cannot decode 4:4:4 video in hardware, so the "
                                "picture stays at 4:2:0."}}));
}

TEST_F(ShellFixture, DockReopenTable) {
  // Not streaming: the product UI comes back.
  ui.shown = false;
  shell->RestoreFromDock();
  EXPECT_TRUE(ui.shown);
  EXPECT_TRUE(Logged("[Shell] reopened by a second launch — streaming=false presentation=0"));
  // Streaming on one screen: the minimised stream window comes back, the product UI stays hidden.
  Set(ConnectionKind::connected);
  ui.shown = false;
  // A minimised surface has to be brought back before it is raised, so both the flag and the front
  // position are checked.
  surface.mini = true;
  shell->RestoreFromDock();
  EXPECT_FALSE(surface.mini);
  EXPECT_TRUE(surface.front);
  EXPECT_FALSE(ui.shown);
  // Streaming on all screens: the monitor windows come forward.
  stream.settings.useAllScreens = true;
  // The monitor windows are chosen only with the setting on and at least one such window present;
  // with a count of 0 the shell would raise the single surface.
  stream.perMonitor = 2;
  shell->RestoreFromDock();
  EXPECT_EQ(stream.broughtToFront, 1);
}

TEST(DockReopen, MonitorWindowsComeForwardWithoutAStreamSurface) {
  Platform::ManualExecutor main;
  main.RunPending(); // this thread is the main one
  ShellNeighbours neighbours(main, main.Clock());
  // Set before the shell starts. With no single surface, a reopen that looked for it first would
  // fall through to restoring the product UI, so the monitor windows have to be considered
  // earlier.
  neighbours.surface.exists = false; // the single stream window is not made
  FakeStream& stream = neighbours.stream;
  auto shell = AppShell::Create(neighbours.Environment(main, main.Clock()));
  shell->Start();
  stream.connection.Set(ConnectionState{ConnectionKind::connected, 0});
  main.RunPending();
  stream.settings.useAllScreens = true;
  stream.perMonitor = 2;
  shell->RestoreFromDock();
  EXPECT_EQ(stream.broughtToFront, 1);
}

TEST(WebUIPolicy, NavigationTable) {
  FakeKiosk kiosk;
  struct Case {
    const char* uri;
    bool gesture, lockdown;
    NavigationVerdict verdict;
  };
  using V = NavigationVerdict;
  // The app's own scheme is allowed for the `ui` host but not for `branding`. Web links leave for
  // the outside browser only after a user gesture and without lockdown, whatever the case of their
  // scheme; the other schemes here are cancelled even with a gesture.
  const Case cases[] = {
      {"quorvane-app://ui/index.html", false, false, V::allow},
      {"quorvane-app://ui/settings.html#x", false, true, V::allow},
      {"quorvane-app://branding/"
       "aaaa",
       false, false, V::cancel},
      {"https://example.com/help", true, false, V::openExternally},
      {"HTTP://example.com/", true, false, V::openExternally},
      {"https://example.com/help", true, true, V::cancel},
      {"https://example.com/frame", false, false, V::cancel}, // a frame or a script, not a click
      {"mailto:someone@example.com", true, false, V::cancel},
      {"file:///etc/passwd", true, false, V::cancel},
      {"about:blank", false, false, V::cancel},
      {"", true, false, V::cancel},
  };
  for (const auto& c : cases) {
    kiosk.lockdown = c.lockdown;
    EXPECT_EQ(DecideNavigation({c.uri, c.gesture}, &kiosk), c.verdict) << c.uri;
  }
  kiosk.lockdown = true;
  // Emptied because the navigation rows may have recorded refusals of their own; the check below
  // expects exactly one.
  kiosk.refused.clear();
  EXPECT_FALSE(ShouldOpenNewWindow({"https://example.com/x", false}, &kiosk));
  EXPECT_EQ(kiosk.refused, (std::vector<std::string>{"new window for example.com"}));
  kiosk.lockdown = false;
  // Unlike a navigation, a new window for a web address needs no gesture, but a `javascript:`
  // address is turned down even with one.
  EXPECT_TRUE(ShouldOpenNewWindow({"https://example.com/x", false}, &kiosk));
  EXPECT_FALSE(ShouldOpenNewWindow({"javascript:alert(1)", true}, &kiosk));

  EXPECT_TRUE(AllowResponse("quorvane-app://ui/report.zip", false, &kiosk));
  kiosk.lockdown = true;
  kiosk.refused.clear();
  EXPECT_FALSE(AllowResponse("quorvane-app://ui/files/report.zip?x=1", false, &kiosk));
  // The recorded name is the last part of the path without the query, so `files/report.zip?x=1` is
  // refused as report.zip.
  EXPECT_EQ(kiosk.refused, (std::vector<std::string>{"download report.zip"}));
  // With the flag true the response is not treated as a download, and lockdown lets it through.
  EXPECT_TRUE(AllowResponse("quorvane-app://ui/index.html", true, &kiosk));
}

TEST_F(ShellFixture, SupportReportOpensInThePanelDuringAStreamAndInThePageOtherwise) {
  shell->OpenSupportReport("QV-1");
  EXPECT_EQ(PageEvents("openReports").size(), 1u);
  EXPECT_TRUE(panel.events.empty()); // the page only
  EXPECT_TRUE(ui.shown);
  // Being connected is what sends the next report to the panel; no video has been shown yet.
  Set(ConnectionKind::connected);
  ui.scripts.clear();
  panel.events.clear(); // the session's own news reaches the panel too
  shell->OpenSupportReport("QV-2");
  EXPECT_TRUE(PageEvents("openReports").empty());
  EXPECT_EQ(panel.opens, 1);
  ASSERT_EQ(panel.events.size(), 1u);
  EXPECT_EQ(panel.events[0].first, "openReports");
  EXPECT_EQ(panel.events[0].second, (Json{{"reference", "QV-2"}}));
  // Connecting alone left the product UI on screen, so it was opening the report that hid it.
  EXPECT_FALSE(ui.shown);
  EXPECT_TRUE(Logged("[Support] opening report QV-2 from a notification"));
}

// The shell is main-thread only: its entry points called from another thread (the page's
// messages, the network health) stop a debug build at once, naming the entry point.
using ShellDeathTest = ShellFixture;
// The alias gives these tests a suite name ending in DeathTest, which the test framework runs
// ahead of the other suites.
TEST_F(ShellDeathTest, EntryPointsCalledOffTheMainThreadStopADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread is joined inside the statement: destroying one still joinable would end the process
  // too, but without the expected message. The pattern names the source file and the entry point
  // and leaves the line number open, so edits above the check do not break it.
  EXPECT_DEATH(
      std::thread([&] { shell->Handle("app.info", Json::array(), [](BridgeResult) {}); }).join(),
      "AppShell\\.cpp:[0-9]+: Handle: called off the main thread");
  EXPECT_DEATH(
      std::thread([&] { shell->OnNetworkHealth(Health::NetworkHealthState::offline); }).join(),
      "AppShell\\.cpp:[0-9]+: OnNetworkHealth: called off the main thread");
  // These setters are defined inline, so the message names the header; moving one to a source file
  // means changing its pattern.
  EXPECT_DEATH(std::thread([&] { shell->AttachProductUI(nullptr); }).join(),
               "AppShell\\.h:[0-9]+: AttachProductUI: called off the main thread");
  EXPECT_DEATH(std::thread([&] { shell->SetActiveMachine("m-1"); }).join(),
               "AppShell\\.h:[0-9]+: SetActiveMachine: called off the main thread");
  EXPECT_DEATH(std::thread([&] { shell->SetUserInitiatedDisconnect(true); }).join(),
               "AppShell\\.h:[0-9]+: SetUserInitiatedDisconnect: called off the main thread");
  EXPECT_DEATH(std::thread([&] { shell->ReportConnectStage("connecting", 5, "", "m-1"); }).join(),
               "ReplyTexts\\.cpp:[0-9]+: ReportConnectStage: called off the main thread");
}
