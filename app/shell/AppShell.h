#pragma once
// The application's central object: it decides whether the product UI or the stream surface is on
// screen, watches the session object, pushes events to the pages and answers the bridge methods
// through its method registry (the full method table is registered by the method handlers).
//
// Threads: main thread only. Every callback into the shell is bound to a subscription, timer or
// work handle the shell owns, so none runs once it is gone.

#include "app/shell/Bridge.h"
#include "app/shell/ShellServices.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Observable.h"
#include "platform/screen/ScreenProvider.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Shell {

class AppShell final : public BridgeHandler, public std::enable_shared_from_this<AppShell> {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;
    Platform::Clock* clock = nullptr;
    StreamSession* stream = nullptr;
    KioskServices* kiosk = nullptr;
    StreamSurface* surface = nullptr;
    KioskPresentation* presentation = nullptr;
    NetworkHealthSource* networkHealth = nullptr;
    ClientViewSource* clientView = nullptr;
    PanelPort* panel = nullptr;
    FileRevealer* revealer = nullptr;
    Platform::ScreenProvider* screens = nullptr;
    HardwareDecodeProbes probes;
    std::function<std::vector<Camera>()> cameras;
    std::function<void(std::string_view, std::optional<CSLevel>)> log;
    std::function<void()> clearRemoteSession;
    std::function<std::string()> logFilePath;
    // Signs the page out (clears the stored session); used by the expired sign-in reply.
    std::function<void()> clearStoredSession;
    bool clientUIBundled = false;
  };

  static std::shared_ptr<AppShell> Create(Environment env);
  explicit AppShell(Environment env); // use Create: the bridge holds the shell weakly
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // The product window, attached before Start (it holds a dispatcher bound to this shell).
  void AttachProductUI(ProductUIHost* productUI) { productUI_ = productUI; }
  void Start();

  // Events to the product page and the settings panel.
  void Emit(const std::string& event, const Json& payload);
  void ShowStreamSurface();
  void RestoreProductUI();
  void RestoreFromDock();
  void OnNetworkHealth(NetworkHealthState state);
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
  bool wasConnected() const { return wasConnected_; }
  void SetUserInitiatedDisconnect(bool value) { userInitiatedDisconnect_ = value; }
  void SetActiveMachine(std::string uuid) { activeMachineUuid_ = std::move(uuid); }

private:
  void Log(std::string_view line, std::optional<CSLevel> level = std::nullopt);
  void Subscribe();
  void OnConnectionState(const ConnectionState& state);
  void ResetPresentation();
  void RegisterOwnMethods();
  void PowerEvent(bool restart, MethodRegistry::OptionalReply reply);
  void SendPowerEvent(bool restart, MethodRegistry::OptionalReply reply);

  Environment env_;
  ProductUIHost* productUI_ = nullptr;
  MethodRegistry registry_;
  Platform::SubscriptionBag cancellables_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0); // weak guard for async replies
  bool started_ = false;
  bool wasConnected_ = false;
  bool userInitiatedDisconnect_ = false;
  std::string activeMachineUuid_;
};

// The page's banner for a network-health state.
Json NetworkHealthBanner(NetworkHealthState state);
// Connect-stage words and labels by stage word; none for an unknown stage.
std::optional<std::string> ConnectStageLabel(const std::string& stage);

} // namespace Quorvane::Shell
