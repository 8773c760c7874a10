#pragma once
// The application's central object: it decides whether the product UI or the stream surface is on
// screen, watches the session object, pushes events to the pages and answers the bridge methods
// through its method registry (the full method table is registered by the method handlers).
//
// Threads: main thread only. Every callback into the shell is bound to a subscription, timer or
// work handle the shell owns, so none runs once it is gone.

#include "app/health/NetworkHealth.h"
#include "app/shell/Bridge.h"
#include "app/shell/MethodServices.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/core/Required.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Shell {

// The shell's neighbours that the account side makes (its Fill sets them), handed on to the
// shell's environment as the program builds it.
struct ShellAccountGroups {
  AccountServices* accounts = nullptr;
  BrandingServices* branding = nullptr;
  MachineDirectory* machines = nullptr;
  ApiRequester* api = nullptr;
  ClientViewSource* clientView = nullptr;
  std::function<std::shared_ptr<ConnectFlow>()> makeConnectFlow;
  Health::NetworkHealth* networkHealth = nullptr;
  // Signs the page out (clears the stored session).
  std::function<void()> clearStoredSession;
};

// The shell's neighbours that the support side makes (its Fill sets them).
struct ShellSupportGroups {
  SupportServices* support = nullptr;
  DiagnosticsRunner* diagnostics = nullptr;
};

class AppShell final : public BridgeHandler, public std::enable_shared_from_this<AppShell> {
public:
  struct Environment {
    // Every neighbour and hook is required: a shell made without one would answer its pages'
    // calls as if that service had failed, with nothing to say the wiring forgot it. `probes`
    // and `clientUIBundled` are facts, any value of which is one the shell can run with.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<StreamSession*> stream;
    Platform::Required<KioskServices*> kiosk;
    Platform::Required<StreamSurface*> surface;
    Platform::Required<KioskPresentation*> presentation;
    Platform::Required<Health::NetworkHealth*> networkHealth;
    Platform::Required<ClientViewSource*> clientView;
    Platform::Required<PanelPort*> panel;
    Platform::Required<FileRevealer*> revealer;
    Platform::Required<Platform::ScreenProvider*> screens;
    HardwareDecodeProbes probes{};
    Platform::RequiredFn<std::vector<Camera>()> cameras;
    Platform::RequiredFn<void(std::string_view, std::optional<CSLevel>)> log;
    Platform::RequiredFn<void()> clearRemoteSession;
    Platform::RequiredFn<std::string()> logFilePath;
    // Signs the page out (clears the stored session); used by the expired sign-in reply.
    Platform::RequiredFn<void()> clearStoredSession;
    bool clientUIBundled = false;

    // The method groups' neighbours.
    Platform::Required<AccountServices*> accounts;
    Platform::Required<BrandingServices*> branding;
    Platform::Required<MachineDirectory*> machines;
    Platform::Required<ApiRequester*> api;
    Platform::RequiredFn<std::shared_ptr<ConnectFlow>()> makeConnectFlow;
    Platform::Required<StreamControls*> controls;
    Platform::Required<SupportServices*> support;
    Platform::Required<DiagnosticsRunner*> diagnostics;
    Platform::Required<UpdateChecker*> updates;
    Platform::Required<TerminalSettings*> terminal;
    Platform::Required<QuitGuard*> quit;
    Platform::Required<LinkOpener*> links;
    Platform::Required<TextPasteboard*> pasteboard;
    Platform::Required<Platform::Settings*> settings;
    // Tags shipped log lines with the machine and its site.
    Platform::RequiredFn<void(const std::string& machine, const std::string& site)>
        setRemoteSession;
    // Empties the open log file in place; the failure's description, none on success.
    Platform::RequiredFn<std::optional<std::string>()> truncateLog;
    Platform::RequiredFn<void()> resetMicPermission;
    // Source of the support code: the machine id, else user and host names.
    Platform::RequiredFn<std::string()> supportCodeSource;
    Platform::RequiredFn<std::string()> newTraceId; // 32 lower-case hex digits
  };

  static std::shared_ptr<AppShell> Create(Environment env);
  explicit AppShell(Environment env); // use Create: the bridge holds the shell weakly
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // The product window, attached before Start (it holds a dispatcher bound to this shell).
  void AttachProductUI(ProductUIHost* productUI) {
    Platform::CheckMainThread(*env_.main);
    productUI_ = productUI;
  }
  void Start();

  // Events to the product page and the settings panel.
  void Emit(const std::string& event, const Json& payload);
  void ShowStreamSurface();
  void RestoreProductUI();
  void RestoreFromDock();
  void OnNetworkHealth(Health::NetworkHealthState state);
  // A support-reply notification was opened: the reports show in the panel during a stream, in
  // the product page otherwise.
  void OpenSupportReport(const std::string& reference);

  // BridgeHandler: routes through the registry.
  void Handle(const std::string& method, const Json& args, BridgeCompletion done) override;
  MethodRegistry& Registry() { return registry_; }

  // Reports and shared replies.
  Json StreamStateSnapshot();
  Json HardwareNotices() const;
  std::string PathHealthLabel();
  Json ExpiredSignInReply();
  std::optional<Json> RequestFailureReply(int status, const std::string& body, bool reached);
  void ReportConnectStage(const std::string& stage, int64_t elapsedMs, const std::string& detail,
                          const std::string& machineUuid);

  // State the session methods set.
  bool WasConnected() const { return wasConnected_; }
  void SetUserInitiatedDisconnect(bool value) {
    Platform::CheckMainThread(*env_.main);
    userInitiatedDisconnect_ = value;
  }
  void SetActiveMachine(std::string uuid) {
    Platform::CheckMainThread(*env_.main);
    activeMachineUuid_ = std::move(uuid);
  }
  const std::string& ActiveMachine() const { return activeMachineUuid_; }

  // Records for the page.
  Json MachineRecord(const Machine& machine);
  static std::string MachineListSignature(const Json& records);
  static Json UserRecord(const Json& user);
  Json TenantRecord(const Json& tenant);
  Json AuthState();
  Json ClientViewState();
  static Json AppInfo();
  std::string SupportCode();
  static Json LogEntry(const std::string& line, const std::string& today);
  // Request path of one of the user's reports, none for a reference that is not one segment.
  static std::optional<std::string> MyReportPath(const std::string& reference,
                                                 const std::string& suffix);
  bool MachineRefreshRunning() const { return refreshTaskSet_; }
  const std::vector<Machine>& LastMachines() const { return lastMachines_; }

private:
  void Log(std::string_view line, std::optional<CSLevel> level = std::nullopt);
  void Subscribe();
  void OnConnectionState(const ConnectionState& state);
  void ReportSessionEnd();
  // The person who started the sessions is gone (signed out, another signed in, the kiosk session
  // over): every live session ends and its windows close; the page hears `code` as its end.
  void EndSessionsOfPersonGone(const std::string& code, const std::string& why);
  void ResetPresentation();
  void RegisterOwnMethods();
  void PowerEvent(bool restart, MethodRegistry::OptionalReply reply);
  void SendPowerEvent(bool restart, MethodRegistry::OptionalReply reply);
  void RegisterAuthMethods();
  void RegisterMachineMethods();
  void RegisterSessionMethods();
  void RegisterStreamMethods();
  void RegisterPrefsAndViewMethods();
  void RegisterAppMethods();
  void SignOut(MethodRegistry::Reply reply);
  // The service refused the stored sign-in: it is cleared and the page told why.
  void SignedOutByService(const std::string& code);
  void SyncTenantBranding();
  void ListMachines(MethodRegistry::Reply reply);
  // A list answer as the page gets it, with the keyring's word when the session was not kept.
  Json ListAnswer(const MachineListResult& result, Json records);
  void OnSessionNotKept();
  void PowerAction(const std::string& machineUuid, const std::string& action,
                   MethodRegistry::Reply reply);
  void UpdateEmptyListSince();
  void StartMachineRefresh();
  void ScheduleRefresh();
  void RefreshMachines();
  std::string TraceId();
  void Connect(const std::string& machineUuid, MethodRegistry::Reply reply);
  void Disconnect();
  bool Streaming() const;
  void StreamStateReply(MethodRegistry::Reply reply);
  // A setter that needs a live session; `apply` answers false for a value it does not know.
  void SessionOnly(const std::string& name, std::function<ControlOutcome(const Json& args)> apply);
  // The stream-state reply after a change, or the refusal's reply when the control could not act.
  void ControlReply(const ControlOutcome& outcome, MethodRegistry::Reply reply);
  Json StreamStats();
  ControlOutcome ApplyFrameRate(const Json& args);
  void ReadLog(const Json& args, MethodRegistry::Reply reply);
  void SupportWithPath(const Json& args, bool reply, MethodRegistry::Reply done);

  Environment env_;
  ProductUIHost* productUI_ = nullptr;
  MethodRegistry registry_;
  Platform::SubscriptionBag cancellables_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0); // weak guard for async replies
  bool started_ = false;
  bool wasConnected_ = false;
  bool userInitiatedDisconnect_ = false;
  std::optional<std::string> personGoneCode_; // the end code while such an end is under way
  bool kioskView_ = false;                    // the client view as last seen
  std::string activeMachineUuid_;

  // Machine list and its refresh loop (main thread).
  std::vector<Machine> lastMachines_;
  std::string lastMachinesSignature_;
  Json lastListAnswer_; // the list the page last got (none: not yet)
  std::optional<std::chrono::steady_clock::time_point> emptyListSince_;
  Platform::TimerHandle machineRefresh_;     // the pause before the next pass
  bool refreshTaskSet_ = false;              // the loop exists (pausing or in a pass)
  uint64_t refreshGeneration_ = 0;           // a sign-out ends the loop of an earlier generation
  std::shared_ptr<ConnectFlow> connectFlow_; // set for the whole connect attempt
};

// Page-facing names of the host tunables and their ids.
extern const std::pair<const char*, int> kBoolTunables[5];
extern const std::pair<const char*, int> kValueTunables[1];
// One path segment: every byte outside the unreserved set percent-encoded; none for empty, "."
// and "..".
std::optional<std::string> EncodePathSegment(const std::string& text);

// Connect-stage words and labels by stage word; none for an unknown stage.
std::optional<std::string> ConnectStageLabel(const std::string& stage);

} // namespace Quorvane::Shell
