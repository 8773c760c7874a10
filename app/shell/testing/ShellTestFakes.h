/*
 * Stands in for the services around the shell, so its tests need no desktop, network or server.
 * Test-set fields decide what a fake answers, and counters or call lists record what the shell
 * asked for. Many callbacks are answered before the call returns; account answers, connect flows
 * and file picks wait for the test, as do machine lists and bug reports when told to hold.
 * ShellNeighbours owns one of nearly every fake and builds the environment that points the shell
 * at them, so it has to outlive the shell.
 */
#pragma once
// In-memory neighbours of the shell, for its tests.

#include "app/health/NetworkHealth.h"
#include "app/shell/AppShell.h"
#include "app/shell/ClientUIScheme.h"
#include "app/shell/FilePicker.h"
#include "platform/clipboard/testing/FakePasteboard.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/testing/ScriptedPathMonitor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/settings/Settings.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Quorvane::Shell::Testing {

// The observables are built on the executor passed in, which should be the one the shell runs on.
// Tests set the public fields directly, and the overrides hand out those same observables by
// reference, so a Set in a test reaches the shell's own observers.
struct FakeStream : StreamSession {
  explicit FakeStream(Platform::MainExecutor& main)
      : connection(main, ConnectionState{}), video(main, false), joinChoice(main, false),
        joinWait(main, false), hdr10(main, false), colour444(main, false), allScreens(main, false) {
  }
  Platform::Observable<ConnectionState> connection;
  Platform::Observable<bool> video, joinChoice, joinWait, hdr10, colour444, allScreens;
  StreamSettings settings;
  PathHealth health;
  std::optional<std::string> endCode;
  size_t perMonitor = 0;
  int broughtToFront = 0, announced = 0;

  Platform::Observable<ConnectionState>& Connection() override { return connection; }
  Platform::Observable<bool>& VideoVisible() override { return video; }
  Platform::Observable<bool>& JoinChoicePresent() override { return joinChoice; }
  Platform::Observable<bool>& JoinWaitPresent() override { return joinWait; }
  Platform::Observable<bool>& Hdr10Enabled() override { return hdr10; }
  Platform::Observable<bool>& Colour444Enabled() override { return colour444; }
  Platform::Observable<bool>& UseAllScreens() override { return allScreens; }
  StreamSettings Settings() override { return settings; }
  PathHealth Health() override { return health; }
  // Hands the end code out once: the exchange leaves endCode empty, so a second call returns
  // nothing until the test sets it again.
  std::optional<std::string> TakeSessionEndCode() override { return std::exchange(endCode, {}); }
  size_t PerMonitorWindowCount() override { return perMonitor; }
  void BringStreamWindowsToFront() override { ++broughtToFront; }
  void AnnounceChange() override { ++announced; }
};

// Answers only when the test says so; records the window and whether several were allowed.
struct FakeFilePicker : FilePicker {
  // One unanswered pick. The test calls `done` itself, which lets it check the state while the
  // picker is still open.
  struct Request {
    GtkWidget* parent = nullptr;
    bool multiple = false;
    Done done;
  };
  std::vector<Request> requests;
  void Pick(GtkWidget* parent, bool multiple, Done done) override {
    requests.push_back({parent, multiple, std::move(done)});
  }
};

// Lockdown, kiosk mode and helper provisioning are separate flags, so a test must set each one it
// relies on. The callbacks here are answered before the call returns.
struct FakeKiosk : KioskServices {
  bool lockdown = false, kioskMode = false, provisioned = false, restartAccepted = false;
  std::optional<std::string> powerError;
  std::vector<std::string> refused, sent;
  int refreshes = 0;
  bool minimised = false, streamFullscreen = false;
  int exits = 0;

  bool LockdownOn() override { return lockdown; }
  // An action is noted only when it is refused, so `refused` stays empty while lockdown is off
  // even though the shell asked.
  bool Refuses(const std::string& action) override {
    if (lockdown)
      refused.push_back(action);
    return lockdown;
  }
  bool IsKioskMode() override { return kioskMode; }
  void RestartNow(std::function<void(bool)> done) override { done(restartAccepted); }
  void RefreshHelperStatus(std::function<void()> done) override {
    ++refreshes;
    done();
  }
  bool HelperProvisioned() override { return provisioned; }
  // The event is recorded before the answer and whatever the answer is, so `sent` shows the
  // request even when powerError makes it fail.
  void SendPowerEvent(bool restart, std::function<void(std::optional<std::string>)> done) override {
    sent.push_back(restart ? "restart" : "shutdown");
    done(powerError);
  }
  bool MinimiseAllStreamWindows() override { return minimised; }
  bool StreamWindowInKioskFullscreen() override { return streamFullscreen; }
  // Counts each call, also when no window was fullscreen, and clears the flag so that
  // StreamWindowInKioskFullscreen then reports false.
  void ExitStreamKioskFullscreen() override {
    ++exits;
    streamFullscreen = false;
  }
  void ReapDeadWindows() override {}
};

// Keeps a small window state that follows the calls, next to an ordered list of them. Restoring
// from miniature and activating the app are left out of `calls`; the first shows only in `mini`,
// the second in `activations`.
struct FakeSurface : StreamSurface {
  bool exists = true, front = false, mini = false;
  int activations = 0;
  std::vector<std::string> calls;
  bool Exists() override { return exists; }
  void OrderOut() override {
    front = false;
    calls.push_back("orderOut");
  }
  void MakeKeyAndOrderFront() override {
    front = true;
    calls.push_back("front");
  }
  bool Miniaturised() override { return mini; }
  void Deminiaturise() override { mini = false; }
  // Leaves `front` as it was, so a window can be both in front and miniaturised here; check `mini`
  // as well.
  void Miniaturise() override {
    mini = true;
    calls.push_back("miniaturise");
  }
  void ActivateApp() override { ++activations; }
};

struct FakePresentation : KioskPresentation {
  bool locked = false;
  int enters = 0, exits = 0;
  std::vector<std::vector<Platform::Rect>> backdrops;
  void EnterFullscreen(GtkWidget*) override { ++enters; }
  void ExitFullscreen(GtkWidget*) override { ++exits; }
  // Keeps each set of frames rather than the latest one, so a test can see how often the backdrops
  // were rebuilt and with what. An empty set is recorded too.
  void SetBackdrops(const std::vector<Platform::Rect>& frames) override {
    backdrops.push_back(frames);
  }
  void SetLocked(bool on) override { locked = on; }
  // Derived from the lock flag alone: entering or leaving fullscreen does not change the options.
  int Options() override { return locked ? kLockedPresentationOptions : 0; }
};

// No branding photo is cached.
struct FakePhotos : BrandingPhotoSource {
  std::optional<std::string> CachedPhoto(const std::string&) override { return std::nullopt; }
};

// Visibility follows Show and OrderOut only; miniaturising sets `mini` and leaves `shown` alone.
struct FakeProductUI : ProductUIHost {
  bool shown = false, kiosk = false, page = true, mini = false;
  int shows = 0;
  std::vector<std::string> scripts;
  std::optional<std::string> evaluateError;
  std::optional<double> width, height;
  void Show() override {
    shown = true;
    ++shows;
  }
  void OrderOut() override { shown = false; }
  void SetKiosk(bool on) override { kiosk = on; }
  // Stores the request as given, so a missing side overwrites an earlier value with nullopt.
  // FrameSize does not follow it: it keeps returning frameW and frameH until the test changes
  // those.
  void Resize(std::optional<double> w, std::optional<double> h) override {
    width = w;
    height = h;
  }
  void Miniaturise() override { mini = true; }
  bool HasPage() override { return page; }
  bool Visible() override { return shown; }
  std::pair<double, double> FrameSize() override { return {frameW, frameH}; }
  double frameW = 1200, frameH = 650;
  void Evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override {
    // The script is recorded, not run. The callback may be empty, hence the check; when present it
    // gets evaluateError, where nullopt stands for no error.
    scripts.push_back(script);
    if (done)
      done(evaluateError);
  }
};

// Counts requests and holds no open or closed state, so `opens` rises on each OpenIfHidden, even
// twice in a row without a Close.
struct FakePanel : PanelPort {
  std::vector<std::pair<std::string, Json>> events;
  int opens = 0, idleRestarts = 0, closes = 0;
  bool large = false;
  void OpenIfHidden() override { ++opens; }
  void RestartIdleTimer() override { ++idleRestarts; }
  void Close() override { ++closes; }
  void SetLarge(bool on) override { large = on; }
  // Events are kept in the order they were emitted, each with a copy of its payload, so later
  // changes to the caller's JSON do not show here.
  void Emit(const std::string& event, const Json& payload) override {
    events.emplace_back(event, payload);
  }
};

struct FakeRevealer : FileRevealer {
  std::vector<std::string> revealed;
  std::optional<std::string> failure; // the desktop's answer
  void Reveal(const std::string& path,
              std::function<void(std::optional<std::string>)> done) override {
    revealed.push_back(path);
    done(failure);
  }
};

// The token is made from the user key, so different keys give different tokens: "user-2" gets
// "token-user-2". FakeAccounts::Save relies on that to tell a new sign-in from a repeated save.
// The tenant is the same for each key.
inline UserSession TestSession(const std::string& userKey = "user-1") {
  UserSession s;
  s.accessToken = WipedString("token-" + userKey);
  s.userKey = userKey;
  s.user = Json{{"id", userKey}, {"email", userKey + "@example.test"}, {"fullName", "Test User"}};
  s.tenant = Json{{"id", "tenant-1"}, {"name", "Example"}};
  return s;
}

// The session store and the auth service. Service answers wait in `pending` until a test runs
// them, so a test sees what happens before and after the reply.
struct FakeAccounts : AccountServices {
  std::optional<UserSession> stored;
  bool expired = false;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> pending;
  std::variant<UserSession, AuthFailure> signInResult = TestSession();
  std::variant<std::string, AuthFailure> magicLinkResult = std::string("request-1");
  MagicLinkStatus pollResult;

  // An expired session is dropped on this read. It is removed before the watchers are told, so a
  // watcher that calls Current finds nothing and does not start a second round. `expired` stays
  // set, so a session saved afterwards is dropped on the next read as well, unless the test clears
  // the flag.
  std::optional<UserSession> Current() override {
    if (stored && expired) {
      stored.reset();
      calls.push_back("clearExpired");
      TellEnded();
    }
    return stored;
  }
  // Returns the stored session without looking at `expired`, and so without telling the watchers;
  // only Current applies the expiry.
  std::optional<UserSession> Load() override { return stored; }
  void Save(const UserSession& s) override {
    calls.push_back("save " + s.userKey);
    // As the session store: another sign-in's session ends the one it replaces.
    const bool replaced = stored && stored->accessToken != s.accessToken;
    stored = s;
    // Told after the new session is in place, so a watcher that reads the store sees the session
    // that replaced the old one.
    if (replaced)
      TellEnded();
  }
  // The watchers are told even when nothing was stored, so they must cope with an end that follows
  // no sign-in.
  void Clear() override {
    calls.push_back("clear");
    stored.reset();
    TellEnded();
  }
  void WatchSignInEnds(std::function<void()> ended) override { endWatchers.push_back(ended); }
  void TellEnded() {
    for (const auto& tell : endWatchers)
      tell();
  }
  std::vector<std::function<void()>> endWatchers;
  void SignInWithIdentityProvider(
      std::function<void(std::variant<UserSession, AuthFailure>)> done) override {
    calls.push_back("signIn");
    // The result is read when the answer runs, not when it is asked for, so a test may set
    // signInResult between the call and RunPending. The magic link answers work the same way.
    pending.push_back([this, done] { done(signInResult); });
  }
  void ClearWebsiteData(std::function<void()> done) override {
    calls.push_back("clearWebsiteData");
    pending.push_back(done);
  }
  void RequestMagicLink(const std::string& email,
                        std::function<void(std::variant<std::string, AuthFailure>)> done) override {
    calls.push_back("requestMagicLink " + email);
    pending.push_back([this, done] { done(magicLinkResult); });
  }
  void PollMagicLink(const std::string& token, std::function<void(MagicLinkStatus)> done) override {
    calls.push_back("poll " + token);
    pending.push_back([this, done] { done(pollResult); });
  }
  void ForgetCachedMachines(const std::string& userKey) override {
    calls.push_back("forgetCache " + userKey);
  }
  bool SessionKeptForThisRunOnly() override { return notKept; }
  void WatchSessionKeeping(std::function<void()> watcher) override {
    keepingWatcher = std::move(watcher);
  }
  // The keyring refuses the session: the shell is told as the real services tell it.
  void RefuseToKeep() {
    notKept = true;
    if (keepingWatcher)
      keepingWatcher();
  }
  bool notKept = false;
  std::function<void()> keepingWatcher;
  // Runs the waiting answers (and the ones they queue) in order.
  void RunPending() {
    while (!pending.empty()) {
      // Copied out and erased before it runs, because an answer may queue another and the vector
      // may then move its elements. With A and B waiting and A queueing C, the order is A, B, C.
      // An answer that keeps queueing itself would never let the loop end.
      auto next = pending.front();
      pending.erase(pending.begin());
      next();
    }
  }
};

struct FakeBranding : BrandingServices {
  std::optional<Json> remembered;
  std::string lastTenant;
  std::vector<std::string> calls;
  std::optional<Json> Remembered() override { return remembered; }
  // Accepts a JSON object with an "accent" key and returns it unchanged; the accent's own value is
  // not looked at. Anything else, such as an array or an empty object, reads as no branding.
  std::optional<Json> Read(const Json& value) override {
    if (value.is_object() && value.contains("accent"))
      return value;
    return std::nullopt;
  }
  // Updates both the branding and the last tenant, so the two agree after each call.
  void Remember(const std::string& tenantId, const Json& branding) override {
    calls.push_back("remember " + tenantId);
    lastTenant = tenantId;
    remembered = branding;
  }
  void PrefetchPhotos(const Json&, std::string_view, const std::string& tenantId) override {
    calls.push_back("prefetch " + tenantId);
  }
  std::string LastTenantId() override { return lastTenant; }
  // Drops the branding but keeps lastTenant, so LastTenantId still answers with the tenant
  // remembered last.
  void ForgetRemembered() override {
    calls.push_back("forget");
    remembered.reset();
  }
  void ApplyMenuTab(const std::optional<Json>& tab) override {
    calls.push_back(tab ? "menuTab " + tab->dump() : "menuTab none");
  }
};

// Fills in just the uuid and the name; the other fields keep the defaults of Machine. The uuid is
// the key that FakeMachines::View looks up.
inline Machine TestMachine(const std::string& uuid, const std::string& name = "Desk") {
  Machine m;
  m.machineUuid = uuid;
  m.name = name;
  return m;
}

// Gives the same list, `next`, to each fetch until the test changes it, and records the cache
// keys, by which a test can see for whom the list was fetched.
struct FakeMachines : MachineDirectory {
  MachineListResult next;
  std::map<std::string, MachineStateView> views; // by uuid; ready when absent
  int fetches = 0;
  std::vector<std::string> cacheKeys;
  bool hold = false; // answers wait in `held` until the test runs them
  std::vector<std::function<void()>> held;
  void Fetch(std::string_view, const std::string&, const std::string& cacheKey,
             std::function<void(MachineListResult)> done) override {
    ++fetches;
    cacheKeys.push_back(cacheKey);
    // A held answer reads `next` when it is run, so the test can decide the list after the fetch
    // has begun. Nothing here empties `held`: the test calls the entries itself and must not
    // repeat one it has already run.
    if (hold)
      held.push_back([this, done] { done(next); });
    else
      done(next);
  }
  // A test lists only the machines that should not be plainly ready; a uuid missing from `views`
  // gets a view that is ready to connect.
  MachineStateView View(const Machine& m) override {
    auto it = views.find(m.machineUuid);
    if (it != views.end())
      return it->second;
    return MachineStateView{MachineState::ready, "Ready", "", "connect", true};
  }
};

// Records each request, then answers it from the script or passes it on to another requester. The
// timeout is not recorded, though it is passed on.
struct FakeApi : ApiRequester {
  struct Request {
    ApiHost host;
    std::string path;
    Json body;
    std::string bearer;
    std::optional<std::string> traceId;
  };
  std::vector<Request> requests;
  std::vector<ApiResponse> answers; // in order; no answer when they run out
  ApiRequester* forward = nullptr;  // when set: recorded, then sent there
  void Post(ApiHost host, const std::string& path, const Json& body, const std::string& bearer,
            const std::optional<std::string>& traceId, std::chrono::seconds timeout,
            std::function<void(ApiResponse)> done) override {
    requests.push_back({host, path, body, bearer, traceId});
    // Forwarding comes after the recording, so `requests` is complete either way. The scripted
    // answers are not used, but a forwarded request still takes up its place in their order.
    if (forward)
      return forward->Post(host, path, body, bearer, traceId, timeout, std::move(done));
    ApiResponse answer;
    // The request was just added, so its number is the size and its answer sits one lower. With
    // two answers, request 2 gets answers[1], and request 3 gets a default ApiResponse, as the
    // comparison 3 <= 2 fails.
    if (requests.size() <= answers.size())
      answer = answers[requests.size() - 1];
    done(answer);
  }
};

// A connect attempt that goes only as far as the test takes it. Run stores the callback and
// returns; the test may then call onStage or requestPowerOn as the real flow would, and ends the
// attempt with Finish.
struct FakeConnectFlow : ConnectFlow {
  std::function<void(const std::string&, int64_t, const std::string&)> onStage;
  std::function<void(std::function<void(PowerOnRequest)>)> requestPowerOn;
  std::function<void(ConnectReport)> done;
  std::string machine;
  bool cancelled = false;
  void SetOnStage(std::function<void(const std::string&, int64_t, const std::string&)> f) override {
    onStage = std::move(f);
  }
  void SetRequestPowerOn(std::function<void(std::function<void(PowerOnRequest)>)> f) override {
    requestPowerOn = std::move(f);
  }
  void Run(const std::string& uuid, std::function<void(ConnectReport)> d) override {
    machine = uuid;
    done = std::move(d);
  }
  // Only notes the request. The stored callback is not called, so a test that wants a cancelled
  // flow to report must still call Finish.
  void Cancel() override { cancelled = true; }
  void Finish(ConnectReport outcome) {
    // Emptied before the call, so a second Finish does nothing and a callback that starts Run
    // again does not lose its new `done`. Finish before Run is ignored too.
    auto d = std::exchange(done, nullptr);
    if (d)
      d(std::move(outcome));
  }
};

// Turns each control call into one line of text, so a test can compare the whole sequence, for
// example "fps 60 follow" for SetDisplayRefresh(60, true).
struct FakeControls : StreamControls {
  std::vector<std::string> calls;
  Shell::StreamStats stats;
  // Refusals by the call's first word ("toggleWebcam", "option", ...); the call is still noted.
  std::map<std::string, ControlRefusal> refuse;
  ControlOutcome Note(const std::string& call) {
    calls.push_back(call);
    // The key is the text up to the first space, or the whole call when there is none, since find
    // then returns npos. "option hud on" looks up "option". The word must match in full, so a
    // refusal for "tunable" leaves "tunableValue" alone.
    auto it = refuse.find(call.substr(0, call.find(' ')));
    return it == refuse.end() ? ControlOutcome{} : ControlOutcome{it->second};
  }
  void Disconnect() override {
    // Does not go through Note, so an entry in `refuse` has no effect on a disconnect. The call is
    // recorded before onDisconnect runs, so what that callback triggers comes later in the list.
    calls.push_back("disconnect");
    if (onDisconnect)
      onDisconnect();
  }
  std::function<void()> onDisconnect; // the session's own end, when a test plays it
  Shell::StreamStats Stats() override { return stats; }
  ControlOutcome SetTestPage(bool on) override {
    return Note(std::string("testPage ") + (on ? "on" : "off"));
  }
  ControlOutcome ApplyQualityPreset(const std::string& n) override { return Note("preset " + n); }
  ControlOutcome SetStreamingMode(const std::string& m) override { return Note("mode " + m); }
  ControlOutcome SetStreamQuality(int q) override { return Note("quality " + std::to_string(q)); }
  ControlOutcome SetDisplayRefresh(int fps, bool follow) override {
    return Note("fps " + std::to_string(fps) + (follow ? " follow" : " fixed"));
  }
  ControlOutcome SetHostTunable(int id, bool on) override {
    return Note("tunable " + std::to_string(id) + (on ? " on" : " off"));
  }
  ControlOutcome SetHostTunableValue(int id, int v) override {
    return Note("tunableValue " + std::to_string(id) + " " + std::to_string(v));
  }
  ControlOutcome ToggleMic() override { return Note("toggleMic"); }
  ControlOutcome ToggleWebcam() override { return Note("toggleWebcam"); }
  ControlOutcome SetClientOption(const std::string& key, bool v) override {
    return Note("option " + key + (v ? " on" : " off"));
  }
  ControlOutcome SetMenuHintPosition(const std::string& p) override { return Note("hint " + p); }
  ControlOutcome SetSelectedCamera(std::optional<std::string> id) override {
    // A missing id is written as "none", so clearing the camera can be told apart from choosing
    // one.
    return Note("camera " + id.value_or("none"));
  }
  ControlOutcome SetWebcamResolution(const std::string& v) override {
    return Note("resolution " + v);
  }
  ControlOutcome SetWebcamBitrate(const std::string& v) override { return Note("bitrate " + v); }
};

// Reports, replies and seen marks share the one `answer`, so set it before each call when they
// should differ.
struct FakeSupport : SupportServices {
  std::vector<std::string> calls;
  Json answer = Json{{"ok", true}};
  // Set: a report's send waits in `heldSubmit` until the test answers it.
  bool holdSubmits = false;
  std::function<void(Json)> heldSubmit;
  void SubmitBug(const Json& report, std::function<void(Json)> done) override {
    calls.push_back("submit " + report.dump());
    // There is room for one held send: a second submit while holding replaces the first callback.
    // The other calls are answered at once even when holdSubmits is set.
    if (holdSubmits)
      heldSubmit = std::move(done);
    else
      done(answer);
  }
  void MyReports(std::function<void(Json)> done) override {
    calls.push_back("myReports");
    done(answer);
  }
  void MarkSeen(const std::string& reference, std::function<void(Json)> done) override {
    calls.push_back("markSeen " + reference);
    done(answer);
  }
  void ReplyBug(const std::string& reference, const std::string& body,
                std::function<void(Json)> done) override {
    calls.push_back("reply " + reference + " " + body);
    done(answer);
  }
  void StartReplyPolling() override { calls.push_back("startPolling"); }
  void StopReplyPolling() override { calls.push_back("stopPolling"); }
  void PollReplies(const std::string& reason) override { calls.push_back("poll " + reason); }
};

// The view name, the kiosk mode flag and the kiosk status JSON are independent here; changing one
// does not change the others. After changing them a test calls onChange itself, as no method here
// does.
struct FakeClientView : ClientViewSource {
  std::function<void()> onChange;
  std::string view = "standard";
  bool kioskMode = false;
  int refreshes = 0;
  std::optional<std::string> pairingCode, pairingError;
  KioskPairingCheck check;
  void SetOnChange(std::function<void()> f) override { onChange = std::move(f); }
  void Start() override {}
  bool CurrentIsKiosk() override { return view == "kiosk"; }
  std::string CurrentView() override { return view; }
  bool IsKioskMode() override { return kioskMode; }
  Json kiosk = Json{{"provisioned", false}};
  Json KioskStatus() override { return kiosk; }
  void RefreshHelperStatus(std::function<void()> done) override {
    ++refreshes;
    done();
  }
  std::string TerminalName() override { return "term-7"; }
  void BeginPairing(std::function<void(std::optional<std::string>, int, std::optional<std::string>)>
                        done) override {
    // The code and the error are passed on as the test set them. With neither set, the shell gets
    // an answer that holds no code and no error.
    done(pairingCode, 600, pairingError);
  }
  void CheckPairing(const std::string&, std::function<void(KioskPairingCheck)> done) override {
    done(check);
  }
  // Only the password "right" is accepted; any other, the empty one included, gets
  // "wrong_password".
  void EnterMaintenance(const std::string& password,
                        std::function<void(bool, std::optional<std::string>)> done) override {
    if (password == "right")
      done(true, std::nullopt);
    else
      done(false, std::string("wrong_password"));
  }
  void TerminalReport(const std::string& name, std::function<void(Json)> done) override {
    done(Json{{"ok", true}, {"terminalName", name}});
  }
};

// The app's network health over the test's executor, with a scripted path monitor and probes
// that never run (their worker queue is never run).
struct ShellNetworkHealth {
  ShellNetworkHealth(Platform::MainExecutor& main, Platform::Clock& clock)
      : health(Environment(main, clock)) {}
  Health::NetworkHealth::Environment Environment(Platform::MainExecutor& main,
                                                 Platform::Clock& clock) {
    // Runs while `health` is still being initialised, so it may use only the members declared
    // above it. The environment keeps their addresses, which is why this object must stay where it
    // was built.
    Health::NetworkHealth::Environment env{.main = &main,
                                           .worker = &worker,
                                           .clock = &clock,
                                           .pathMonitor = &monitor,
                                           .settings = &settings,
                                           .log = [](std::string_view) {}};
    return env;
  }
  Health::NetworkHealth* Get() { return &health; }
  Platform::ManualSerialQueue worker;
  Platform::ScriptedPathMonitor monitor;
  // Separate from ShellNeighbours::settings, so a value a test puts there is not seen by the
  // health code.
  Platform::MemorySettings settings;
  // Must stay the last member: its initialiser takes the addresses of the worker, monitor and
  // settings, and being destroyed first it never outlives them.
  Health::NetworkHealth health;
};

// Counts each request, also the ones it turns down, so a refused quit can be told from one never
// asked for.
struct FakeQuit : QuitGuard {
  bool allow = true;
  int requests = 0;
  bool RequestQuit() override {
    ++requests;
    return allow;
  }
};

struct FakeLinks : LinkOpener {
  bool allow = true;
  std::vector<std::string> opened;
  bool Open(const std::string& link) override {
    // Only links that were let through are recorded; with `allow` off the shell gets false and
    // `opened` does not change.
    if (allow)
      opened.push_back(link);
    return allow;
  }
};

struct FakePasteboard : TextPasteboard {
  // Starts with some text, so a test can show that a failed copy left the pasteboard untouched.
  std::optional<std::string> text = std::string("old contents");
  void SetText(const std::string& t) override { text = t; }
};

struct FakeTerminal : TerminalSettings {
  void Handle(const std::string& op, const Json&,
              std::function<void(std::optional<Json>)> done) override {
    // Only "status" gets a JSON answer, echoing the op; any other op gets nullopt, which lets a
    // test follow the path without a reply.
    if (op == "status")
      done(Json{{"ok", true}, {"op", op}});
    else
      done(std::nullopt);
  }
};

struct FakeDiagnostics : DiagnosticsRunner {
  void Run(std::function<void(Json)> done) override {
    done(Json{{"ok", true},
              {"rows", Json::array()},
              {"endpointsSource", "built-in"},
              {"generatedAt", "now"}});
  }
};

struct FakeUpdates : UpdateChecker {
  std::vector<bool> checks;
  std::function<void(const std::string&)> onMessage;
  // Records whether each check was asked for by the user, and starts nothing; a test plays the
  // outcome through onMessage.
  void CheckNow(bool user) override { checks.push_back(user); }
  void SetOnMessage(std::function<void(const std::string&)> f) override {
    onMessage = std::move(f);
  }
};

} // namespace Quorvane::Shell::Testing

namespace Quorvane::Shell::Testing {

// A fake of each neighbour the shell is made with, and an environment naming every one: a test
// sets beside it only what it looks at (its own log, a fake it inspects).
struct ShellNeighbours {
  ShellNeighbours(Platform::MainExecutor& main, Platform::Clock& clock)
      : stream(main), health(main, clock) {}
  // Returned by value so that a test can replace single callbacks before creating the shell, as
  // MethodFixture does. The pointers and the captured `this` refer to this object, so it must not
  // be moved or destroyed while the shell uses them. Pass the executor and clock given to the
  // constructor, since the stream and the health were built on those.
  AppShell::Environment Environment(Platform::MainExecutor& main, Platform::Clock& clock) {
    // Designated initialisers must follow the order in which Environment declares its fields, so a
    // new neighbour has to be added at its matching place.
    AppShell::Environment env{
        .main = &main,
        .clock = &clock,
        .stream = &stream,
        .kiosk = &kiosk,
        .surface = &surface,
        .presentation = &presentation,
        .networkHealth = health.Get(),
        .clientView = &clientView,
        .panel = &panel,
        .revealer = &revealer,
        .screens = &screens,
        .cameras = [] { return std::vector<Camera>{}; },
        .log = [](std::string_view, std::optional<CSLevel>) {},
        .clearRemoteSession = [] {},
        .logFilePath = [] { return std::string("/logs/Quorvane/run.log"); },
        .clearStoredSession = [this] { accounts.Clear(); },
        .accounts = &accounts,
        .branding = &branding,
        .machines = &machines,
        .api = &api,
        .makeConnectFlow = [] { return std::make_shared<FakeConnectFlow>(); },
        .controls = &controls,
        .support = &support,
        .diagnostics = &diagnostics,
        .updates = &updates,
        .terminal = &terminal,
        .quit = &quit,
        .links = &links,
        .pasteboard = &pasteboard,
        .settings = &settings,
        .setRemoteSession = [](const std::string&, const std::string&) {},
        .truncateLog = []() -> std::optional<std::string> { return std::nullopt; },
        .resetMicPermission = [] {},
        .supportCodeSource = [] { return std::string("machine-id-1"); },
        .newTraceId = [] { return std::string(32, 'a'); }};
    // The defaults discard logs and remote tags, and each connect flow is made without being kept
    // here. A test that must inspect these puts its own callback in their place.
    return env;
  }

  // The stream and the health take constructor arguments; the other fakes start from their own
  // defaults, so a new ShellNeighbours per test carries no state over.
  FakeStream stream;
  FakeKiosk kiosk;
  FakeSurface surface;
  FakePresentation presentation;
  ShellNetworkHealth health;
  FakeClientView clientView;
  FakePanel panel;
  FakeRevealer revealer;
  Platform::FakeScreenProvider screens;
  FakeAccounts accounts;
  FakeBranding branding;
  FakeMachines machines;
  FakeApi api;
  FakeControls controls;
  FakeSupport support;
  FakeDiagnostics diagnostics;
  FakeUpdates updates;
  FakeTerminal terminal;
  FakeQuit quit;
  FakeLinks links;
  FakePasteboard pasteboard;
  Platform::MemorySettings settings;
};

} // namespace Quorvane::Shell::Testing
