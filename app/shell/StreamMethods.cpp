// Session methods (connect, disconnect, state, network health) and the stream setting methods:
// client options, choices, the session-only setters, live figures and the panel's size.

#include "app/shell/AppShell.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Quorvane::Shell {
namespace {
// Options handed to SetClientOption under their own names. The microphone is missing on purpose:
// it has only a toggle and is handled apart in stream.setClientOption.
constexpr std::array<const char*, 10> kPlainOptions = {
    "webcamAutoOn", "retina",       "adaptiveFrameRate", "compositorPath", "colour444",
    "hdr10",        "invertScroll", "clockSync",         "positionalKeys", "useAllScreens"};

// The comparison is exact, so "Left" does not match "left". A true result also tells the caller
// that the value is a string.
bool OneOf(const Json& value, std::initializer_list<const char*> allowed) {
  // Reading a string out of any other JSON type throws, so the type is settled first; a missing
  // argument that arrives as null ends here too.
  if (!value.is_string())
    return false;
  for (const char* a : allowed)
    if (value.get<std::string>() == a)
      return true;
  return false;
}

// A number argument cut toward zero and held into [0, top]; anything else reads as 0.
int HeldNumber(const Json& args, size_t index, int top) {
  // Stays 0 when the argument is missing or is not a number, so the text "40" gives 0, not 40.
  double d = 0;
  if (args.is_array() && index < args.size() && args[index].is_number())
    d = args[index].get<double>();
  // NaN compares false with everything and would slip past both range checks, so it is caught by
  // name.
  if (std::isnan(d) || d <= 0)
    return 0;
  // Must come before the cast, since converting a double that does not fit an int is undefined.
  // With top 65535, 70000 gives 65535 and 12.9 gives 12.
  if (d >= top)
    return top;
  return static_cast<int>(std::trunc(d));
}

// Rounded to the nearest whole number, halves away from zero; not a finite number reads as 0.
int64_t RoundedRate(double value) {
  // Keeps llround within what an int64_t can hold; the bound also lies just under 2^53, up to
  // which a double holds every whole number. 59.5 gives 60.
  if (!std::isfinite(value) || std::fabs(value) > 9e15)
    return 0;
  return static_cast<int64_t>(std::llround(value));
}

// Returns -1 for an unknown name. Callers test for a negative id, so ids in the tables must not be
// negative.
int TunableId(const std::pair<const char*, int>* table, size_t count, const std::string& name) {
  for (size_t i = 0; i < count; ++i)
    if (name == table[i].first)
      return table[i].second;
  return -1;
}
} // namespace

// Connecting and reconnecting both count as not streaming, so session-only setters are refused
// during a reconnect.
bool AppShell::Streaming() const {
  return env_.stream->Connection().Get().kind == ConnectionKind::connected;
}

void AppShell::RegisterSessionMethods() {
  using Reply = MethodRegistry::Reply;
  // The reply is moved on because Connect answers at once only when it refuses; otherwise the
  // answer waits for the attempt to end.
  registry_.Add("session.connect", [this](const Json& args, Reply reply) {
    Connect(StringArgument(args, 0), std::move(reply));
  });
  // Answers without waiting for the connection to close. A connect still under way gets its own
  // reply when its flow ends.
  registry_.Add("session.disconnect", [this](const Json&, Reply reply) {
    Disconnect();
    reply(Json{{"ok", true}});
  });
  // "machineUuid": the machine whose session is open (connected or reconnecting), so that a page
  // drawn during it shows that machine's session rather than offering it a connect.
  registry_.Add("session.state", [this](const Json&, Reply reply) {
    // During a reconnect this says connected false and still names the machine, so a page must
    // look at both keys.
    Json state{{"connected", Streaming()}};
    if (wasConnected_ && env_.stream->Connection().Get().kind != ConnectionKind::disconnected)
      state["machineUuid"] = activeMachineUuid_;
    reply(state);
  });
  // The open session's windows brought forward, as the list's card for its machine offers.
  registry_.Add("session.show", [this](const Json&, Reply reply) {
    // A reconnecting session is refused as well, although session.state names its machine.
    if (!Streaming())
      return reply(Json{{"ok", false}, {"code", "not_streaming"}});
    ShowStreamSurface();
    reply(Json{{"ok", true}});
  });
  registry_.Add("session.networkHealth",
                [this](const Json&, Reply reply) { reply(env_.networkHealth->Banner()); });
}

// Checks the guards in order, then makes a flow, hooks it up and runs it. Nothing in the shell
// changes until all guards have passed, so a refused call leaves a running attempt or session as
// it was.
void AppShell::Connect(const std::string& machineUuid, MethodRegistry::Reply reply) {
  // Holds reply by reference, which is fine because it is only called before this method returns.
  auto refuse = [&](const char* code, const char* message) {
    reply(Json{{"ok", false}, {"code", code}, {"message", message}});
  };
  if (machineUuid.empty())
    return refuse("target_mismatch", "No machine was selected.");
  // Asked before the connection kind, so a second connect during an attempt hears
  // "already_connecting" even once the stream itself is connecting.
  if (connectFlow_)
    return refuse("already_connecting", "A connection is already in progress.");
  // Reached when no flow is held any more but its session is open, reconnecting included.
  if (env_.stream->Connection().Get().kind != ConnectionKind::disconnected)
    return refuse("internal", "A session is already in progress.");
  auto flow = env_.makeConnectFlow();
  if (!flow)
    return refuse("internal", "Connecting is not available in this build.");

  // The flow's callbacks capture this and may run after the shell is gone. Each one checks this
  // token before it touches a member.
  std::weak_ptr<int> alive = alive_;
  flow->SetOnStage([this, alive, machineUuid](const std::string& stage, int64_t elapsedMs,
                                              const std::string& detail) {
    if (!alive.expired())
      ReportConnectStage(stage, elapsedMs, detail, machineUuid);
  });
  flow->SetRequestPowerOn([this, alive, machineUuid](std::function<void(PowerOnRequest)> done) {
    // The flow still gets its answer when the shell is gone, so it is not left waiting for one.
    if (alive.expired())
      return done(PowerOnRequest{});
    // The inner callback captures only done and not the shell, so it needs no check of the token.
    PowerAction(machineUuid, "start", [done](Json answer) {
      PowerOnRequest request;
      // The default covers a missing "ok" and the type check covers one that is not a boolean;
      // either way the power-on counts as not accepted.
      request.accepted = answer.value("ok", Json(false)).is_boolean() && answer["ok"].get<bool>();
      if (answer.contains("code") && answer["code"].is_string())
        request.errorCode = answer["code"];
      if (answer.contains("error") && answer["error"].is_string())
        request.message = answer["error"];
      done(request);
    });
  });
  // Set before Run, so that callbacks made during it find the shell's state in place. Holding the
  // flow is also what refuses a second connect and what lets Disconnect cancel this one.
  connectFlow_ = flow;
  activeMachineUuid_ = machineUuid;
  std::string site;
  for (const auto& m : lastMachines_)
    if (m.machineUuid == machineUuid) {
      // The site's name is preferred and its id stands in when the name is empty. A machine that
      // is not in the last list leaves the site empty, and the connect goes on all the same.
      site = m.siteName.empty() ? m.siteId : m.siteName;
      break;
    }
  env_.setRemoteSession(machineUuid, site);

  // A shared pointer captured in the callback would make the flow own itself for as long as it
  // kept that callback.
  std::weak_ptr<ConnectFlow> weakFlow = flow;
  flow->Run(machineUuid, [this, alive, weakFlow, machineUuid, reply](ConnectReport outcome) {
    if (alive.expired())
      return;
    // Lets go only of this flow, never of a later one. It happens before the reply, so a page that
    // connects again on hearing the answer is not refused as already connecting.
    if (connectFlow_ == weakFlow.lock())
      connectFlow_.reset();
    if (outcome.ok) {
      Log("[Session] connect succeeded for " + machineUuid + " in " +
              std::to_string(outcome.totalMs) + "ms",
          CSLevel::notice);
    } else if (outcome.cancelled) {
      // No UI is restored here: Disconnect has done that itself when it cancels the attempt.
      Log("[Session] connect cancelled for " + machineUuid + " at stage " + outcome.lastStage);
    } else {
      // The session may have come up before the attempt failed. With the flag cleared,
      // session.state no longer names this machine even if the connection has not closed yet.
      wasConnected_ = false;
      RestoreProductUI();
      Log("[Session] connect failed for " + machineUuid + " at stage " + outcome.lastStage +
              " code=" + outcome.errorCode.value_or("unknown") + " trace=" + outcome.traceId,
          CSLevel::error);
    }
    reply(outcome.dictionary);
    // An attempt that did not end in a session may still have changed the machine (powered on
    // for it, or taken by someone else meanwhile): the list is asked again now rather than
    // showing the state from before the attempt until the next pass.
    if (!outcome.ok)
      RefreshMachines();
  });
}

// Ends an attempt, a session, or both at once, since an attempt can still be waiting after its
// session has come up.
void AppShell::Disconnect() {
  // Raised before anything is closed, so that code reacting to the end of the connection already
  // finds it set.
  userInitiatedDisconnect_ = true;
  // A running session's end is still to be logged with its machine (OnConnectionState lets go
  // of it then); an attempt that never connected has no end to log.
  if (!wasConnected_)
    activeMachineUuid_.clear();
  // The flow is not dropped here. It stays in connectFlow_ until it reports its end, and a connect
  // made before then is refused.
  if (connectFlow_)
    connectFlow_->Cancel();
  env_.controls->Disconnect();
  RestoreProductUI();
}

// One snapshot serves both the event and the reply, so the calling page and the listeners see the
// same state.
void AppShell::StreamStateReply(MethodRegistry::Reply reply) {
  Json state = StreamStateSnapshot();
  Emit("streamState", state);
  reply(Json{{"ok", true}, {"state", state}});
}

// An empty outcome means success. A refusal sends no streamState event, and its text goes under
// "error", left out when empty.
void AppShell::ControlReply(const ControlOutcome& outcome, MethodRegistry::Reply reply) {
  if (!outcome)
    return StreamStateReply(std::move(reply));
  Json answer = Json{{"ok", false}, {"code", outcome->code}};
  if (!outcome->message.empty())
    answer["error"] = outcome->message;
  reply(answer);
}

// Wraps a setter so that the connection is checked on each call, not when the method is
// registered. Without a session, apply is not run and the arguments are not looked at.
void AppShell::SessionOnly(const std::string& name,
                           std::function<ControlOutcome(const Json&)> apply) {
  registry_.Add(name, [this, apply](const Json& args, MethodRegistry::Reply reply) {
    if (!Streaming()) {
      reply(Json{{"ok", false}, {"code", "not_streaming"}});
      return;
    }
    // Restarted before apply, so a rejected value also counts as use of the panel.
    env_.panel->RestartIdleTimer();
    // Apply has returned before ControlReply takes its snapshot.
    ControlReply(apply(args), std::move(reply));
  });
}

// The flag passed on tells a rate that follows the display from a fixed one: "auto" on a 120 Hz
// screen gives 60 and true, while 30 gives 30 and false.
ControlOutcome AppShell::ApplyFrameRate(const Json& args) {
  // The array and size checks must come first, because indexing a const JSON array past its end is
  // undefined.
  if (args.is_array() && !args.empty() && args[0].is_string() && args[0] == "auto") {
    int rate = 60;
    if (auto screen = env_.screens->Current())
      rate = std::clamp(screen->refreshHz, 0, 60);
    return env_.controls->SetDisplayRefresh(rate, true);
  }
  return env_.controls->SetDisplayRefresh(HeldNumber(args, 0, 65535), false);
}

void AppShell::RegisterStreamMethods() {
  using Reply = MethodRegistry::Reply;
  // An unknown name is a failure, not a silent success.
  const ControlOutcome badValue = ControlRefusal{"bad_value", ""};
  SessionOnly("stream.showTestPage", [this](const Json& args) {
    return env_.controls->SetTestPage(BoolArgument(args, 0));
  });
  // badValue is captured by copy, since the handler runs long after this registering method has
  // returned.
  SessionOnly("stream.setPreset", [this, badValue](const Json& args) {
    std::string name = StringArgument(args, 0);
    if (name != "smooth" && name != "balanced" && name != "sharp")
      return badValue;
    return env_.controls->ApplyQualityPreset(name);
  });
  SessionOnly("stream.setMode", [this, badValue](const Json& args) {
    std::string mode = StringArgument(args, 0);
    if (mode != "adaptive" && mode != "quality" && mode != "responsive")
      return badValue;
    return env_.controls->SetStreamingMode(mode);
  });
  SessionOnly("stream.setQuality", [this](const Json& args) {
    return env_.controls->SetStreamQuality(HeldNumber(args, 0, 65535));
  });
  SessionOnly("stream.setFps", [this](const Json& args) { return ApplyFrameRate(args); });
  // The name is looked up before the control is touched. A missing second argument switches the
  // tunable off.
  SessionOnly("stream.setTunable", [this, badValue](const Json& args) {
    int id = TunableId(kBoolTunables, std::size(kBoolTunables), StringArgument(args, 0));
    if (id < 0)
      return badValue;
    return env_.controls->SetHostTunable(id, BoolArgument(args, 1));
  });
  SessionOnly("stream.setTunableValue", [this, badValue](const Json& args) {
    int id = TunableId(kValueTunables, std::size(kValueTunables), StringArgument(args, 0));
    if (id < 0)
      return badValue;
    return env_.controls->SetHostTunableValue(id, HeldNumber(args, 1, 65535));
  });

  // Registered directly and not through SessionOnly, so client options can be changed without a
  // session.
  registry_.Add("stream.setClientOption", [this](const Json& args, Reply reply) {
    env_.panel->RestartIdleTimer();
    std::string key = StringArgument(args, 0);
    bool value = BoolArgument(args, 1);
    bool plain = std::find_if(kPlainOptions.begin(), kPlainOptions.end(),
                              [&](const char* k) { return key == k; }) != kPlainOptions.end();
    if (key != "mic" && !plain) {
      reply(Json{{"ok", false}, {"code", "unknown_option"}});
      return;
    }
    // Left empty it means success: asking for the state the microphone is already in calls no
    // control but still answers with the full state.
    ControlOutcome outcome;
    if (key == "mic") {
      bool running = env_.stream->Settings().micEnabled;
      // ToggleMic takes no target state, so it may only be called when the wanted state differs
      // from the running one.
      if (value != running)
        outcome = env_.controls->ToggleMic();
    } else {
      outcome = env_.controls->SetClientOption(key, value);
    }
    ControlReply(outcome, std::move(reply));
  });
  registry_.Add("stream.setChoice", [this](const Json& args, Reply reply) {
    env_.panel->RestartIdleTimer();
    std::string key = StringArgument(args, 0);
    Json value = ValueArgument(args, 1);
    // Uses reply by reference, so it must be called before the reply is moved into ControlReply at
    // the end.
    auto bad = [&](const char* code) { reply(Json{{"ok", false}, {"code", code}}); };
    ControlOutcome outcome;
    if (key == "hintPosition") {
      if (!OneOf(value, {"left", "center", "right"}))
        return bad("bad_value");
      outcome = env_.controls->SetMenuHintPosition(value);
    } else if (key == "webcamResolution") {
      if (!OneOf(value, {"sd480", "hd720", "hd1080"}))
        return bad("bad_value");
      outcome = env_.controls->SetWebcamResolution(value);
    } else if (key == "webcamBitrate") {
      if (!OneOf(value, {"auto", "kbps500", "mbps1", "mbps2", "mbps4", "mbps6", "mbps8"}))
        return bad("bad_value");
      outcome = env_.controls->SetWebcamBitrate(value);
    } else if (key == "webcamDevice") {
      // Read before the camera is chosen, so the toggle below is decided by the state the request
      // found.
      bool on = env_.stream->Settings().webcamEnabled;
      // Null means no webcam: it is switched off if running and otherwise left alone.
      if (value.is_null()) {
        if (on)
          outcome = env_.controls->ToggleWebcam();
      } else {
        // A value that is neither null nor text, such as 5, clears the choice of camera and still
        // goes on to start the webcam.
        outcome = env_.controls->SetSelectedCamera(
            value.is_string() ? std::optional<std::string>(value.get<std::string>())
                              : std::nullopt);
        // A refused camera does not start the webcam, and one already running is not toggled,
        // which would stop it. If the toggle itself is refused, the camera has been selected by
        // then and the reply carries the toggle's refusal.
        if (!outcome && !on)
          outcome = env_.controls->ToggleWebcam();
      }
    } else {
      return bad("unknown_option");
    }
    ControlReply(outcome, std::move(reply));
  });
  registry_.Add("stream.getStats", [this](const Json&, Reply reply) { reply(StreamStats()); });
  registry_.Add("stream.closePanel", [this](const Json&, Reply reply) {
    env_.panel->Close();
    reply(Json{{"ok", true}});
  });
  registry_.Add("stream.setPanelSize", [this](const Json& args, Reply reply) {
    // Any argument but exactly "large" selects the smaller size.
    env_.panel->SetLarge(StringArgument(args, 0) == "large");
    reply(Json{{"ok", true}});
  });
  registry_.Add("stream.resetMicPermission", [this](const Json&, Reply reply) {
    env_.resetMicPermission();
    reply(Json{{"ok", true}});
  });
}

Json AppShell::StreamStats() {
  // Qualified because inside the class the plain name means this method, not the struct.
  Shell::StreamStats st = env_.controls->Stats();
  StreamSettings s = env_.stream->Settings();
  // JSON has no NaN or infinity, so such a rate is reported as 0.
  double bps = std::isfinite(st.receivedBps) ? st.receivedBps : 0;
  // Megabits with two decimals: 12345678 / 10000 rounds to 1235, which gives 12.35.
  double mbps = std::round(bps / 10000.0) / 100.0;
  std::string resolution =
      st.serverWidth != 0 ? std::to_string(st.serverWidth) + " × " + std::to_string(st.serverHeight)
                          : "—";
  // Quality and mode are the server's figures, not the ones the user asked for. Any codec number
  // but 1 is labelled H.264.
  return Json{
      {"connected", Streaming()},
      {"hostFps", RoundedRate(st.serverEncodeFPS)},
      {"decodeFps", RoundedRate(st.decodeFPS)},
      {"renderFps", RoundedRate(st.renderFPS)},
      {"latencyMs", RoundedRate(st.networkLatencyMs)},
      {"rttMs", st.pathRttMs},
      {"minRttMs", st.pathMinRttMs},
      {"history", st.history},
      {"mbps", mbps},
      {"codec", std::string(st.serverCodec == 1 ? "H.265 " : "H.264 ") + st.colourFormatLabel},
      {"quality", s.serverQuality},
      {"mode", s.serverMode},
      {"network", PathHealthLabel()},
      {"link", st.linkMediumLabel},
      {"transport", st.transport},
      {"relay", st.transportEndpointLabel},
      {"resolution", resolution},
      {"monitors", st.serverMonitorCount},
      {"screens", st.hudSamplesByMonitor}};
}

} // namespace Quorvane::Shell
