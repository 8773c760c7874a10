/*
 * Drives one connection attempt to a machine: session check, machine lookup, optional power-on
 * wait, session token, broker connection and first picture. Each step starts the next from a
 * callback or a short timer, so no call blocks, and one Run_ object carries the deadline and
 * outcome between them. Failures are written into the outcome first, then End hands it to the
 * caller once. The repeated waits keep a single next step in pending_, which either the timer or a
 * progress signal may run. Cancelling sets a flag that the steps test when they next run.
 */
#include "app/account/ConnectFlow.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <utility>

namespace Quorvane::Account {

namespace {
// The position of each string must equal the numeric value of its ConnectStage, since
// ConnectStageRaw indexes by that value and ParseConnectStage casts the index back. Adding or
// moving a stage means changing both in step.
constexpr std::array<const char*, 8> kStageRaw = {
    "signing-in", "finding-machine",  "starting-machine", "authorising",
    "connecting", "starting-desktop", "connected",        "failed"};
constexpr int kPassMs = 100;
constexpr const char* kUrgentReason = "connect";

// Exact, case-sensitive match; an empty code matches only if the set holds an empty string.
bool Contains(const std::vector<std::string>& set, const std::string& code) {
  return std::find(set.begin(), set.end(), code) != set.end();
}

// Turns a timeout in fractional seconds into the clock's own integer ticks, so it can be added to
// a time point; anything finer than one tick is cut off.
std::chrono::steady_clock::duration Seconds(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}
} // namespace

// The index is not range-checked, so the stage must be one of the eight that have a string.
const char* ConnectStageRaw(ConnectStage stage) {
  return kStageRaw[static_cast<size_t>(stage)];
}

// The match is exact, so "connecting" gives the stage with value 4, while "Connecting" or an empty
// string gives nullopt.
std::optional<ConnectStage> ParseConnectStage(std::string_view raw) {
  for (size_t i = 0; i < kStageRaw.size(); ++i)
    if (raw == kStageRaw[i])
      return static_cast<ConnectStage>(i);
  return std::nullopt;
}

nlohmann::json ConnectOutcome::Dictionary() const {
  nlohmann::json d = {{"ok", ok},
                      {"stage", ConnectStageRaw(lastStage)},
                      {"traceId", traceId},
                      {"sessionId", sessionId},
                      {"machineUuid", machineUuid},
                      {"machineName", machineName},
                      {"state", MachineStateRaw(machineState)},
                      {"needsPowerOn", needsPowerOn},
                      {"poweredOn", poweredOn},
                      {"gaveUp", gaveUp},
                      {"cancelled", cancelled},
                      {"stale", listWasStale},
                      {"staleNotice", staleNotice},
                      {"totalMs", totalMs}};
  // The error keys are present only when there is an error, so a success or a cancelled run has no
  // "code" key at all. The message goes out under both "message" and "error".
  if (error) {
    d["code"] = error->code;
    d["message"] = error->message;
    d["error"] = error->message;
    d["surface"] = error->Dictionary();
  }
  return d;
}

// The state of one run; the flow serves a single run, but the completions it waits for hold the
// run and the flow weakly, so nothing of it outlives the flow.
struct ConnectFlow::Run_ {
  std::string machineUuid;
  QuorvaneSession session;
  ConnectOutcome outcome;
  std::function<void(ConnectOutcome)> done;
  std::chrono::steady_clock::time_point deadline{};
  int polls = 0;
  // Set once by End. Callbacks still in flight hold the run by shared_ptr and may answer after it
  // is over, so they test this before acting.
  bool ended = false;
  // The session token asked for beside the first lookup: its answer, once in, and whether the
  // lookup has cleared the machine and waits for it.
  std::optional<SessionTokenResult> earlyToken;
  // Together with earlyToken this lets the lookup and the token finish in either order: whichever
  // comes second moves the run on to AfterToken.
  bool awaitingEarlyToken = false;
};

const std::vector<std::string>& ConnectFlow::CertificateRefusalCodes() {
  static const std::vector<std::string> codes = {"cert_untrusted", "cert_unexpected",
                                                 "cert_expired"};
  return codes;
}

// Whole seconds, rounded down: 42.9 gives "42s", 125.7 gives "2m 5s" and 3600 gives "60m 0s", as
// there is no hour part. Negative, infinite and NaN input gives "0s", and the cap at 9e15 keeps
// the cast within int64_t.
std::string ConnectFlow::ElapsedText(double seconds) {
  int64_t s =
      std::isfinite(seconds) && seconds > 0 ? static_cast<int64_t>(std::min(seconds, 9e15)) : 0;
  if (s < 60)
    return std::to_string(s) + "s";
  return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

// The flow has to be owned by a shared_ptr from the start, because its callbacks take
// weak_from_this(), which would be empty for an object held any other way.
std::shared_ptr<ConnectFlow> ConnectFlow::Create(ConnectFlowEnvironment env) {
  return std::shared_ptr<ConnectFlow>(new ConnectFlow(std::move(env)));
}

ConnectFlow::ConnectFlow(ConnectFlowEnvironment env) : env_(std::move(env)) {}

int64_t ConnectFlow::ElapsedMs() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->MonotonicNow() -
                                                                  startedMono_);
  return std::max<int64_t>(0, ms.count());
}

// Holds one next step at a time: a new call replaces pending_ and timer_. The step sits in the
// flow and not in the timer's callback, so that PassNow can run it early; the callback has only a
// weak reference and does nothing once the flow is gone.
void ConnectFlow::After(int ms, std::function<void(ConnectFlow&)> next) {
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  pending_ = std::move(next);
  timer_ = env_.main->PostAfter(std::chrono::milliseconds(ms), [weak] {
    if (auto self = weak.lock())
      self->PassNow();
  });
}

void ConnectFlow::PassNow() {
  // Taking the step out before running it means a timer and a progress signal that arrive together
  // run it once, and leaves pending_ free for the step to schedule its successor through After. A
  // signal with nothing pending is ignored.
  auto next = std::exchange(pending_, nullptr);
  if (!next)
    return;
  timer_.Cancel();
  next(*this);
}

void ConnectFlow::SetStage(ConnectStage stage, const std::string& detail, int progressTick) {
  stage_ = stage;
  int64_t elapsed = ElapsedMs();
  // Only a zero tick is logged. Power-on polls pass their count, which starts at 1, so a long wait
  // updates the listener on each poll without filling the log.
  if (progressTick == 0) {
    std::string line = std::string("[Connect] ") + ConnectStageRaw(stage) + " at " +
                       std::to_string(elapsed) + "ms trace=" + traceId_;
    if (!detail.empty())
      line += " \u2014 " + detail;
    env_.log(line);
  }
  if (onStage)
    onStage(stage, elapsed, detail);
}

// Records the closing stage and total time and tells the listener, but does not end the run: the
// caller still has to call End, which delivers the outcome.
void ConnectFlow::Finish(ConnectOutcome& outcome, ConnectStage stage) {
  stage_ = stage;
  outcome.lastStage = stage;
  outcome.totalMs = ElapsedMs();
  if (onStage)
    onStage(stage, outcome.totalMs, outcome.error ? outcome.error->message : std::string());
}

// Asks the health tracker whether the failure, within the window from the run's start to now,
// belongs to the device or the service. For those three parties it returns the blame's code to
// show in place of the original; for others it returns nullopt and the original code stands.
std::optional<std::string> ConnectFlow::AttributeToNetwork(const std::string& code) {
  using Health::BlamedParty;
  Health::FailureBlame blame =
      Health::FailureBlame::For(code, env_.health->Tracker(), startedAt_, WallNow());
  if (blame.party != BlamedParty::deviceOffline && blame.party != BlamedParty::deviceNetwork &&
      blame.party != BlamedParty::service)
    return std::nullopt;
  // Used for the log line only; the blame lookup above is given the code as it came.
  std::string c = code.empty() || code == "unknown" ? "internal" : code;
  const char* onto = blame.party == BlamedParty::service ? " put on the service ("
                                                         : " put on this device's network (";
  env_.log("[Connect] " + c + onto + blame.code + ") trace=" + traceId_);
  return blame.code;
}

void ConnectFlow::FailWithSurface(ConnectOutcome& outcome, ErrorSurface surface) {
  outcome.ok = false;
  outcome.error = std::move(surface);
  Finish(outcome, ConnectStage::failed);
}

// Way::plain shows the given code as it is. The other two first let a network or service cause
// replace it, and differ only when there is none: transport builds the surface with
// ForAuthorisation, catalogue with ForCode.
void ConnectFlow::FailWith(ConnectOutcome& outcome, const std::string& code, Way way) {
  if (way == Way::plain)
    return FailWithSurface(outcome, ErrorSurface::ForCode(code, traceId_));
  if (auto replacement = AttributeToNetwork(code))
    return FailWithSurface(outcome, ErrorSurface::ForCode(*replacement, traceId_));
  FailWithSurface(outcome, way == Way::transport ? ErrorSurface::ForAuthorisation(code, traceId_)
                                                 : ErrorSurface::ForCode(code, traceId_));
}

// Every accepted run finishes here. The ended flag makes a second call do nothing, and the timer,
// pending step and progress watch are dropped before the caller is told, so no further pass can
// run. The callback is moved out first because the run may still be held by late callbacks.
void ConnectFlow::End(const std::shared_ptr<Run_>& run) {
  if (run->ended)
    return;
  run->ended = true;
  timer_.Cancel();
  pending_ = nullptr;
  progress_ = Platform::Subscription();
  env_.health->SetUrgent(false, kUrgentReason);
  auto done = std::move(run->done);
  if (done)
    done(run->outcome);
}

// A cancel closes with the failed stage but with no error, so callers tell it from a real failure
// by the cancelled flag.
void ConnectFlow::EndCancelled(const std::shared_ptr<Run_>& run) {
  run->outcome.ok = false;
  run->outcome.cancelled = true;
  run->outcome.error.reset();
  Finish(run->outcome, ConnectStage::failed);
  End(run);
}

void ConnectFlow::Run(const std::string& machineUuid, std::function<void(ConnectOutcome)> done) {
  assert(env_.main->IsMainThread());
  auto run = std::make_shared<Run_>();
  run->machineUuid = machineUuid;
  run->done = std::move(done);
  // The refusal returns before any member of the flow is changed, so the run already under way
  // keeps its trace id, start time and urgent mark.
  if (ran_) { // one run per flow: a second one is refused, not interleaved
    run->outcome.machineUuid = machineUuid;
    run->outcome.error = ErrorSurface::ForCode("internal");
    run->outcome.lastStage = ConnectStage::failed;
    auto d = std::move(run->done);
    if (d)
      d(run->outcome);
    return;
  }
  ran_ = true;
  cancelled_ = false;
  startedMono_ = env_.clock->MonotonicNow();
  startedAt_ = WallNow();
  traceId_ = ApiClient::NewTraceId();
  ConnectOutcome& o = run->outcome;
  o.traceId = traceId_;
  o.machineUuid = machineUuid;
  // End sets this back to false, so each path from here on must reach End.
  env_.health->SetUrgent(true, kUrgentReason);

  auto session = env_.services->CurrentSession();
  if (!session) {
    SetStage(ConnectStage::signingIn);
    FailWith(o, "token_expired", Way::catalogue);
    return End(run);
  }
  run->session = std::move(*session);
  SetStage(ConnectStage::findingMachine);
  // Known to be offline: fail before any request is sent, rather than wait for one to time out.
  if (env_.health->State() == Health::NetworkHealthState::offline) {
    FailWith(o, "device_offline", Way::catalogue);
    return End(run);
  }
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  FindMachine(run, false, [weak, run](Lookup lookup) {
    if (auto self = weak.lock())
      self->AfterFirstLookup(run, std::move(lookup));
  });
  AuthoriseEarly(run);
}

// The token is asked for while the machine is looked up rather than after, so the two round trips
// (and a TLS handshake, when no kept connection is open) overlap. The lookup still decides: the
// token is used only once it finds the machine ready, and is dropped otherwise.
void ConnectFlow::AuthoriseEarly(const std::shared_ptr<Run_>& run) {
  AskToken(run, [run](ConnectFlow& self, SessionTokenResult result) {
    run->earlyToken = std::move(result);
    if (run->awaitingEarlyToken)
      self.AfterToken(run, *run->earlyToken);
  });
}

// Every token request of the run goes through here. An answer that comes after the run has ended,
// or after the flow is gone, is dropped, which is what discards an early token when the lookup has
// already failed.
void ConnectFlow::AskToken(const std::shared_ptr<Run_>& run,
                           std::function<void(ConnectFlow&, SessionTokenResult)> then) {
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  env_.services->Authorise(run->machineUuid, run->session.accessToken.View(), traceId_,
                           [weak, run, then = std::move(then)](SessionTokenResult result) {
                             auto self = weak.lock();
                             if (self && !run->ended)
                               then(*self, std::move(result));
                           });
}

// Fetches the list, picks this machine and derives its state from the list entry plus liveness.
// When found is false on a normal lookup, the failure is already written to the run's outcome and
// the caller has only to call End. With scratch set, a failed fetch and a missing machine look the
// same: found is false and nothing is recorded.
void ConnectFlow::FindMachine(const std::shared_ptr<Run_>& run, bool scratch,
                              std::function<void(Lookup)> done) {
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  env_.services->FetchMachines(
      run->session, traceId_,
      [weak, run, scratch, done = std::move(done)](MachineListResult result) {
        auto self = weak.lock();
        if (!self || run->ended)
          return;
        Lookup lookup;
        // The polls of a power-on wait look into a scratch outcome: what they find changes
        // nothing in the run's outcome, and a failed poll is no failure of the run.
        ConnectOutcome scratchOutcome;
        ConnectOutcome& o = scratch ? scratchOutcome : run->outcome;
        o.listWasStale = result.stale;
        o.staleNotice = result.staleNotice;
        if (!result.ok) {
          if (!scratch)
            self->FailWith(o, result.errorCode.empty() ? "internal" : result.errorCode,
                           Way::catalogue);
          return done(lookup);
        }
        auto it = std::find_if(result.machines.begin(), result.machines.end(),
                               [&](const Machine& m) { return m.machineUuid == run->machineUuid; });
        if (it == result.machines.end()) {
          if (!scratch)
            self->FailWith(o, "not_assigned", Way::catalogue);
          return done(lookup);
        }
        o.machineName = it->name;
        MachineLiveness live = self->env_.services->Liveness(*it);
        MachineStateInputs in;
        in.amStatus = it->amStatus;
        in.registeredWithRendezvous = live.registered;
        in.livenessKnown = live.known;
        in.activeSessionForThisUser = live.activeSessionForThisUser;
        in.powerOnRequested = live.powerOnRequested;
        in.powerOnRequestedAt = live.powerOnRequestedAt;
        in.now = self->WallNow();
        in.maintenanceReason = it->maintenanceReason;
        lookup.found = true;
        lookup.state = MachineStateViewOf(in).state;
        lookup.maintenanceReason = it->maintenanceReason;
        o.machineState = lookup.state;
        done(lookup);
      });
}

// Decides by machine state whether the run stops, waits for power-on or goes on to the token. An
// early token that is not used here stays in the run unread, and its failure does not fail the
// run.
void ConnectFlow::AfterFirstLookup(const std::shared_ptr<Run_>& run, Lookup lookup) {
  if (!lookup.found)
    return End(run);
  ConnectOutcome& o = run->outcome;
  switch (lookup.state) {
  case MachineState::maintenance:
    FailWithSurface(o, ErrorSurface::Maintenance(lookup.maintenanceReason, traceId_));
    return End(run);
  case MachineState::offline:
  case MachineState::starting:
    if (requestPowerOn)
      return WaitForPowerOn(run, lookup.state == MachineState::starting);
    // An offline machine sets needsPowerOn, so the caller can offer to start it; one already
    // starting leaves it false. Both end with host_offline.
    o.needsPowerOn = lookup.state == MachineState::offline;
    FailWith(o, "host_offline", Way::plain);
    return End(run);
  case MachineState::ready:
  case MachineState::inUseByYou:
    break;
  }
  if (cancelled_)
    return EndCancelled(run);
  SetStage(ConnectStage::authorising);
  if (run->earlyToken)
    return AfterToken(run, *run->earlyToken);
  // The token is still on its way; AuthoriseEarly's callback sees this flag and continues the run.
  run->awaitingEarlyToken = true;
}

void ConnectFlow::WaitForPowerOn(const std::shared_ptr<Run_>& run, bool alreadyStarting) {
  SetStage(ConnectStage::startingMachine, alreadyStarting
                                              ? "This machine is already starting."
                                              : "Asking Quorvane to start this machine.");
  // Shared by both ways in. The deadline is counted from here, so time spent waiting for the
  // power-on request to be accepted does not use it up.
  auto begin = [](ConnectFlow& self, const std::shared_ptr<Run_>& run) {
    run->deadline = self.env_.clock->MonotonicNow() + Seconds(kPowerOnGiveUpAfter);
    if (self.cancelled_)
      return self.EndCancelled(run);
    self.PowerOnPause(run);
  };
  if (alreadyStarting)
    return begin(*this, run);
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  requestPowerOn(run->machineUuid, [weak, run, begin](PowerOnRequest request) {
    auto self = weak.lock();
    if (!self || run->ended)
      return;
    if (!request.accepted) {
      ErrorSurface surface = ErrorSurface::ForCode(
          request.errorCode.empty() ? "internal" : request.errorCode, self->traceId_);
      surface.title = "Couldn't start this machine";
      if (!request.message.empty())
        surface.message = request.message;
      self->FailWithSurface(run->outcome, std::move(surface));
      return self->End(run);
    }
    begin(*self, run);
  });
}

void ConnectFlow::PowerOnPause(const std::shared_ptr<Run_>& run) {
  // 100 ms sleeps until the poll interval is over, so a cancel is seen within one of them.
  auto pollUntil = env_.clock->MonotonicNow() + Seconds(kPowerOnPollInterval);
  auto pass = std::make_shared<std::function<void(ConnectFlow&)>>();
  // The function refers to itself weakly, since a strong reference would keep it and the run alive
  // for ever. The lock succeeds while it runs because the step that called it holds the strong
  // one.
  std::weak_ptr<std::function<void(ConnectFlow&)>> weakPass = pass;
  *pass = [run, pollUntil, weakPass](ConnectFlow& self) {
    if (run->ended)
      return;
    if (self.cancelled_)
      return self.EndCancelled(run);
    if (self.env_.clock->MonotonicNow() < pollUntil) {
      if (auto next = weakPass.lock())
        self.After(kPassMs, [next](ConnectFlow& flow) { (*next)(flow); });
      return;
    }
    self.PowerOnPoll(run);
  };
  After(kPassMs, [pass](ConnectFlow& self) { (*pass)(self); });
}

// One look at the machine during the wait. Ready or in use goes on, maintenance fails at once, and
// anything else, including a failed lookup, waits for another interval until the deadline has
// passed.
void ConnectFlow::PowerOnPoll(const std::shared_ptr<Run_>& run) {
  ++run->polls;
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  FindMachine(run, true, [weak, run](Lookup lookup) {
    auto self = weak.lock();
    if (!self || run->ended)
      return;
    if (lookup.found && IsConnectable(lookup.state)) {
      run->outcome.machineState = lookup.state;
      self->SetStage(ConnectStage::startingMachine, "Your machine is up.");
      return self->AfterPowerOn(run);
    }
    if (lookup.found && lookup.state == MachineState::maintenance) {
      self->FailWithSurface(run->outcome,
                            ErrorSurface::Maintenance(lookup.maintenanceReason, self->traceId_));
      return self->End(run);
    }
    // Counted from the start of the run, not from the power-on request, so the text can show
    // slightly more than the wait itself.
    double elapsed =
        std::chrono::duration<double>(self->env_.clock->MonotonicNow() - self->startedMono_)
            .count();
    self->SetStage(ConnectStage::startingMachine,
                   "Starting for " + ElapsedText(elapsed) +
                       " \u2014 this usually takes a minute or two.",
                   run->polls);
    // Tested after the lookup, so at least one poll is answered before the run gives up, and a
    // machine found ready on the last poll still counts.
    if (self->env_.clock->MonotonicNow() < run->deadline) {
      if (self->cancelled_)
        return self->EndCancelled(run);
      return self->PowerOnPause(run);
    }
    run->outcome.gaveUp = true;
    ErrorSurface surface = ErrorSurface::ForCode("host_unreachable", self->traceId_);
    surface.title = "This machine isn't responding";
    surface.message = "It didn't come online within five minutes. Contact support and quote the "
                      "reference below.";
    surface.showSupportContact = true;
    self->FailWithSurface(run->outcome, std::move(surface));
    self->End(run);
  });
}

// Looks the machine up again, this time into the run's outcome, because the polls left its name
// and staleness untouched. A machine that is no longer connectable ends the run, with poweredOn
// still true.
void ConnectFlow::AfterPowerOn(const std::shared_ptr<Run_>& run) {
  run->outcome.poweredOn = true;
  std::weak_ptr<ConnectFlow> weak = weak_from_this();
  FindMachine(run, false, [weak, run](Lookup lookup) {
    auto self = weak.lock();
    if (!self)
      return;
    if (!lookup.found)
      return self->End(run);
    if (!IsConnectable(lookup.state)) {
      self->FailWith(run->outcome, "host_unreachable", Way::catalogue);
      return self->End(run);
    }
    self->Authorise(run);
  });
}

// Asks for a new token after a power-on; the one requested at the start of the run is not used on
// this path.
void ConnectFlow::Authorise(const std::shared_ptr<Run_>& run) {
  if (cancelled_)
    return EndCancelled(run);
  SetStage(ConnectStage::authorising);
  AskToken(run,
           [run](ConnectFlow& self, SessionTokenResult result) { self.AfterToken(run, result); });
}

void ConnectFlow::AfterToken(const std::shared_ptr<Run_>& run, const SessionTokenResult& result) {
  run->awaitingEarlyToken = false;
  if (!result.ok) {
    FailWith(run->outcome, result.errorCode.empty() ? "internal" : result.errorCode,
             Way::catalogue);
    return End(run);
  }
  if (cancelled_)
    return EndCancelled(run);
  Connect(run, result);
}

// Gives the session a way to get tokens for later reconnects. The services object is held by plain
// pointer, so it must outlive the installed function. A refused request or an empty token is
// reported as nullopt.
void ConnectFlow::InstallMint(const std::string& userKey) {
  // The function outlives the run and the flow (the shell drops the flow once the run is over,
  // while the reconnect loop keeps asking), and may be called long after a sign-out: it holds
  // nothing of the flow, keeps no token and reads the stored session on every call, giving nothing
  // unless the same user is signed in.
  ConnectServices* services = env_.services;
  std::string traceId = traceId_;
  env_.session->SetMintSessionToken(
      [services, userKey, traceId](const std::string& machineUuid,
                                   std::function<void(std::optional<std::string>)> done) {
        auto current = services->CurrentSession();
        if (!current || current->UserKey() != userKey)
          return done(std::nullopt);
        services->Authorise(machineUuid, current->accessToken.View(), traceId,
                            [done = std::move(done)](SessionTokenResult result) {
                              if (result.ok && !result.token.empty())
                                return done(result.token);
                              done(std::nullopt);
                            });
      });
}

void ConnectFlow::Connect(const std::shared_ptr<Run_>& run, const SessionTokenResult& token) {
  // Installed before the connection starts, so a token source is in place from its first moment.
  InstallMint(run->session.UserKey());
  SetStage(ConnectStage::connecting);
  env_.session->ConnectViaBroker(run->machineUuid, token.token, token.rendezvousUrls, traceId_);
  // The passes below stay as the deadline's and the cancel's clock; the connection and the first
  // picture are answered as they happen, not up to a pass later.
  progress_ = env_.session->WatchProgress([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->PassNow();
  });
  run->deadline = env_.clock->MonotonicNow() + Seconds(kTransportTimeout);
  // The first pass runs at once, so a link that settled before the watch was registered is still
  // noticed.
  TransportPass(run);
}

// Repeats until the link is connected or disconnected, the deadline passes or the run is
// cancelled. The state is read before the deadline is tested, so a link that settles just as time
// runs out is passed on as settled and not as a timeout.
void ConnectFlow::TransportPass(const std::shared_ptr<Run_>& run) {
  auto state = env_.session->LinkState();
  bool settled =
      state == ConnectSession::State::connected || state == ConnectSession::State::disconnected;
  if (env_.clock->MonotonicNow() >= run->deadline)
    return AfterTransport(run, settled);
  if (cancelled_)
    return AfterTransport(run, false);
  if (settled)
    return AfterTransport(run, true);
  After(kPassMs, [run](ConnectFlow& self) { self.TransportPass(run); });
}

// A connected link moves on to the wait for a picture with a fresh deadline. Otherwise the link is
// closed and the cause chosen in this order: cancel, certificate refusal, timeout, then the
// broker's own code.
void ConnectFlow::AfterTransport(const std::shared_ptr<Run_>& run, bool settled) {
  if (settled && env_.session->LinkState() == ConnectSession::State::connected) {
    if (cancelled_) {
      env_.session->Disconnect();
      return EndCancelled(run);
    }
    SetStage(ConnectStage::startingDesktop);
    run->deadline = env_.clock->MonotonicNow() + Seconds(kFirstFrameTimeout);
    return FirstFramePass(run);
  }
  // Read before Disconnect, so the code does not depend on what closing the link leaves behind.
  std::string code = env_.session->BrokerFailureCode();
  env_.session->Disconnect();
  if (cancelled_)
    return EndCancelled(run);
  if (Contains(CertificateRefusalCodes(), code)) {
    ErrorSurface surface = ErrorSurface::ForCode(code, traceId_);
    surface.title = "Couldn't verify this connection";
    surface.message = "A certificate on the connection to this machine was not accepted. Try "
                      "again, and contact support if it keeps happening.";
    FailWithSurface(run->outcome, std::move(surface));
    return End(run);
  }
  // Placed after the certificate test, so a refusal the broker has already reported is shown even
  // if the link never settled.
  if (!settled)
    code = "timeout";
  FailWith(run->outcome, code, Way::transport);
  End(run);
}

void ConnectFlow::FirstFramePass(const std::shared_ptr<Run_>& run) {
  if (cancelled_)
    return AfterFirstFrame(run, false);
  // A dropped link also ends the wait at once; AfterFirstFrame reads the link state again to tell
  // it from a visible picture.
  if (env_.session->VideoVisible() ||
      env_.session->LinkState() == ConnectSession::State::disconnected)
    return AfterFirstFrame(run, true);
  auto now = env_.clock->MonotonicNow();
  // While the join card is up, every pass moves the deadline to a full timeout from now, so that
  // time is not counted against the first picture. The countdown starts once the card is gone.
  if (env_.session->JoinCardShown())
    run->deadline = now + Seconds(kFirstFrameTimeout);
  else if (now >= run->deadline)
    return AfterFirstFrame(run, false);
  After(kPassMs, [run](ConnectFlow& self) { self.FirstFramePass(run); });
}

// Success needs both a wait that ended in time and a link that is still up. Success leaves the
// session connected, whereas each other path disconnects it before ending the run.
void ConnectFlow::AfterFirstFrame(const std::shared_ptr<Run_>& run, bool shown) {
  auto state = env_.session->LinkState();
  if (shown && state != ConnectSession::State::disconnected) {
    run->outcome.ok = true;
    run->outcome.error.reset();
    Finish(run->outcome, ConnectStage::connected);
    return End(run);
  }
  // A link that is still connected has no broker failure to report, so the code stays empty and
  // the run ends with stream_no_video. A dropped link uses the broker's code, or the same fallback
  // if that is empty.
  std::string code =
      state == ConnectSession::State::connected ? std::string() : env_.session->BrokerFailureCode();
  env_.session->Disconnect();
  if (cancelled_)
    return EndCancelled(run);
  if (!code.empty())
    FailWith(run->outcome, code, Way::transport);
  else
    FailWith(run->outcome, "stream_no_video", Way::catalogue);
  End(run);
}

} // namespace Quorvane::Account
