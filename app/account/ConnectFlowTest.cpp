/*
 * Drives a connect run from start to outcome on a hand-stepped executor and a test clock, with
 * scripted account services in place of real ones. A test sets the services' answers, starts the
 * flow, then moves time and reports link, picture or network events, as a real session would.
 * Stage reports, log lines and the final outcome collect in the fixture, where the assertions read
 * them. Work due now runs through RunPending and delayed work through Advance, so events must be
 * injected in the order a run would meet them. Power-on tests build on the same fixture with no
 * machine registered; the last tests go through the shell's wrapper.
 */
#include "app/account/ConnectFlow.h"
#include "app/account/ShellConnectFlow.h"
#include "app/account/StreamConnectSession.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <set>

namespace Quorvane::Account {
namespace {

using namespace std::chrono_literals;
using Stream::ConnectionState;

// The user id and the token are set separately, so a test can renew the token of the same user or
// put another user in place. The minting test depends on that difference.
QuorvaneSession SessionFor(const std::string& id, const std::string& token) {
  QuorvaneSession s;
  s.accessToken = token;
  s.user = {{"id", id}};
  return s;
}

Machine MachineNamed(const std::string& uuid, const std::string& name,
                     AmStatus status = AmStatus::assigned) {
  Machine m;
  m.machineUuid = uuid;
  m.name = name;
  m.amStatus = status;
  return m;
}

// The tests use a default-constructed result as a failed lookup, so ok has to be set here even
// when the list of machines is empty.
MachineListResult ListOf(std::vector<Machine> machines) {
  MachineListResult r;
  r.ok = true;
  r.machines = std::move(machines);
  return r;
}

// Scripted account services: answers come back through the main executor, as the real ones do.
class FakeServices final : public ConnectServices {
public:
  explicit FakeServices(Platform::ManualExecutor& exec) : exec_(exec) {}

  std::optional<QuorvaneSession> CurrentSession() override { return session; }
  // Takes one scripted list per call and repeats the last one when the script runs out: with lists
  // {A, B}, four calls answer A, B, B, B. With no script at all, lastList as set by the fixture is
  // the answer.
  void FetchMachines(const QuorvaneSession& s, const std::string& traceId,
                     std::function<void(MachineListResult)> done) override {
    // Recorded when asked, not when answered, so a test can count requests whose answer is still
    // delayed.
    fetches.push_back(std::string(s.accessToken.View()) + " " + traceId);
    // Copied out before the pop below, which destroys the front element.
    MachineListResult result = lists.empty() ? lastList : lists.front();
    if (!lists.empty()) {
      lastList = lists.front();
      lists.pop_front();
    }
    // Both values are captured by copy because the answer runs after this call has returned.
    Answer(fetchDelay, [done, result] { done(result); });
  }
  // Notes the request first and then builds the answer, so with numberTokens the count includes
  // this request: the first token ends in "-1". Clearing authorisations starts the numbering
  // again.
  void Authorise(const std::string& machineUuid, std::string_view accessToken,
                 const std::string& traceId,
                 std::function<void(SessionTokenResult)> done) override {
    authorisations.push_back(machineUuid + " " + std::string(accessToken) + " " + traceId);
    SessionTokenResult r = token;
    if (numberTokens)
      r.token += "-" + std::to_string(authorisations.size());
    Answer(tokenDelay, [done, r] { done(r); });
  }
  // The sets are read at the time of the call, so a test can bring a machine up in the middle of a
  // run by inserting its id into registered.
  MachineLiveness Liveness(const Machine& machine) override {
    MachineLiveness l;
    l.known = true;
    l.registered = registered.count(machine.machineUuid) > 0;
    l.powerOnRequested = starting.count(machine.machineUuid) > 0;
    return l;
  }

  std::optional<QuorvaneSession> session = SessionFor("u-1", "access-1");
  // Used up from the front by FetchMachines. Each list served is also copied to lastList, so a
  // test that starts a second run must set a new list if the old one no longer fits.
  std::deque<MachineListResult> lists;
  MachineListResult lastList;
  std::set<std::string> registered, starting;
  // A successful answer by default. Tests assign {} and then an errorCode to turn it into a
  // refusal.
  SessionTokenResult token = [] {
    SessionTokenResult r;
    r.ok = true;
    r.token = "session-token";
    r.rendezvousUrls = {"wss://rv.test"};
    return r;
  }();
  // Zero means the answer is posted and arrives in the next RunPending without time moving;
  // anything above zero needs Advance.
  std::chrono::milliseconds fetchDelay = 0ms, tokenDelay = 0ms;
  bool numberTokens = false; // each token names the request it answered: "session-token-2"
  std::vector<std::string> fetches, authorisations;

private:
  // Even an answer without delay goes through the executor, so a callback does not run inside the
  // request that caused it.
  void Answer(std::chrono::milliseconds delay, std::function<void()> task) {
    if (delay == 0ms)
      return exec_.Post(std::move(task));
    timers_.push_back(exec_.PostAfter(delay, std::move(task)));
  }
  Platform::ManualExecutor& exec_;
  // The handles of delayed answers are held here for as long as the fake exists.
  std::vector<Platform::TimerHandle> timers_;
};

// One call of the flow's onStage. The time counts from the start of the run, not from the previous
// stage.
struct StageReport {
  ConnectStage stage;
  int64_t ms;
  std::string detail;
};

class ConnectFlowTest : public Stream::Testing::ManagerFixture {
protected:
  // The base set-up has to run first, because the session is built from its manager and features.
  // The flow comes last, since its environment takes a raw pointer to that session.
  void SetUp() override {
    ManagerFixture::SetUp();
    services.lastList = ListOf({MachineNamed("m-1", "Studio")});
    services.registered.insert("m-1");
    session =
        std::make_unique<StreamConnectSession>(exec, manager, features->join, features->reconnect);
    flow = MakeFlow();
  }
  // Makes a flow on the same services, session and health as the one before. Its reports are added
  // to the same stages and flowLines, so a test with several runs clears those and outcome itself.
  // Hooks such as requestPowerOn are not carried over to the new flow.
  std::shared_ptr<ConnectFlow> MakeFlow() {
    ConnectFlowEnvironment env{
        .main = &exec,
        .clock = &clock,
        .services = &services,
        .session = session.get(),
        .health = health.Get(),
        .log = [this](std::string_view line) { flowLines.emplace_back(line); }};
    auto f = ConnectFlow::Create(std::move(env));
    // Set before Run is called, so the first stage report is recorded too.
    f->onStage = [this](ConnectStage stage, int64_t ms, const std::string& detail) {
      stages.push_back({stage, ms, detail});
    };
    return f;
  }
  // Runs what is due now without moving time. With both delays at zero this takes a healthy run
  // through lookup and authorisation up to an open link, which the caller can then reach through
  // Link().
  void Start(const std::string& machine = "m-1") {
    flow->Run(machine, [this](ConnectOutcome o) { outcome = std::move(o); });
    exec.RunPending();
  }
  // Runs the clock forward in 100 ms steps until the run ends or `limit` has passed.
  void RunFor(std::chrono::milliseconds limit) {
    // Ends at the first step that finds an outcome, so an outcome left from an earlier run must be
    // reset or no time passes at all. A limit between steps is rounded up: 250 ms runs three
    // steps, 300 ms.
    for (auto t = 0ms; t < limit && !outcome; t += 100ms)
      exec.Advance(100ms);
  }
  // The newest link, since links adds up over the runs of a test. At least one must exist, as
  // back() on an empty container is undefined.
  Stream::Testing::FakeSessionLink& Link() { return *links.back(); }
  // Reports the transport as up but leaves the video hidden, which puts the run at the wait for
  // the first frame. SetVideoVisible is the separate step that completes it.
  void BringUp() {
    manager->LinkEstablished(Link(), "direct");
    exec.RunPending();
  }
  std::vector<ConnectStage> StageList() const {
    std::vector<ConnectStage> out;
    for (const auto& s : stages)
      out.push_back(s.stage);
    return out;
  }
  // Gives "" both when there is no outcome yet and when the outcome has no error, so tests assert
  // the outcome first.
  std::string Code() const { return outcome && outcome->error ? outcome->error->code : ""; }
  // Picks the kind of trouble: with linkUp the timeout is expected as device_network, without it
  // as device_offline.
  void TroubleSinceStart(bool linkUp) {
    if (linkUp)
      health.Trouble();
    else
      health.Link(false);
  }
  // Time enough for earlier trouble to be over before the next attempt starts.
  void CalmNetwork() {
    health.Link(true);
    // One second more than the tracker's window, so that earlier events have aged out of it. The
    // good answer is recorded after the jump because before it, it would age out as well.
    clock.AdvanceSeconds(Health::NetworkHealthTracker::kWindow + 1);
    health->Record(Health::HealthSource::api, true);
  }

  // Can be built from exec here because the base class and its members are constructed before this
  // class's own.
  FakeServices services{exec};
  // Declared before flow so that it is destroyed after it: members go in reverse order, and the
  // flow's environment holds raw pointers to the services and the session.
  std::unique_ptr<StreamConnectSession> session;
  std::shared_ptr<ConnectFlow> flow;
  std::vector<StageReport> stages;
  std::vector<std::string> flowLines;
  std::optional<ConnectOutcome> outcome;
};

// Takes one run through every stage in turn. The link comes up and the picture appears in two
// separate 100 ms steps, so startingDesktop is passed as a stage of its own before connected.
TEST_F(ConnectFlowTest, ReachesConnectedThroughEveryStageWithAFirstFrame) {
  // A stale list is still good enough to connect with; its notice has to travel through to the
  // outcome, which is checked further down.
  services.lists = {[] {
    auto r = ListOf({MachineNamed("m-1", "Studio")});
    r.stale = true;
    r.staleNotice = "Showing machines from 2 hours ago.";
    return r;
  }()};
  Start();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(Link().token, "session-token");
  // The "connect" reason is there while the run lasts and must be gone once the outcome is in, as
  // asserted near the end.
  EXPECT_EQ(health->UrgentReasons(), std::set<std::string>{"connect"}) << "probing fast meanwhile";
  BringUp();
  exec.Advance(100ms);
  manager->SetVideoVisible(true);
  exec.Advance(100ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(StageList(),
            (std::vector<ConnectStage>{ConnectStage::findingMachine, ConnectStage::authorising,
                                       ConnectStage::connecting, ConnectStage::startingDesktop,
                                       ConnectStage::connected}));
  EXPECT_TRUE(std::regex_match(outcome->traceId, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(Link().traceId, outcome->traceId);
  auto d = outcome->Dictionary();
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["stage"], "connected");
  EXPECT_EQ(d["state"], "ready");
  EXPECT_EQ(d["machineName"], "Studio");
  EXPECT_EQ(d["stale"], true);
  EXPECT_EQ(d["staleNotice"], "Showing machines from 2 hours ago.");
  EXPECT_EQ(d["sessionId"], "");
  EXPECT_FALSE(d.contains("code") || d.contains("error") || d.contains("surface"));
  // Fixes the size of the dictionary for a successful run, so a key added to or dropped from the
  // outcome shows up here.
  EXPECT_EQ(d.size(), 14u);
  EXPECT_TRUE(health->UrgentReasons().empty());
  EXPECT_EQ(flowLines.front(), "[Connect] finding-machine at 0ms trace=" + outcome->traceId);
}

// With nobody signed in the run ends at once: signingIn, then failed, with the catalogue's message
// as its detail and no machine list requested.
TEST_F(ConnectFlowTest, WithoutASessionReportsTwiceAndAsksNothing) {
  services.session.reset();
  Start();
  ASSERT_TRUE(outcome);
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].stage, ConnectStage::signingIn);
  EXPECT_EQ(stages[1].stage, ConnectStage::failed);
  EXPECT_EQ(stages[1].detail, ErrorSurface::ForCode("token_expired").message);
  EXPECT_EQ(Code(), "token_expired");
  EXPECT_TRUE(services.fetches.empty());
  EXPECT_TRUE(health->UrgentReasons().empty()) << "no longer urgent on this way out either";
}

TEST_F(ConnectFlowTest, OfflineDeviceFailsBeforeAnyRequest) {
  // Taken down before Start, so the flow finds the device offline at its first look and the fetch
  // list stays empty.
  health.Link(false);
  Start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "device_offline");
  EXPECT_TRUE(services.fetches.empty());
}

// Each row runs a fresh flow against one scripted list. An empty code marks a row whose lookup
// must succeed. Ids are compared with case, so "M-1" does not answer for "m-1", and when two
// machines share an id the first in the list is taken.
TEST_F(ConnectFlowTest, LookupFailuresAndMachineChoice) {
  struct Case {
    const char* name;
    MachineListResult list;
    std::string machine;
    std::string code;
    std::string machineName;
  };
  MachineListResult failedEmpty;
  MachineListResult failedCoded;
  failedCoded.errorCode = "token_invalid";
  std::vector<Case> cases = {
      {"list error without a code", failedEmpty, "m-1", "internal", ""},
      {"list error with its code", failedCoded, "m-1", "token_expired", ""},
      {"id differs in case", ListOf({MachineNamed("M-1", "Upper")}), "m-1", "not_assigned", ""},
      {"first of two with the id",
       ListOf({MachineNamed("m-1", "First"), MachineNamed("m-1", "Second")}), "m-1", "", "First"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome.reset();
    stages.clear();
    services.lists = {c.list};
    flow = MakeFlow();
    Start(c.machine);
    if (c.code.empty()) {
      // No outcome yet means the lookup passed and the run is waiting for its link. It is
      // cancelled because the machine's name can be read only from a finished outcome.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(stages.back().stage, ConnectStage::connecting);
      flow->Cancel();
      RunFor(200ms);
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->machineName, c.machineName);
      continue;
    }
    ASSERT_TRUE(outcome);
    // token_invalid is one of the catalogue's sign-in codes; the surface names its entry.
    if (c.code == "token_expired")
      EXPECT_EQ(outcome->error->title, ErrorSurface::ForCode("token_invalid").title);
    else
      EXPECT_EQ(Code(), c.code);
    EXPECT_EQ(outcome->lastStage, ConnectStage::failed);
  }
}

// The token is asked for beside the lookup, not after it, and the lookup still decides: whichever
// answers first, the connect waits for both and starts once, with that one token.
TEST_F(ConnectFlowTest, TheTokenIsAskedBesideTheLookupAndUsedOnceTheMachineIsReady) {
  // Both orders use the same checks. At 200 ms one of the two answers is in and no link may exist;
  // at 400 ms both are in and exactly one new link must. In the first row the token arrives at 100
  // ms and the list at 300 ms.
  const struct {
    const char* name;
    std::chrono::milliseconds fetch, token;
  } cases[] = {{"the list answers later", 300ms, 100ms}, {"the token answers later", 100ms, 300ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services.fetchDelay = c.fetch;
    services.tokenDelay = c.token;
    services.authorisations.clear();
    flow = MakeFlow();
    // Links from the previous row are still in the container, so the checks count from this value.
    const size_t linksBefore = links.size();
    Start();
    EXPECT_EQ(services.authorisations.size(), 1u) << "asked before the list answered";
    exec.Advance(200ms);
    EXPECT_EQ(links.size(), linksBefore) << "no connect before both answered";
    exec.Advance(200ms);
    ASSERT_EQ(links.size(), linksBefore + 1);
    EXPECT_EQ(Link().token, "session-token");
    EXPECT_EQ(services.authorisations.size(), 1u);
    EXPECT_EQ(StageList(),
              (std::vector<ConnectStage>{ConnectStage::findingMachine, ConnectStage::authorising,
                                         ConnectStage::connecting}));
    // Ends the waiting run before the next row. The resets come after it because the cancelled run
    // still reports a stage and an outcome of its own.
    flow->Cancel();
    RunFor(200ms);
    outcome.reset();
    stages.clear();
  }
}

// Three runs on a machine that is not registered, with no power-on hook set. When it is simply
// off, the outcome asks for power-on; when a start is already under way the code is the same but
// needsPowerOn is false. In the last run it is still unregistered and still marked as starting,
// yet maintenance decides the outcome.
TEST_F(ConnectFlowTest, MachineOffOrStartingWithoutPowerOnOrUnderMaintenance) {
  services.registered.clear();
  Start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "host_offline");
  EXPECT_TRUE(outcome->needsPowerOn);

  outcome.reset();
  services.starting.insert("m-1");
  flow = MakeFlow();
  TroubleSinceStart(true); // never attributed
  Start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "host_offline");
  EXPECT_FALSE(outcome->needsPowerOn);

  outcome.reset();
  auto maint = MachineNamed("m-1", "Studio", AmStatus::maintenance);
  maint.maintenanceReason = "Disk replacement";
  services.lists = {ListOf({maint})};
  flow = MakeFlow();
  Start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error->message, "Disk replacement");
  EXPECT_EQ(outcome->machineState, MachineState::maintenance);
}

// Recent trouble replaces an empty code: "" becomes internal on a calm network and device_network
// after trouble. A refusal that names its own reason, such as rate_limited, keeps it even with
// trouble recorded.
TEST_F(ConnectFlowTest, BrokerRefusalIsCatalogueBuiltAndOnlyNetworkCodesAttributed) {
  struct Case {
    std::string given, expected;
    bool trouble;
  };
  for (const auto& c : std::vector<Case>{{"", "internal", false},
                                         {"", "device_network", true},
                                         {"rate_limited", "rate_limited", true},
                                         {"token_expired", "token_expired", true}}) {
    SCOPED_TRACE(c.given + (c.trouble ? " with trouble" : ""));
    outcome.reset();
    // Ages out the trouble of the row before, which would otherwise count towards this one.
    CalmNetwork();
    services.token = {};
    services.token.errorCode = c.given;
    flow = MakeFlow();
    if (c.trouble)
      TroubleSinceStart(true);
    Start();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Code(), c.expected);
    EXPECT_EQ(outcome->error->title, ErrorSurface::ForCode(c.expected).title);
  }
}

// The session's authorisation went unanswered ("network"). Whom that is put on is the evidence's
// call: with the probes answering, the device's network works and the service did not answer;
// with nothing answering, the device's network is at fault. Never both, never the machine.
TEST_F(ConnectFlowTest, UnansweredServiceIsPutOnTheServiceWhenTheNetworkReplies) {
  using Health::HealthSource;
  struct Case {
    const char* name;
    bool networkReplies;
    std::string code;
    std::string onto;
  };
  for (const auto& c :
       std::vector<Case>{{"probes answer", true, "service_unavailable", "the service"},
                         {"nothing answers", false, "device_network", "this device's network"}}) {
    SCOPED_TRACE(c.name);
    outcome.reset();
    flowLines.clear();
    CalmNetwork();
    services.token = {};
    services.token.errorCode = "network";
    flow = MakeFlow();
    // The api failure is the same in both rows. What differs is whether the udp and rendezvous
    // probes got through, and that decides where the blame goes.
    health->Record(HealthSource::udp, c.networkReplies);
    health->Record(HealthSource::rendezvous, c.networkReplies);
    health->Record(HealthSource::api, false);
    Start();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Code(), c.code);
    EXPECT_EQ(outcome->error->message, ErrorSurface::ForCode(c.code).message);
    EXPECT_EQ(flowLines.back(),
              "[Connect] network put on " + c.onto + " (" + c.code + ") trace=" + outcome->traceId);
  }
}

TEST_F(ConnectFlowTest, TransportTimeoutIsAttributedOnlyWhenTheNetworkHadTrouble) {
  struct Case {
    const char* name;
    // No value means no trouble is reported; otherwise the value is passed to TroubleSinceStart.
    std::optional<bool> troubleLinkUp;
    std::string code;
    bool byAuthorisation;
  };
  for (const auto& c : std::vector<Case>{{"no trouble", std::nullopt, "timeout", true},
                                         {"trouble, link up", true, "device_network", false},
                                         {"trouble, link down", false, "device_offline", false}}) {
    SCOPED_TRACE(c.name);
    outcome.reset();
    flowLines.clear();
    CalmNetwork();
    flow = MakeFlow();
    Start();
    if (c.troubleLinkUp)
      TroubleSinceStart(*c.troubleLinkUp);
    // Brackets the 40-second limit: nothing may have ended after 39.9 s, and by 40.1 s the run
    // must be over and the link closed.
    RunFor(39900ms);
    EXPECT_FALSE(outcome);
    RunFor(200ms);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(Code(), c.code);
    EXPECT_TRUE(Link().closed);
    if (c.byAuthorisation)
      EXPECT_EQ(outcome->error->title, ErrorSurface::ForAuthorisation("timeout").title);
    else
      EXPECT_EQ(flowLines.back(), "[Connect] timeout put on this device's network (" + c.code +
                                      ") trace=" + outcome->traceId);
  }
}

TEST_F(ConnectFlowTest, CertificateCodeWinsOverTheTimeout) {
  Start();
  // Left from a failed attempt, still connecting.
  Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::brokerFailureCode,
                                                "cert_expired");
  // Now a certificate code, recent trouble and, after 41 s, the timeout all offer a reason for the
  // failure. The certificate code must be the one reported, since neither of the others would tell
  // the user what went wrong.
  TroubleSinceStart(true);
  RunFor(41s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "cert_expired");
  EXPECT_EQ(outcome->error->title, "Couldn't verify this connection");
}

// A link that fails with an empty code ends the run well before the timeout, and the error is the
// catalogue's authorisation entry for "" rather than one for a timeout.
TEST_F(ConnectFlowTest, FailedSessionTakesTheBrokerCodeAndAnEmptyOneAsIs) {
  Start();
  manager->LinkConnectFailed(Link(), "", "refused");
  RunFor(200ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), ErrorSurface::ForAuthorisation("").code);
  EXPECT_EQ(outcome->error->title, ErrorSurface::ForAuthorisation("").title);
}

// While the join card is up, 120 s without a picture do not end the run. Once it is taken down
// about 45 s of waiting remain: 44.8 s must still be quiet, and by 45.3 s the run has failed with
// stream_no_video.
TEST_F(ConnectFlowTest, JoinCardHoldsTheFirstFrameDeadline) {
  Start();
  BringUp();
  exec.Advance(100ms);
  features->join.OnJoinWait(30, 9);
  RunFor(120s);
  EXPECT_FALSE(outcome);
  features->join.OnJoinWait(0, 9);
  RunFor(44800ms);
  EXPECT_FALSE(outcome);
  RunFor(500ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "stream_no_video");
  EXPECT_TRUE(Link().closed);
}

// The broker code is put in place before the disconnect so that the ended session has a reason to
// give. One 100 ms step has to be enough; the run must not sit out the first-frame deadline.
TEST_F(ConnectFlowTest, DisconnectDuringStartingDesktopEndsTheWaitAtOnce) {
  Start();
  BringUp();
  Stream::Testing::StreamManagerPeer::SetStatus(*manager, &Stream::SessionStatus::brokerFailureCode,
                                                "transport_closed");
  manager->Disconnect();
  exec.Advance(100ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "transport_closed");
}

// A cancelled run reports the failed stage but carries no error: the detail is empty, and the
// dictionary has the cancelled flag without code, message, error or surface. That lets the caller
// tell it from a failure worth showing.
TEST_F(ConnectFlowTest, CancelDuringAWaitEndsWithinAPassAndDisconnects) {
  Start();
  exec.Advance(1000ms);
  flow->Cancel();
  exec.Advance(100ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_TRUE(Link().closed);
  EXPECT_EQ(stages.back().stage, ConnectStage::failed);
  EXPECT_EQ(stages.back().detail, "");
  auto d = outcome->Dictionary();
  EXPECT_EQ(d["cancelled"], true);
  EXPECT_EQ(d["stage"], "failed");
  EXPECT_FALSE(d.contains("code") || d.contains("message") || d.contains("error") ||
               d.contains("surface"));
}

// The authorising stage is reported when the delayed list arrives, although the token was asked
// for earlier. Rounding to the nearest millisecond would give 2000 here.
TEST_F(ConnectFlowTest, ElapsedMillisecondsAreTruncated) {
  services.fetchDelay = 1999ms;
  Start();
  clock.Advance(std::chrono::microseconds(900)); // 1999.9 ms at the report
  exec.Advance(1999ms);
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[1].stage, ConnectStage::authorising);
  EXPECT_EQ(stages[1].ms, 1999);
}

// A negative time is shown as zero, fractions are cut and seconds are not padded: 65 gives "1m
// 5s". Stage words must match exactly, so "Connected" with a capital does not parse.
TEST(ConnectFlowText, ElapsedTextAndStages) {
  EXPECT_EQ(ConnectFlow::ElapsedText(-3), "0s");
  EXPECT_EQ(ConnectFlow::ElapsedText(45.9), "45s");
  EXPECT_EQ(ConnectFlow::ElapsedText(65), "1m 5s");
  EXPECT_EQ(ConnectFlow::ElapsedText(73), "1m 13s");
  EXPECT_EQ(ParseConnectStage("starting-desktop"), ConnectStage::startingDesktop);
  EXPECT_FALSE(ParseConnectStage("Connected"));
}

// The outcome carries the state's raw value, not the machine list's page word.
TEST(ConnectFlowText, TheOutcomeNamesTheStateByItsRawValue) {
  struct Case {
    MachineState state;
    const char* word;
  } cases[] = {{MachineState::inUseByYou, "inUseByYou"},
               {MachineState::ready, "ready"},
               {MachineState::starting, "starting"},
               {MachineState::offline, "offline"},
               {MachineState::maintenance, "maintenance"}};
  for (const auto& c : cases) {
    ConnectOutcome outcome;
    outcome.machineState = c.state;
    EXPECT_EQ(outcome.Dictionary()["state"], c.word);
  }
}

// ---- Power-on ----

class PowerOnTest : public ConnectFlowTest {
protected:
  // With nothing registered, the lookup finds the machine off and goes on to ask for power. The
  // hook belongs to this one flow, so a test that calls MakeFlow again has to install it anew.
  void SetUp() override {
    ConnectFlowTest::SetUp();
    services.registered.clear();
    flow->requestPowerOn = [this](const std::string& id, std::function<void(PowerOnRequest)> done) {
      powerRequests.push_back(id);
      // Answers inside the request itself, so the flow must cope with done being called before
      // requestPowerOn has returned. The answer is read at that moment, so a test can set it up to
      // Start.
      done(answer);
    };
  }
  std::vector<std::string> powerRequests;
  // In order: whether the request was accepted, the error code and the message.
  PowerOnRequest answer{true, "", ""};
};

// A refusal without code or message falls back to internal with the catalogue's message, under a
// title of its own for a failed start. A refusal that brings both keeps them.
TEST_F(PowerOnTest, RefusedRequestKeepsTheCataloguedMessageWhenItHasNone) {
  answer = {false, "", ""};
  TroubleSinceStart(true);
  Start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "internal"); // never put on the network
  EXPECT_EQ(outcome->error->title, "Couldn't start this machine");
  EXPECT_EQ(outcome->error->message, ErrorSurface::ForCode("internal").message);

  outcome.reset();
  answer = {false, "quota_exceeded", "Your plan has no hours left."};
  flow = MakeFlow();
  flow->requestPowerOn = [this](const std::string&, std::function<void(PowerOnRequest)> done) {
    done(answer);
  };
  Start();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(Code(), "quota_exceeded");
  EXPECT_EQ(outcome->error->message, "Your plan has no hours left.");
}

// The machine is registered right after the request, yet the flow learns of it only by polling: at
// 2.9 s the first lookup is still the single fetch, at 3.0 s the poll has gone out.
TEST_F(PowerOnTest, UpAtTheFirstPollThreeSecondsAfterTheRequest) {
  Start();
  EXPECT_EQ(powerRequests, std::vector<std::string>{"m-1"});
  EXPECT_EQ(stages.back().detail, "Asking Quorvane to start this machine.");
  services.registered.insert("m-1");
  exec.Advance(2900ms);
  EXPECT_EQ(services.fetches.size(), 1u);
  exec.Advance(100ms);
  ASSERT_GE(services.fetches.size(), 2u);
  // Searched for rather than taken from the end, because by now the run has reported later stages
  // as well.
  auto up = std::find_if(stages.begin(), stages.end(),
                         [](const StageReport& s) { return s.detail == "Your machine is up."; });
  ASSERT_NE(up, stages.end());
  EXPECT_EQ(up->ms, 3000);
  ASSERT_EQ(links.size(), 1u);
  BringUp();
  manager->SetVideoVisible(true);
  exec.Advance(100ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->ok);
  EXPECT_TRUE(outcome->poweredOn);
  EXPECT_EQ(outcome->machineState, MachineState::ready);
  EXPECT_EQ(services.fetches.size(), 3u); // first lookup, one poll, the lookup after the start
}

// A token asked for a machine the lookup then turns away is dropped: no connect, the lookup's own
// failure; and after a power-on the connect takes a token asked for then, not the early one.
TEST_F(PowerOnTest, TheEarlyTokenIsDroppedUnlessTheLookupClearsTheMachine) {
  services.numberTokens = true;
  auto maint = MachineNamed("m-1", "Studio", AmStatus::maintenance);
  services.lists = {ListOf({maint})};
  // Makes the list answer ahead of the token, so the lookup has refused the machine while the
  // early token is still on its way.
  services.tokenDelay = 50ms;
  Start();
  RunFor(500ms);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->machineState, MachineState::maintenance);
  EXPECT_TRUE(links.empty());

  outcome.reset();
  // Needed because serving the maintenance list also stored it as lastList, and the next run would
  // get it again.
  services.lastList = ListOf({MachineNamed("m-1", "Studio")});
  // Restarts the numbering for the second run: its early token becomes "session-token-1" and the
  // one asked for after the start "session-token-2".
  services.authorisations.clear();
  flow = MakeFlow();
  flow->requestPowerOn = [](const std::string&, std::function<void(PowerOnRequest)> done) {
    done({true, "", ""});
  };
  Start();
  exec.Advance(100ms);
  services.registered.insert("m-1");
  // Together with the 100 ms above this reaches 3.1 s, enough for the poll at 3 s and for the new
  // token, which takes another 50 ms.
  exec.Advance(3000ms);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(services.authorisations.size(), 2u);
  EXPECT_EQ(Link().token, "session-token-2") << "the token asked for after the start";
}

// A machine that reports a start under way joins the same wait without a second power-on request.
TEST_F(PowerOnTest, AlreadyStartingIsNotAskedAgain) {
  services.starting.insert("m-1");
  Start();
  EXPECT_TRUE(powerRequests.empty());
  EXPECT_EQ(stages.back().detail, "This machine is already starting.");
  EXPECT_EQ(stages.back().stage, ConnectStage::startingMachine);
}

// The limit is 300 s, so 299 s must pass quietly and 304 s must not. The last progress report, "5m
// 0s", has to come before the failure, which is why it is looked for one place from the end.
TEST_F(PowerOnTest, GivesUpAfterFiveMinutesWithTheProgressReportFirst) {
  Start();
  RunFor(299s);
  EXPECT_FALSE(outcome);
  RunFor(5s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->gaveUp);
  EXPECT_EQ(Code(), "host_unreachable");
  EXPECT_EQ(outcome->error->title, "This machine isn't responding");
  EXPECT_TRUE(outcome->error->showSupportContact);
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[stages.size() - 2].stage, ConnectStage::startingMachine);
  EXPECT_EQ(stages[stages.size() - 2].detail,
            "Starting for 5m 0s \u2014 this usually takes a minute or two.");
}

// Counting from the power request would give 3 s; counting from the start of the run gives 70 + 3
// = 73 s, shown as "1m 13s".
TEST_F(PowerOnTest, ElapsedCountsFromTheStartOfTheRun) {
  // The first lookup takes 70 s; the first progress report then says 1m 13s, not 3s.
  services.fetchDelay = 70s;
  Start();
  exec.Advance(70s);
  ASSERT_EQ(powerRequests.size(), 1u);
  // Without this the poll's answer would itself take 70 s, and no progress would be reported at
  // the 3 s mark.
  services.fetchDelay = 0ms;
  exec.Advance(3s);
  auto progress = std::find_if(stages.begin(), stages.end(), [](const StageReport& s) {
    return s.detail.rfind("Starting for ", 0) == 0;
  });
  ASSERT_NE(progress, stages.end());
  EXPECT_EQ(progress->detail, "Starting for 1m 13s \u2014 this usually takes a minute or two.");
}

TEST_F(PowerOnTest, AFailingPollReportsNothingAndPollingGoesOn) {
  MachineListResult failed;
  failed.errorCode = "network";
  // The first list serves the lookup and the next two serve polls: one that fails and one that
  // lacks the machine. Neither may end the run, which must still be in startingMachine after 6 s.
  services.lists = {ListOf({MachineNamed("m-1", "Studio")}), failed,
                    ListOf({MachineNamed("other", "Other")})};
  Start();
  RunFor(6s);
  EXPECT_FALSE(outcome);
  for (const auto& s : stages)
    EXPECT_NE(s.stage, ConnectStage::failed) << s.detail;
  EXPECT_EQ(flow->Stage(), ConnectStage::startingMachine);
  services.registered.insert("m-1");
  // Replaces the list without the machine, which the fake would otherwise go on repeating, so that
  // the next poll sees it registered.
  services.lists = {ListOf({MachineNamed("m-1", "Studio")})};
  RunFor(3s);
  EXPECT_FALSE(outcome); // on to connecting
  EXPECT_EQ(links.size(), 1u);
  EXPECT_EQ(outcome.has_value(), false);
  EXPECT_EQ(flow->Stage(), ConnectStage::connecting);
}

TEST_F(PowerOnTest, MaintenanceDuringAPollEndsTheWait) {
  Start();
  auto maint = MachineNamed("m-1", "Studio", AmStatus::maintenance);
  maint.maintenanceReason = "Moving racks";
  // Set after Start, so the first lookup has already had the healthy list and the maintenance
  // state first shows up in a poll. It ends the wait with its own reason and does not count as
  // giving up.
  services.lists = {ListOf({maint})};
  RunFor(4s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error->message, "Moving racks");
  EXPECT_FALSE(outcome->gaveUp);
}

// The cancel comes at 1 s, two seconds before the first poll is due, and must be seen within 100
// ms, so the pause between polls cannot be one unbroken wait.
TEST_F(PowerOnTest, CancelBetweenPollsIsSeenWithinAPause) {
  Start();
  exec.Advance(1s);
  flow->Cancel();
  exec.Advance(100ms);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_TRUE(links.empty());
}

// ---- The token-minting function ----

TEST_F(ConnectFlowTest, MintingReadsTheStoredSessionOnEveryCall) {
  // The installed function is recorded through a session adapter of the test's own.
  struct Recorder final : ConnectSession {
    // Stays at connecting, so the run neither succeeds nor fails by itself and is still going when
    // the minting function is called.
    State LinkState() const override { return State::connecting; }
    bool VideoVisible() const override { return false; }
    bool JoinCardShown() const override { return false; }
    std::string BrokerFailureCode() const override { return {}; }
    // Does nothing, so no link is opened; the test needs only the function passed to
    // SetMintSessionToken.
    void ConnectViaBroker(const std::string&, const std::string&, const std::vector<std::string>&,
                          const std::string&) override {}
    void Disconnect() override {}
    void SetMintSessionToken(MintToken m) override { mintFn = std::move(m); }
    Platform::Subscription WatchProgress(std::function<void()>) override { return {}; }
    MintToken mintFn;
  } recorder;
  ConnectFlowEnvironment env{.main = &exec,
                             .clock = &clock,
                             .services = &services,
                             .session = &recorder,
                             .health = health.Get(),
                             .log = [](std::string_view) {}};
  auto f = ConnectFlow::Create(std::move(env));
  // Run while u-1 is signed in. The function installed by this run gives out tokens for that user
  // alone.
  f->Run("m-1", [](ConnectOutcome) {});
  exec.RunPending();
  ASSERT_TRUE(recorder.mintFn);
  // "none" when the function answered without a token, "unanswered" when it never answered.
  auto call = [&] {
    std::string got = "unanswered";
    // The callback writes to a local by reference, so the answer has to arrive within the
    // RunPending below.
    recorder.mintFn("m-1", [&](std::optional<std::string> t) { got = t.value_or("none"); });
    exec.RunPending();
    return got;
  };
  // The same user with a newer token: the next call must authorise with access-2, not with the
  // token the run began with.
  services.session = SessionFor("u-1", "access-2");
  services.authorisations.clear();
  EXPECT_EQ(call(), "session-token");
  ASSERT_EQ(services.authorisations.size(), 1u);
  // "m-1 " and "access-2 " make 13 characters; the trace id after them is left out of the
  // comparison.
  EXPECT_EQ(services.authorisations[0].substr(0, 13), "m-1 access-2 ");
  services.session.reset(); // signed out
  EXPECT_EQ(call(), "none");
  services.session = SessionFor("u-2", "access-3"); // someone else
  EXPECT_EQ(call(), "none");
  // Still the one request from before, so the calls made when signed out and as another user were
  // turned down without asking the service.
  EXPECT_EQ(services.authorisations.size(), 1u);
  // The shell drops the flow once its run is over; the reconnect loop still needs fresh tokens.
  f->Cancel();
  exec.Advance(200ms);
  // Lets go of the test's reference to the flow. The call after it must still be answered, so the
  // function cannot depend on the flow being alive.
  f.reset();
  services.session = SessionFor("u-1", "access-4");
  EXPECT_EQ(call(), "session-token");
}

// The shell's form of the flow: stage words, the shell's power request, the outcome it reads.
TEST_F(PowerOnTest, TheShellsFlowCarriesStagesPowerOnAndTheOutcome) {
  ShellConnectFlow shellFlow(flow);
  std::vector<std::string> words;
  int asks = 0;
  shellFlow.SetOnStage(
      [&](const std::string& stage, int64_t, const std::string&) { words.push_back(stage); });
  // The fixture's own hook would accept the request, so a quota_exceeded outcome shows that the
  // shell's hook is the one used. Unlike the flow's hook, it is not given the machine id.
  shellFlow.SetRequestPowerOn([&](std::function<void(Shell::PowerOnRequest)> done) {
    ++asks;
    done({false, "quota_exceeded", "Your plan has no hours left."});
  });
  std::optional<Shell::ConnectReport> got;
  shellFlow.Run("m-1", [&](Shell::ConnectReport o) { got = std::move(o); });
  exec.RunPending();
  ASSERT_TRUE(got);
  EXPECT_EQ(asks, 1);
  EXPECT_FALSE(got->ok);
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(got->errorCode, "quota_exceeded");
  EXPECT_EQ(got->dictionary["message"], "Your plan has no hours left.");
  // The stage word appears in three places, the report, its dictionary and the last word passed to
  // the callback, and all three must agree.
  EXPECT_EQ(got->dictionary["stage"], got->lastStage);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "finding-machine");
  EXPECT_EQ(words.back(), got->lastStage);
}

TEST_F(ConnectFlowTest, TheShellsFlowReachesConnected) {
  auto shellFlow = std::make_shared<ShellConnectFlow>(flow);
  std::optional<Shell::ConnectReport> got;
  shellFlow->Run("m-1", [&](Shell::ConnectReport o) { got = std::move(o); });
  exec.RunPending();
  BringUp();
  manager->SetVideoVisible(true);
  exec.Advance(200ms);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ok);
  EXPECT_EQ(got->lastStage, "connected");
  // Success leaves the code without a value, not as an empty string, so a caller can test for its
  // presence.
  EXPECT_EQ(got->errorCode, std::nullopt);
  EXPECT_TRUE(std::regex_match(got->traceId, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(got->dictionary["ok"], true);
}

// Cancelling through the wrapper must reach the flow beneath it. The report then has ok false and
// cancelled true, and the second flag sets it apart from a failed run.
TEST_F(ConnectFlowTest, TheShellsFlowEndsCancelled) {
  auto shellFlow = std::make_shared<ShellConnectFlow>(flow);
  std::optional<Shell::ConnectReport> got;
  shellFlow->Run("m-1", [&](Shell::ConnectReport o) { got = std::move(o); });
  exec.Advance(1000ms);
  shellFlow->Cancel();
  exec.Advance(100ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_TRUE(got->cancelled);
}

} // namespace
} // namespace Quorvane::Account
