// Session methods and stream setting methods through AppShell::Handle on fakes.

#include "app/shell/testing/MethodTestFixture.h"

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace Quorvane::Shell::Testing;

namespace {
class SessionMethods : public MethodFixture {};

// Walks the refusals in the order in which Connect checks them, counting flows to show that a
// refused call makes none.
TEST_F(SessionMethods, ConnectGuardsInOrder) {
  EXPECT_EQ(
      Call("session.connect"),
      Json({{"ok", false}, {"code", "target_mismatch"}, {"message", "No machine was selected."}}));
  EXPECT_TRUE(flows.empty());
  // This attempt is left unfinished, so the next connect meets the flow still being held.
  Call("session.connect", {"m1"}, false);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(Call("session.connect", {"m2"}),
            Json({{"ok", false},
                  {"code", "already_connecting"},
                  {"message", "A connection is already in progress."}}));
  // A finished flow is let go, so the refusals that follow can only come from the connection kind.
  flows[0]->Finish(
      ConnectReport{true, false, "connected", "t1", std::nullopt, 1200, {{"ok", true}}});
  // The order matters: the loop ends on reconnecting, which is the state the checks after it rely
  // on.
  for (auto kind :
       {ConnectionKind::connecting, ConnectionKind::connected, ConnectionKind::reconnecting}) {
    SetConnection(kind);
    EXPECT_EQ(Call("session.connect", {"m2"}),
              Json({{"ok", false},
                    {"code", "internal"},
                    {"message", "A session is already in progress."}}));
  }
  EXPECT_EQ(flows.size(), 1u);
  // The open session names its machine, reconnecting or not, so that the page's list offers its
  // stream instead of a connect that could only be refused; the stream comes forward on asking.
  EXPECT_EQ(Call("session.state"), Json({{"connected", false}, {"machineUuid", "m1"}}))
      << "reconnecting";
  EXPECT_EQ(Events("sessionLive").back(), Json({{"machineUuid", "m1"}, {"reconnecting", true}}));
  // Naming the machine is not enough: its windows can only be shown while it is connected.
  EXPECT_EQ(Call("session.show"), Json({{"ok", false}, {"code", "not_streaming"}}));
  SetConnection(ConnectionKind::connected);
  EXPECT_EQ(Call("session.state"), Json({{"connected", true}, {"machineUuid", "m1"}}));
  EXPECT_EQ(Events("sessionLive").back(), Json({{"machineUuid", "m1"}, {"reconnecting", false}}));
  EXPECT_EQ(Call("session.show"), Json({{"ok", true}}));
  // Once disconnected, the machine's key is gone altogether rather than null.
  SetConnection(ConnectionKind::disconnected);
  EXPECT_EQ(Call("session.state"), Json({{"connected", false}}));
}

// Follows one attempt through its hooks: site tag, stage event, power-on request, and at last the
// failure with its log line and reply.
TEST_F(SessionMethods, ConnectTagsStagesPowerOnAndOutcomes) {
  accounts.stored = TestSession();
  Machine m = TestMachine("m1");
  // Only the site's id is set here, and the tag expected below is "fra", so this goes through the
  // fallback from name to id.
  m.siteId = "fra";
  machines.next = {true, {m}, false, 0, "", "", ""};
  // Fills the machine list in which Connect looks up the site; without it the tag would be empty.
  Call("machines.list");

  std::optional<BridgeResult> result;
  // Handle is called directly to keep the reply in a variable, so the test can show that it is
  // still missing before the flow ends.
  shell->Handle("session.connect", Json{"m1"}, [&](BridgeResult r) { result = std::move(r); });
  main.RunPending();
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0]->machine, "m1");
  EXPECT_EQ(remoteTags, (std::vector<std::pair<std::string, std::string>>{{"m1", "fra"}}));
  // The flow gives only stage, detail and time. The label and the machine's id in the event are
  // added by the shell.
  flows[0]->onStage("starting-machine", 250, "waking");
  EXPECT_EQ(Events("connectStage").back(), Json({{"stage", "starting-machine"},
                                                 {"label", "Starting your machine…"},
                                                 {"detail", "waking"},
                                                 {"machineUuid", "m1"},
                                                 {"elapsedMs", 250}}));
  // The API's error text must reach the flow as the request's message, with accepted left false.
  api.answers = {{409, R"({"error":"Machine is busy"})"}};
  std::optional<PowerOnRequest> power;
  flows[0]->requestPowerOn([&](PowerOnRequest p) { power = p; });
  ASSERT_TRUE(power);
  EXPECT_FALSE(power->accepted);
  EXPECT_EQ(power->message, "Machine is busy");
  EXPECT_EQ(api.requests.back().body, Json({{"action", "start"}}));

  // Stages and the power-on refusal do not answer the connect; only the end of the flow does.
  EXPECT_FALSE(result);
  // Without an error code the log says "unknown", while the page still gets the flow's dictionary
  // unchanged.
  flows[0]->Finish(ConnectReport{false,
                                 false,
                                 "starting-machine",
                                 "trace9",
                                 std::nullopt,
                                 900,
                                 {{"ok", false}, {"stage", "starting-machine"}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Json>(*result), Json({{"ok", false}, {"stage", "starting-machine"}}));
  EXPECT_TRUE(Logged("[Session] connect failed for m1 at stage starting-machine code=unknown "
                     "trace=trace9",
                     CSLevel::error));
  EXPECT_TRUE(Logged("[Shell] product UI restored — stream window hidden, product window shown"));

  // A number is taken as its text, "7". The list has no such machine, so the site tag is empty,
  // and the connect is accepted because the failed flow was let go.
  Call("session.connect", {7}, false);
  EXPECT_EQ(flows[1]->machine, "7");
  EXPECT_EQ(remoteTags.back(), std::make_pair(std::string("7"), std::string()));
}

// Disconnect and connect each get their own reply, the disconnect's first.
TEST_F(SessionMethods, DisconnectCancelsTheAttemptWhichThenRepliesCancelled) {
  std::optional<BridgeResult> result;
  shell->Handle("session.connect", Json{"m1"}, [&](BridgeResult r) { result = std::move(r); });
  main.RunPending();
  // Stands for the product window being hidden, so that the check below can only pass if
  // Disconnect brought it back.
  ui.shown = false;
  EXPECT_EQ(Call("session.disconnect"), Json({{"ok", true}}));
  EXPECT_TRUE(flows[0]->cancelled);
  // The controls are told to disconnect even though no session was up yet.
  EXPECT_EQ(controls.calls, std::vector<std::string>{"disconnect"});
  EXPECT_TRUE(ui.shown);
  // The fake flow ends only when told to, so the connect's reply is made to come after the
  // disconnect's.
  flows[0]->Finish(ConnectReport{
      false, true, "connecting", "t", std::nullopt, 0, {{"ok", false}, {"cancelled", true}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Json>(*result)["cancelled"], true);
  EXPECT_TRUE(Logged("[Session] connect cancelled for m1 at stage connecting"));
  // A cancelled attempt also has ok false, so this makes sure that it was not logged as a failure
  // too.
  for (const auto& [line, level] : logs)
    EXPECT_EQ(line.find("connect failed"), std::string::npos);
}

// A connect that failed or was cancelled may have powered the machine on: its card must not keep
// the state from before the attempt until the next pass of the refresh.
TEST_F(SessionMethods, AnAttemptThatEndsWithoutASessionAsksForTheListAgain) {
  struct Case {
    const char* name;
    ConnectReport outcome;
    // How many times the list is fetched from the flow's end onward: once without a session, not
    // at all with one.
    int fetchesAfter;
  };
  // Failure and cancellation both have ok false and so ask for the list; the successful attempt
  // must not.
  const Case cases[] = {
      {"failed", {false, false, "starting-machine", "t", "machine_offline", 900, {}}, 1},
      {"cancelled", {false, true, "connecting", "t", std::nullopt, 0, {}}, 1},
      {"connected", {true, false, "connected", "t", std::nullopt, 900, {}}, 0},
  };
  accounts.stored = TestSession();
  Machine off = TestMachine("m1");
  machines.next = {true, {off}, false, 0, "", "", ""};
  Call("machines.list");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts disconnected, since Connect would otherwise refuse and there would be no
    // new flow to finish.
    SetConnection(ConnectionKind::disconnected);
    ui.shown = true;
    Call("session.connect", {"m1"}, false);
    // Counted after the connect was made, so that only fetches caused by its end are measured.
    const int before = machines.fetches;
    flows.back()->Finish(c.outcome);
    // Runs what the end of the flow left on the main queue before the fetches are counted.
    main.RunPending();
    EXPECT_EQ(machines.fetches - before, c.fetchesAfter);
    if (c.outcome.ok)
      SetConnection(ConnectionKind::connected);
  }
}

// The user's disconnect of a running session: its end is logged with the machine it was on,
// after which no machine is active. One cancelled before it connected is forgotten at once.
TEST_F(SessionMethods, AUserEndedSessionIsLoggedWithItsMachine) {
  Call("session.connect", {"m1"}, false);
  flows[0]->Finish(ConnectReport{true, false, "connected", "t1", std::nullopt, 900, {}});
  // The flow's success alone does not mark a session as connected; the connection change does, and
  // Disconnect then keeps the machine.
  SetConnection(ConnectionKind::connected);
  EXPECT_EQ(Call("session.disconnect"), Json({{"ok", true}}));
  EXPECT_EQ(shell->ActiveMachine(), "m1") << "its end is still to come";
  // The disconnect call only asks for the end. This change is the end itself, and it still has to
  // find m1 to log it.
  SetConnection(ConnectionKind::disconnected);
  EXPECT_TRUE(Logged("[Session] ended m1 — user_disconnected", CSLevel::notice));
  EXPECT_EQ(shell->ActiveMachine(), "");

  // This attempt never reaches connected, so there will be no end to log and nothing to keep its
  // machine for.
  Call("session.connect", {"m2"}, false);
  EXPECT_EQ(Call("session.disconnect"), Json({{"ok", true}}));
  EXPECT_EQ(shell->ActiveMachine(), "");
}

// A connect whose session came up but whose desktop never showed: the session ends while the
// connect still waits, and the person is told once, by the connect's failure, not also by an
// ended session. The next session that ends on its own is told as ended again.
TEST_F(SessionMethods, AFailedConnectWhoseSessionEndsFirstIsToldOnceAsAFailedConnect) {
  std::optional<BridgeResult> result;
  shell->Handle("session.connect", Json{"m1"}, [&](BridgeResult r) { result = std::move(r); });
  main.RunPending();
  SetConnection(ConnectionKind::connecting);
  // The session is up but flow 0 has not finished, so the connect is still waiting.
  SetConnection(ConnectionKind::connected);
  flows[0]->onStage("starting-desktop", 1500, "");
  stream.endCode = "stream_no_video";
  SetConnection(ConnectionKind::disconnected);
  // The end is held back from the pages because the connect has yet to give its own answer.
  EXPECT_TRUE(Events("sessionEnded").empty());
  EXPECT_FALSE(result);
  // The failure arrives after the connection has closed, and it must not bring the held-back event
  // with it.
  flows[0]->Finish(ConnectReport{false,
                                 false,
                                 "starting-desktop",
                                 "trace3",
                                 "stream_no_video",
                                 45000,
                                 {{"ok", false}, {"code", "stream_no_video"}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<Json>(*result)["code"], "stream_no_video");
  EXPECT_TRUE(Events("sessionEnded").empty());
  // Counted and not merely looked for, since a second failure line would mean that the person is
  // told twice.
  int failed = 0;
  for (const auto& [line, level] : logs) {
    EXPECT_EQ(line.find("[Session] ended"), std::string::npos) << line;
    // The comparison adds 1 for each matching line.
    failed += line.find("[Session] connect failed for m1") != std::string::npos;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(ui.shown);

  // The end code of the failed connect's session is not carried into the next one.
  Call("session.connect", {"m1"}, false);
  // With this flow finished before the connection ends, no connect is left to tell of the end, so
  // the event must go out.
  flows[1]->Finish(ConnectReport{true, false, "connected", "t2", std::nullopt, 900, {}});
  SetConnection(ConnectionKind::connecting);
  SetConnection(ConnectionKind::connected);
  SetConnection(ConnectionKind::disconnected);
  // The size covers the whole test: the failed connect added no event and this session added
  // exactly one.
  ASSERT_EQ(Events("sessionEnded").size(), 1u);
  EXPECT_EQ(Events("sessionEnded")[0], Json({{"code", "transport_closed"}}));
}

TEST_F(SessionMethods, NetworkHealthBanner) {
  EXPECT_EQ(Call("session.networkHealth"), Json({{"state", "good"}}));
  health.monitor.Push({false, "ethernet"}); // the shell starts the health: it is listening
  // The change is taken up on the main queue, so that is run before the banner is asked for again.
  main.RunPending();
  EXPECT_EQ(Call("session.networkHealth")["state"], "offline");
}

class StreamMethods : public MethodFixture {};

// Each of the seven session-only setters is tried in each of the three kinds that do not count as
// streaming.
TEST_F(StreamMethods, SessionOnlySettersRefuseWhenNotStreaming) {
  for (auto kind :
       {ConnectionKind::disconnected, ConnectionKind::connecting, ConnectionKind::reconnecting}) {
    SetConnection(kind);
    // The same argument serves them all. "30" is no valid mode or preset, so getting not_streaming
    // and not bad_value shows that the session is checked before the value.
    for (const char* method :
         {"stream.showTestPage", "stream.setPreset", "stream.setMode", "stream.setQuality",
          "stream.setFps", "stream.setTunable", "stream.setTunableValue"})
      EXPECT_EQ(Call(method, {"30"}), Json({{"ok", false}, {"code", "not_streaming"}})) << method;
  }
  EXPECT_TRUE(controls.calls.empty());
  // A refused call does not count as use of the panel either.
  EXPECT_EQ(panel.idleRestarts, 0);
  EXPECT_TRUE(Events("streamState").empty());
}

// Shows what reaches the controls after the arguments have been cut, held or looked up.
TEST_F(StreamMethods, SessionOnlySettersApplyHeldValues) {
  SetConnection(ConnectionKind::connected);
  // At 120 Hz the screen is faster than the cap, so "auto" has to come out as 60.
  screens.screens.push_back(Platform::Screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, 120, true});
  // A braced list becomes a JSON array of arguments. An empty list has to be written
  // Json::array(), since empty braces would give null.
  struct Case {
    const char* method;
    Json args;
    std::string call; // empty: a bad_value reply
  } cases[] = {
      {"stream.setQuality", {12.9}, "quality 12"},
      {"stream.setQuality", {-5}, "quality 0"},
      {"stream.setQuality", {70000}, "quality 65535"},
      {"stream.setQuality", {"40"}, "quality 0"},
      {"stream.setFps", {"auto"}, "fps 60 follow"},
      {"stream.setFps", {30}, "fps 30 fixed"},
      {"stream.setFps", {"30"}, "fps 0 fixed"},
      {"stream.setMode", {"quality"}, "mode quality"},
      {"stream.setMode", {"QUALITY"}, ""},
      {"stream.setPreset", {"sharp"}, "preset sharp"},
      {"stream.setPreset", {"ultra"}, ""},
      {"stream.setTunable", {"datagramVideo"}, "tunable 2 off"},
      {"stream.setTunable", {"cappedCQ", true}, "tunable 3 on"},
      {"stream.setTunable", {"warpDrive", true}, ""},
      {"stream.setTunableValue", {"ackInFlightBudget", 1e9}, "tunableValue 7 65535"},
      {"stream.setTunableValue", {"ackInFlightBudget"}, "tunableValue 7 0"},
      {"stream.setTunableValue", {"staticRefine", 3}, ""},
      {"stream.showTestPage", {true}, "testPage on"},
      {"stream.showTestPage", Json::array(), "testPage off"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the exact comparisons below see only what this call did.
    controls.calls.clear();
    panel.events.clear();
    int restarts = panel.idleRestarts;
    Json reply = Call(c.method, c.args);
    // Checked before the branch, because a bad value restarts the idle timer as well.
    EXPECT_EQ(panel.idleRestarts, restarts + 1) << c.method;
    // An unknown name or a wrongly cased word must reach no control and send no event.
    if (c.call.empty()) {
      EXPECT_EQ(reply, Json({{"ok", false}, {"code", "bad_value"}})) << c.args.dump();
      EXPECT_TRUE(controls.calls.empty());
      EXPECT_TRUE(panel.events.empty());
      continue;
    }
    EXPECT_EQ(controls.calls, std::vector<std::string>{c.call}) << c.method << c.args.dump();
    EXPECT_EQ(reply["ok"], true);
    // Exactly one event: a second one, or none, fails here. ASSERT also guards the index used on
    // the next line.
    ASSERT_EQ(EventNames(), std::vector<std::string>{"streamState"});
    EXPECT_EQ(reply["state"], panel.events[0].second);
  }
}

// No connection is set up, so these cases also show that client options and choices work without a
// session.
TEST_F(StreamMethods, ClientOptionsAndChoices) {
  // The fake controls record calls without changing the stream's settings, so webcam and
  // microphone are still off in every case. That is why "cam-2" and then 5 both end in a toggle,
  // and why turning the microphone off calls nothing. The number 1 is not a boolean and reads as
  // off.
  struct Case {
    const char* method;
    Json args;
    std::vector<std::string> calls;
    const char* failure; // none: a stream-state reply
  } cases[] = {
      {"stream.setClientOption", {"colour444"}, {"option colour444 off"}, nullptr},
      {"stream.setClientOption", {"hdr10", true}, {"option hdr10 on"}, nullptr},
      {"stream.setClientOption", {"useAllScreens", 1}, {"option useAllScreens off"}, nullptr},
      {"stream.setClientOption", {"mic", true}, {"toggleMic"}, nullptr},
      {"stream.setClientOption", {"mic", false}, {}, nullptr},
      {"stream.setClientOption", {"Retina", true}, {}, "unknown_option"},
      {"stream.setChoice", {"hintPosition", "left"}, {"hint left"}, nullptr},
      {"stream.setChoice", {"hintPosition", "Left"}, {}, "bad_value"},
      {"stream.setChoice", {"webcamResolution"}, {}, "bad_value"},
      {"stream.setChoice", {"webcamResolution", "hd1080"}, {"resolution hd1080"}, nullptr},
      {"stream.setChoice", {"webcamBitrate", "mbps3"}, {}, "bad_value"},
      {"stream.setChoice", {"webcamBitrate", "mbps8"}, {"bitrate mbps8"}, nullptr},
      {"stream.setChoice", {"webcamDevice", nullptr}, {}, nullptr},
      {"stream.setChoice", {"webcamDevice", "cam-2"}, {"camera cam-2", "toggleWebcam"}, nullptr},
      {"stream.setChoice", {"webcamDevice", 5}, {"camera none", "toggleWebcam"}, nullptr},
      {"stream.setChoice", {"volume", 5}, {}, "unknown_option"},
  };
  for (const auto& c : cases) {
    controls.calls.clear();
    panel.events.clear();
    Json reply = Call(c.method, c.args);
    EXPECT_EQ(controls.calls, c.calls) << c.args.dump();
    // A failure must leave the pages untold. A success sends one event even where no control was
    // called, as for a webcam that is already off.
    if (c.failure) {
      EXPECT_EQ(reply, Json({{"ok", false}, {"code", c.failure}})) << c.args.dump();
      EXPECT_TRUE(panel.events.empty());
    } else {
      EXPECT_EQ(reply["ok"], true) << c.args.dump();
      EXPECT_EQ(EventNames(), std::vector<std::string>{"streamState"});
    }
  }
  // The cases above ran with the webcam off. With it on, null has something to stop and toggles it
  // once.
  stream.settings.webcamEnabled = true;
  controls.calls.clear();
  Call("stream.setChoice", {"webcamDevice", nullptr});
  EXPECT_EQ(controls.calls, std::vector<std::string>{"toggleWebcam"});
  // The opposite of the earlier microphone case: the wanted state is already there, and a toggle
  // would switch it off.
  stream.settings.micEnabled = true;
  controls.calls.clear();
  Call("stream.setClientOption", {"mic", true});
  EXPECT_TRUE(controls.calls.empty()) << "a running microphone is not toggled";
}

// A control that cannot act answers its refusal, and nothing tells the pages of a change.
TEST_F(StreamMethods, RefusedControlsAnswerTheirRefusal) {
  // Needed for the tunable case, which would otherwise be answered with not_streaming before its
  // control is reached.
  SetConnection(ConnectionKind::connected);
  // Refusals are keyed by the first word of the recorded call. Those with an empty message must
  // come back without an "error" key.
  controls.refuse["toggleWebcam"] = {"no_camera", "No camera is connected to this computer."};
  controls.refuse["toggleMic"] = {"no_microphone", ""};
  controls.refuse["tunable"] = {"tuning_unavailable", "The machine does not allow tuning."};
  // The first case stops at this refusal, so its recorded calls hold no toggleWebcam.
  controls.refuse["camera"] = {"unknown_camera", ""};
  struct Case {
    const char* method;
    Json args;
    std::vector<std::string> calls;
    Json reply;
  } cases[] = {
      {"stream.setChoice",
       {"webcamDevice", "/dev/video0"},
       {"camera /dev/video0"},
       {{"ok", false}, {"code", "unknown_camera"}}},
      {"stream.setChoice",
       {"webcamDevice", nullptr},
       {},
       {{"ok", true}}}, // already off: nothing to refuse
      {"stream.setClientOption",
       {"mic", true},
       {"toggleMic"},
       {{"ok", false}, {"code", "no_microphone"}}},
      {"stream.setTunable",
       {"qualityAbr", true},
       {"tunable 4 on"},
       {{"ok", false},
        {"code", "tuning_unavailable"},
        {"error", "The machine does not allow tuning."}}},
  };
  for (const auto& c : cases) {
    controls.calls.clear();
    panel.events.clear();
    Json reply = Call(c.method, c.args);
    EXPECT_EQ(controls.calls, c.calls) << c.args.dump();
    // A success carries the whole state, so only its ok is compared.
    if (c.reply["ok"] == true) {
      EXPECT_EQ(reply["ok"], true);
      continue;
    }
    EXPECT_EQ(reply, c.reply) << c.args.dump();
    EXPECT_TRUE(panel.events.empty()) << c.args.dump();
  }
  // With the camera accepted again, the same request gets as far as the toggle and meets that
  // refusal instead.
  controls.refuse.erase("camera");
  controls.calls.clear();
  EXPECT_EQ(Call("stream.setChoice", {"webcamDevice", "/dev/video0"}),
            Json({{"ok", false},
                  {"code", "no_camera"},
                  {"error", "No camera is connected to this computer."}}));
  // Both calls are recorded in order: the camera is chosen first, and the refused toggle comes
  // after it.
  EXPECT_EQ(controls.calls, (std::vector<std::string>{"camera /dev/video0", "toggleWebcam"}));
}

TEST_F(StreamMethods, StatsFigures) {
  // A half rounds away from zero, so 59.5 is reported as 60.
  controls.stats.serverEncodeFPS = 59.5;
  // NaN and infinity have no place in a JSON number; both rates must read as 0.
  controls.stats.decodeFPS = std::nan("");
  controls.stats.renderFPS = INFINITY;
  controls.stats.networkLatencyMs = 12.4;
  // Gives 12.35 once rounded to two decimals of a megabit.
  controls.stats.receivedBps = 12345678;
  controls.stats.serverCodec = 1;
  stream.health = {"NETWORK-STRAINED", 40, 3};
  Json stats = Call("stream.getStats");
  // Fixes the number of keys, so a figure added to or dropped from the report has to be changed
  // here as well.
  EXPECT_EQ(stats.size(), 19u);
  EXPECT_EQ(stats["hostFps"], 60);
  EXPECT_EQ(stats["decodeFps"], 0);
  EXPECT_EQ(stats["renderFps"], 0);
  EXPECT_EQ(stats["latencyMs"], 12);
  EXPECT_DOUBLE_EQ(stats["mbps"].get<double>(), 12.35);
  EXPECT_EQ(stats["codec"], "H.265 4:2:0");
  // The width is still 0, which is shown as a dash and not as "0 × 0".
  EXPECT_EQ(stats["resolution"], "—");
  EXPECT_EQ(stats["network"], "Strained · 7% degraded");
  controls.stats.serverWidth = 2560;
  controls.stats.serverHeight = 1440;
  // The received rate has its own guard apart from RoundedRate, so it gets its own check.
  controls.stats.receivedBps = NAN;
  stats = Call("stream.getStats");
  EXPECT_EQ(stats["resolution"], "2560 × 1440");
  EXPECT_EQ(stats["mbps"], 0.0);
}

TEST_F(StreamMethods, PanelSizeAndClose) {
  Call("stream.setPanelSize", {"large"});
  EXPECT_TRUE(panel.large);
  // Follows the large size on purpose: wrong case is not ignored but switches the panel back from
  // large.
  Call("stream.setPanelSize", {"LARGE"});
  EXPECT_FALSE(panel.large);
  EXPECT_EQ(Call("stream.closePanel"), Json({{"ok", true}}));
  EXPECT_EQ(panel.closes, 1);
}
} // namespace
