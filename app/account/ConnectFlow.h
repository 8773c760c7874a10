#pragma once
// One connect request, from the user's choice of a machine to the first picture of its desktop:
// checks the stored sign-in, finds the machine and judges its state (asking for a session token
// meanwhile, used only when the machine turns out ready), has it started when it is off (and
// then asks for a fresh token), starts the stream session and waits for the transport and then
// for the first frame. Every stage is reported as it is entered, and the run ends in one
// ConnectOutcome that says how far it got and why it stopped.
//
// The flow is given what it needs: ConnectServices (the stored session, the machine list, the
// broker session, the machines' liveness) and ConnectSession (the stream session object), so
// tests drive it on a manual executor and a fake clock.
//
// Threads: main thread only. Every request is awaited through a completion that runs on the main
// executor; the waits are 100 ms timers on it. Lifetime: made by Create() (held by shared_ptr;
// pending timers and completions hold it weakly, so dropping the flow ends the run silently).

#include "app/account/AccountLog.h"
#include "app/account/ErrorSurface.h"
#include "app/account/Machine.h"
#include "app/account/MachineList.h"
#include "app/account/Session.h"
#include "app/account/SessionTokenClient.h"
#include "app/health/FailureBlame.h"
#include "app/health/NetworkHealth.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Account {

enum class ConnectStage {
  signingIn,
  findingMachine,
  startingMachine,
  authorising,
  connecting,
  startingDesktop,
  connected,
  failed
};
const char* ConnectStageRaw(ConnectStage stage);
std::optional<ConnectStage> ParseConnectStage(std::string_view raw); // exact

struct PowerOnRequest {
  bool accepted = false;
  std::string errorCode; // snake_case; may be empty
  std::string message;   // for the user; may be empty
};

struct ConnectOutcome {
  bool ok = false;
  ConnectStage lastStage = ConnectStage::signingIn;
  std::string traceId;
  std::string sessionId; // never filled by the flow
  std::string machineUuid;
  std::string machineName;
  MachineState machineState = MachineState::offline;
  std::optional<ErrorSurface> error;
  bool needsPowerOn = false;
  bool poweredOn = false;
  bool gaveUp = false;
  bool cancelled = false;
  bool listWasStale = false;
  std::string staleNotice;
  int64_t totalMs = 0;

  // The page's form: fourteen keys, plus "code", "message", "error" and "surface" with an error.
  nlohmann::json Dictionary() const;
};

// What the rendezvous side knows of a machine, as the shell derives it.
struct MachineLiveness {
  bool registered = false;
  bool known = false;
  bool activeSessionForThisUser = false;
  bool powerOnRequested = false;
  std::optional<double> powerOnRequestedAt; // seconds since 1970
};

// What a machine's own record says of it: a "running" machine is up and registered, a "stopped"
// or "suspended" one is known to be down (power state compared in lower case); any other state
// leaves it unknown, and registered only when it is assigned or available. Nothing here is ever
// an active session or a pending power-on.
MachineLiveness LivenessFromRecord(const Machine& machine);

// The account services the flow asks. Every completion runs on the main thread.
class ConnectServices {
public:
  virtual ~ConnectServices() = default;
  // The stored session; an expired one counts as none.
  virtual std::optional<QuorvaneSession> CurrentSession() = 0;
  virtual void FetchMachines(const QuorvaneSession& session, const std::string& traceId,
                             std::function<void(MachineListResult)> done) = 0;
  virtual void Authorise(const std::string& machineUuid, std::string_view accessToken,
                         const std::string& traceId,
                         std::function<void(SessionTokenResult)> done) = 0;
  virtual MachineLiveness Liveness(const Machine& machine) = 0;
};

// What the flow reads and drives of the stream session object.
class ConnectSession {
public:
  enum class State { reconnecting, disconnected, connecting, connected };
  using MintToken = std::function<void(const std::string& machineUuid,
                                       std::function<void(std::optional<std::string>)> done)>;
  virtual ~ConnectSession() = default;
  virtual State LinkState() const = 0;
  virtual bool VideoVisible() const = 0;
  virtual bool JoinCardShown() const = 0; // the join choice or the join wait
  virtual std::string BrokerFailureCode() const = 0;
  virtual void ConnectViaBroker(const std::string& machineUuid, const std::string& token,
                                const std::vector<std::string>& rendezvousUrls,
                                const std::string& traceId) = 0;
  virtual void Disconnect() = 0;
  virtual void SetMintSessionToken(MintToken mint) = 0;
  // Calls `changed` (main thread) after the link state or the first picture changed, so the flow
  // looks again at once rather than at its next pass; until the subscription goes.
  [[nodiscard]] virtual Platform::Subscription WatchProgress(std::function<void()> changed) = 0;
};

struct ConnectFlowEnvironment {
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::Clock*> clock;
  // Must outlive the session object, which keeps the token-minting function.
  Platform::Required<ConnectServices*> services;
  Platform::Required<ConnectSession*> session;
  // "connect" is urgent while an attempt runs; an offline device fails at once and a
  // failure the local network explains is put on it.
  Platform::Required<Health::NetworkHealth*> health;
  Platform::Required<LogSink> log;
};

class ConnectFlow : public std::enable_shared_from_this<ConnectFlow> {
public:
  using StageReceiver =
      std::function<void(ConnectStage stage, int64_t elapsedMs, const std::string& detail)>;
  using PowerOn =
      std::function<void(const std::string& machineUuid, std::function<void(PowerOnRequest)> done)>;

  static constexpr double kFirstFrameTimeout = 45;
  static constexpr double kTransportTimeout = 40;
  static constexpr double kPowerOnPollInterval = 3;
  static constexpr double kPowerOnGiveUpAfter = 300;

  static const std::vector<std::string>& CertificateRefusalCodes();
  // "45s", "1m 5s"; negative counts as 0.
  static std::string ElapsedText(double seconds);

  static std::shared_ptr<ConnectFlow> Create(ConnectFlowEnvironment env);

  StageReceiver onStage;
  PowerOn requestPowerOn;

  // Runs once per flow; `done` gets the outcome on the main thread.
  void Run(const std::string& machineUuid, std::function<void(ConnectOutcome)> done);
  // Seen at the next check (within about 100 ms during a wait).
  void Cancel() { cancelled_ = true; }

  ConnectStage Stage() const { return stage_; }
  const std::string& TraceId() const { return traceId_; }

private:
  struct Run_;
  enum class Way { catalogue, plain, transport };
  explicit ConnectFlow(ConnectFlowEnvironment env);

  int64_t ElapsedMs() const;
  double WallNow() const { return env_.clock->WallSeconds(); }
  void SetStage(ConnectStage stage, const std::string& detail = {}, int progressTick = 0);
  void Finish(ConnectOutcome& outcome, ConnectStage stage);
  void FailWith(ConnectOutcome& outcome, const std::string& code, Way way);
  void FailWithSurface(ConnectOutcome& outcome, ErrorSurface surface);
  // The code naming the party the network-health evidence puts the failure on (this device, its
  // network, the service), or none when the failure's own code stands.
  std::optional<std::string> AttributeToNetwork(const std::string& code);
  void End(const std::shared_ptr<Run_>& run);
  void EndCancelled(const std::shared_ptr<Run_>& run);

  struct Lookup {
    bool found = false;
    MachineState state = MachineState::offline;
    std::string maintenanceReason;
  };
  // A scratch lookup (power-on polls) fails without closing or reporting anything.
  void FindMachine(const std::shared_ptr<Run_>& run, bool scratch,
                   std::function<void(Lookup)> done);
  void AfterFirstLookup(const std::shared_ptr<Run_>& run, Lookup lookup);
  void WaitForPowerOn(const std::shared_ptr<Run_>& run, bool alreadyStarting);
  void PowerOnPause(const std::shared_ptr<Run_>& run);
  void PowerOnPoll(const std::shared_ptr<Run_>& run);
  void AfterPowerOn(const std::shared_ptr<Run_>& run);
  void AuthoriseEarly(const std::shared_ptr<Run_>& run);
  // Asks for a session token; `then` hears the answer unless the run or the flow is gone.
  void AskToken(const std::shared_ptr<Run_>& run,
                std::function<void(ConnectFlow&, SessionTokenResult)> then);
  void Authorise(const std::shared_ptr<Run_>& run);
  void AfterToken(const std::shared_ptr<Run_>& run, const SessionTokenResult& result);
  void Connect(const std::shared_ptr<Run_>& run, const SessionTokenResult& token);
  void TransportPass(const std::shared_ptr<Run_>& run);
  void AfterTransport(const std::shared_ptr<Run_>& run, bool settled);
  void FirstFramePass(const std::shared_ptr<Run_>& run);
  void AfterFirstFrame(const std::shared_ptr<Run_>& run, bool shown);
  void InstallMint(const std::string& userKey);
  // Runs `next` on the main executor after `ms`, unless the flow is gone by then; sooner when the
  // session's progress is watched and changes.
  void After(int ms, std::function<void(ConnectFlow&)> next);
  // The pass After() holds, at once.
  void PassNow();

  ConnectFlowEnvironment env_;
  std::chrono::steady_clock::time_point startedMono_{};
  double startedAt_ = 0; // wall seconds, for the network attribution
  std::string traceId_;
  ConnectStage stage_ = ConnectStage::signingIn;
  bool cancelled_ = false;
  bool ran_ = false;
  Platform::TimerHandle timer_;
  std::function<void(ConnectFlow&)> pending_; // the pass the timer waits to run
  // While the transport and the first picture are awaited: their changes end the wait at once.
  Platform::Subscription progress_;
};

} // namespace Quorvane::Account
