#pragma once
// What the bridge method groups need of the accounts, the session controller, diagnostics,
// support, updates, the terminal settings and the program entry. Each is the least the handlers
// call, so the real subsystems plug in as they land; the tests use the fakes of
// testing/ShellTestFakes.h.
//
// Threads: main thread only. Every completion runs on the main thread.

#include "app/shell/MachineState.h"
#include "app/shell/ShellServices.h"
#include "base/WipingAllocator.h"

#include <chrono>
#include <variant>

namespace Quorvane::Shell {

// The stored sign-in, as the shell reads it. The token is a secret: every copy zeroes it when it
// ends or is replaced, and a record moved from keeps none of it.
struct UserSession {
  WipedString accessToken;
  std::string userKey;
  Json user = Json::object();
  Json tenant = Json::object();
};

struct AuthFailure {
  std::string description; // readable, never holds a secret
  bool pendingApproval = false;
  bool unreachable = false;     // no answer came from the service
  int httpStatus = 0;           // the service's answer, when it refused
  std::string serviceMessage{}; // the service's own words, when it gave some
};

enum class MagicLinkState { pending, denied, expired, error, authenticated };
struct MagicLinkStatus {
  MagicLinkState state = MagicLinkState::pending;
  std::string error;                  // with error
  std::optional<UserSession> session; // with authenticated
  bool unanswered = false;            // with error: the check got no answer at all
  int httpStatus = 0;                 // with error: the service's answer, when it gave one
};

// The session store, the auth service and the identity-provider sign-in window.
class AccountServices {
public:
  virtual ~AccountServices() = default;
  // The stored session unless its time is up; an expired one is cleared (and logged) here.
  virtual std::optional<UserSession> Current() = 0;
  // The stored session, expired or not.
  virtual std::optional<UserSession> Load() = 0;
  virtual void Save(const UserSession& session) = 0;
  virtual void Clear() = 0;
  // The sign-in window, then the auth service exchange.
  virtual void
  SignInWithIdentityProvider(std::function<void(std::variant<UserSession, AuthFailure>)> done) = 0;
  virtual void ClearWebsiteData(std::function<void()> done) = 0;
  virtual void
  RequestMagicLink(const std::string& email,
                   std::function<void(std::variant<std::string, AuthFailure>)> done) = 0;
  virtual void PollMagicLink(const std::string& requestToken,
                             std::function<void(MagicLinkStatus)> done) = 0;
  // Deletes the machine-list cache entry of that user from the credential store.
  virtual void ForgetCachedMachines(const std::string& userKey) = 0;
  // The saved session could not be kept in the keyring: it lasts for this run only.
  virtual bool SessionKeptForThisRunOnly() = 0;
  // `notKept` runs on the main thread each time a saved session could not be kept.
  virtual void WatchSessionKeeping(std::function<void()> notKept) = 0;
  // `ended` runs on the main thread each time the signed-in session ends: signed out, refused by
  // the service, expired, or replaced by another sign-in. An end on the main thread is told
  // before the call that ended it returns.
  virtual void WatchSignInEnds(std::function<void()> ended) = 0;
};

// The remembered tenant branding and the menu tab.
class BrandingServices {
public:
  virtual ~BrandingServices() = default;
  // The remembered branding in its page form.
  virtual std::optional<Json> Remembered() = 0;
  // A tenant's "branding" value in its page form; none when it does not read as a branding.
  virtual std::optional<Json> Read(const Json& value) = 0;
  virtual void Remember(const std::string& tenantId, const Json& branding) = 0;
  virtual void PrefetchPhotos(const Json& branding, std::string_view accessToken,
                              const std::string& tenantId) = 0;
  virtual std::string LastTenantId() = 0;
  virtual void ForgetRemembered() = 0;
  virtual void ApplyMenuTab(const std::optional<Json>& menuTab) = 0;
};

// The page's share of a listed machine. The shell cannot see the accounts' full record (which
// the directory keeps, by machine id, for View), only what a machine record on the page needs.
struct Machine {
  std::string machineUuid, name, siteId, siteName, cpuType, gpuType, maintenanceReason;
  double ramGB = 0, storageTB = 0;
  bool fromCache = false;
};

struct MachineListResult {
  bool ok = false;
  std::vector<Machine> machines;
  bool stale = false;
  int64_t cacheAgeSeconds = 0;
  std::string staleNotice, errorCode, message;
};

// The machine-list client (with its cache fallback) and the machine-state rule.
class MachineDirectory {
public:
  virtual ~MachineDirectory() = default;
  virtual void Fetch(std::string_view accessToken, const std::string& traceId,
                     const std::string& cacheKey, std::function<void(MachineListResult)> done) = 0;
  // The view of one machine from its record and its rendezvous liveness, at the current time.
  virtual MachineStateView View(const Machine& machine) = 0;
};

enum class ApiHost { portal, machineManagement };
struct ApiResponse {
  std::optional<int> status; // none: no answer
  std::string body;
};
// The HTTPS requests the power methods make.
class ApiRequester {
public:
  virtual ~ApiRequester() = default;
  virtual void Post(ApiHost host, const std::string& path, const Json& body,
                    const std::string& bearer, const std::optional<std::string>& traceId,
                    std::chrono::seconds timeout, std::function<void(ApiResponse)> done) = 0;
};

struct PowerOnRequest {
  bool accepted = false;
  std::string errorCode, message;
};

// What the shell is told of a finished connect attempt: a report in the page's words (the stage
// word, the error code, the dictionary the page reads) that the account side, which sits above
// the shell, writes from its own Account::ConnectOutcome.
struct ConnectReport {
  bool ok = false, cancelled = false;
  std::string lastStage; // the stage word
  std::string traceId;
  std::optional<std::string> errorCode; // the error surface's code
  int64_t totalMs = 0;
  Json dictionary = Json::object(); // the page's form of the outcome
};

// One staged connect attempt.
class ConnectFlow {
public:
  virtual ~ConnectFlow() = default;
  virtual void SetOnStage(
      std::function<void(const std::string& stage, int64_t elapsedMs, const std::string& detail)>
          onStage) = 0;
  virtual void SetRequestPowerOn(
      std::function<void(std::function<void(PowerOnRequest)> done)> requestPowerOn) = 0;
  virtual void Run(const std::string& machineUuid, std::function<void(ConnectReport)> done) = 0;
  // The flow ends at its next check with a cancelled outcome.
  virtual void Cancel() = 0;
};

// The published statistics of the session controller.
struct StreamStats {
  double serverEncodeFPS = 0, decodeFPS = 0, renderFPS = 0, networkLatencyMs = 0;
  int pathRttMs = 0, pathMinRttMs = 0;
  Json history = Json{{"rtt", Json::array()}, {"mbps", Json::array()}};
  double receivedBps = 0;
  int serverCodec = 0; // 1: H.265
  std::string colourFormatLabel = "4:2:0";
  std::string linkMediumLabel = "unknown", transport, transportEndpointLabel;
  int serverWidth = 0, serverHeight = 0, serverMonitorCount = 0;
  Json hudSamplesByMonitor = Json::array();
};

// Why a control could not act: the reply's "code" and a readable "error" (may be empty).
struct ControlRefusal {
  std::string code, message;
};
// None when the control acted.
using ControlOutcome = std::optional<ControlRefusal>;

// The session controller's setters; each stores and, during a session, tells the machine, or
// says why it could not.
class StreamControls {
public:
  virtual ~StreamControls() = default;
  virtual void Disconnect() = 0;
  virtual StreamStats Stats() = 0;
  virtual ControlOutcome SetTestPage(bool on) = 0;
  virtual ControlOutcome ApplyQualityPreset(const std::string& name) = 0;
  virtual ControlOutcome SetStreamingMode(const std::string& mode) = 0; // adaptive, quality, ...
  virtual ControlOutcome SetStreamQuality(int quality) = 0;
  virtual ControlOutcome SetDisplayRefresh(int fps, bool followDisplay) = 0;
  virtual ControlOutcome SetHostTunable(int id, bool on) = 0;
  virtual ControlOutcome SetHostTunableValue(int id, int value) = 0;
  virtual ControlOutcome ToggleMic() = 0;
  virtual ControlOutcome ToggleWebcam() = 0;
  // The Boolean client options by the page's key (retina, hdr10, ...); mic is not one.
  virtual ControlOutcome SetClientOption(const std::string& key, bool value) = 0;
  virtual ControlOutcome SetMenuHintPosition(const std::string& position) = 0;
  virtual ControlOutcome SetSelectedCamera(std::optional<std::string> id) = 0;
  virtual ControlOutcome SetWebcamResolution(const std::string& value) = 0;
  virtual ControlOutcome SetWebcamBitrate(const std::string& value) = 0;
};

// Bug reports, the user's reports and the reply poller.
class SupportServices {
public:
  virtual ~SupportServices() = default;
  virtual void SubmitBug(const Json& report, std::function<void(Json)> done) = 0;
  virtual void MyReports(std::function<void(Json)> done) = 0;
  // `reference` is one path segment: the shell has refused empty, "." and "..".
  virtual void MarkSeen(const std::string& reference, std::function<void(Json)> done) = 0;
  virtual void ReplyBug(const std::string& reference, const std::string& body,
                        std::function<void(Json)> done) = 0;
  virtual void StartReplyPolling() = 0; // starts once
  virtual void StopReplyPolling() = 0;
  virtual void PollReplies(const std::string& reason) = 0;
};

class DiagnosticsRunner {
public:
  virtual ~DiagnosticsRunner() = default;
  virtual void Run(std::function<void(Json)> done) = 0;
};

class UpdateChecker {
public:
  virtual ~UpdateChecker() = default;
  virtual void CheckNow(bool userInitiated) = 0;
  // What the update controller tells the person (the texts of its alerts), on the main thread;
  // the page's About tab shows the answer to its check in place of its wait.
  virtual void SetOnMessage(std::function<void(const std::string&)> onMessage) = 0;
};

class TerminalSettings {
public:
  virtual ~TerminalSettings() = default;
  // None for an operation the terminal settings do not know.
  virtual void Handle(const std::string& op, const Json& args,
                      std::function<void(std::optional<Json>)> done) = 0;
};

// The program entry's answer to a quit request: false when the kiosk guard refuses it.
class QuitGuard {
public:
  virtual ~QuitGuard() = default;
  virtual bool RequestQuit() = 0;
};

// Opens a link in the user's default application; false when the kiosk lockdown refuses it.
class LinkOpener {
public:
  virtual ~LinkOpener() = default;
  virtual bool Open(const std::string& link) = 0;
};

class TextPasteboard {
public:
  virtual ~TextPasteboard() = default;
  virtual void SetText(const std::string& text) = 0; // replaces whatever the pasteboard held
};

} // namespace Quorvane::Shell
