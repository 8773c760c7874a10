#pragma once
// Which client view the web UI shows: the tenant's choice (compact or standard), or kiosk while
// this computer runs a kiosk session. Outside a kiosk session it polls the auth service's
// validation route for the tenant's settings while someone is signed in (60 s, doubled after each
// failure up to 600 s); it reads the kiosk helper's status, turns the kiosk lockdown and the
// sign-in allow-list on and off with the kiosk session, and is the app's way to the helper for
// pairing, maintenance and a restart into kiosk mode.
//
// Threads: main thread only; the validation request runs on the worker queue and the helper's
// replies arrive through its channel on the main thread. Timers and completions hold the store
// weakly.

#include "app/account/AccountLog.h"
#include "app/account/ApiClient.h"
#include "app/account/BrandingStore.h"
#include "app/account/Session.h"
#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/settings/Settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Account {

enum class ClientView { compact, standard, kiosk };
const char* ClientViewRaw(ClientView view);
std::optional<ClientView> ParseClientView(std::string_view raw);

struct KioskPairingCheck {
  bool paired = false;
  bool provisioned = false;
  std::optional<std::string> error;
  std::optional<int64_t> restartInSeconds;
};

struct KioskPairingStart {
  std::optional<std::string> code;
  int64_t expiresInSeconds = 0;
  std::optional<std::string> error;
};

class ClientViewStore : public std::enable_shared_from_this<ClientViewStore> {
public:
  static constexpr const char* kTenantViewKey = "quorvane.clientView.tenant";
  static constexpr const char* kForceKioskKey = "quorvane.forceKiosk";
  static constexpr const char* kExitPasswordKey = "quorvane.kiosk.exitPassword";
  static constexpr const char* kKeychainService = "com.quorvane.stream.kiosk";
  static constexpr const char* kKeychainAccount = "device-token";
  static constexpr const char* kValidatePath = "/api/auth/validate";
  static constexpr double kMaxBackoff = 600;

  struct Environment {
    // Every neighbour and hook is required by type (designated initialisers in this order): a
    // store made without one would take a kiosk terminal for an ordinary computer, or leave a
    // tenant's view, menu tab and branding unapplied, with nothing said.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::SerialQueue*> worker;
    Platform::Required<Platform::Settings*> settings;
    // Where an older version kept a token.
    Platform::Required<Platform::CredentialStore*> credentials;
    ApiClient::Environment api;
    Platform::RequiredFn<std::optional<QuorvaneSession>()> currentSession;
    // Whether a stream is running (connecting, connected or reconnecting). With the stored
    // session it makes the report that keeps the helper's OS updates off a terminal in use.
    Platform::RequiredFn<bool()> streamLive;
    Platform::Required<Kiosk::HelperChannel*> helper;
    Platform::RequiredFn<bool()> helperInstalled; // the installed marker
    Platform::RequiredFn<bool()> isKioskUser;
    Platform::RequiredFn<bool()> isKioskShell;    // started with the kiosk shell option
    Platform::RequiredFn<void(bool)> setLockdown; // the shell's kiosk presentation
    // The sign-in window's allow-list: set to none outside a kiosk session.
    Platform::RequiredFn<void(std::optional<std::vector<std::string>>)> setSignInExtraHosts;
    Platform::RequiredFn<void(const std::optional<nlohmann::json>&)> applyMenuTab;
    Platform::Required<BrandingStore*> branding;
    Platform::Required<LogSink> log;
  };

  static std::shared_ptr<ClientViewStore> Create(Environment env);

  std::function<void(ClientView)> onChange;

  void Start();
  // The app became active (one of its windows took the focus while none had it): refresh the
  // helper's status, then validate outside kiosk mode, so a tenant's change shows when the person
  // comes back to the program rather than up to a poll interval later. Nothing before Start.
  void Activated();
  ClientView CurrentView() const;
  bool IsKioskSession() const;
  bool IsKioskMode() const;
  nlohmann::json KioskStatus() const;
  // The helper's terminal name from its last status; empty without one.
  std::string TerminalName() const { return helperStatus_ ? helperStatus_->terminalName : ""; }
  double PollInterval() const { return IsKioskMode() ? 30 : 60; }
  double BackoffSeconds() const { return backoff_; }

  void RefreshHelperStatus(std::function<void()> done = nullptr);
  void Validate(std::function<void()> done = nullptr);
  void BeginPairing(std::function<void(KioskPairingStart)> done);
  void CheckPairing(const std::string& code, std::function<void(KioskPairingCheck)> done);
  void EnterMaintenance(const std::string& password,
                        std::function<void(bool, std::optional<std::string>)> done);
  void RestartNow(std::function<void(bool)> done);

private:
  explicit ClientViewStore(Environment env);
  bool Installed() const { return env_.helperInstalled(); }
  ClientView StoredTenantView() const;
  void ApplyKioskState();
  void PollOnce();
  void ApplyValidation(const ApiClient::Result& answer, const std::string& token);
  std::weak_ptr<ClientViewStore> Weak() { return weak_from_this(); }

  Environment env_;
  std::shared_ptr<ApiClient> api_;
  std::optional<Kiosk::KioskHelperStatus> helperStatus_;
  double backoff_ = 60;
  bool started_ = false;
  // An activation's helper and tenant questions are out.
  bool activationAsking_ = false;
  Platform::TimerHandle pollTimer_;
};

} // namespace Quorvane::Account
