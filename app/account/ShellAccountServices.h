#pragma once
// The shell's account and machine-list services over the real ones: the session store, the auth
// service client (its requests on a worker queue), the identity-provider sign-in, the machine
// list with its cache, and the machine-state rule fed by the rendezvous liveness.
//
// Threads: called on the main thread; requests run on `worker` and every completion is posted
// back to `main`. The auth client must outlive the worker's requests (the parts end the worker
// first); a completion that reaches the main thread after the services went is dropped unrun.

#include "app/account/AuthSystemClient.h"
#include "app/account/BrandingStore.h"
#include "app/account/ClientViewStore.h"
#include "app/account/ConnectFlow.h"
#include "app/account/MachineList.h"
#include "app/account/MicrosoftSignIn.h"
#include "app/shell/ClientUIScheme.h"
#include "app/shell/MethodServices.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/CredentialStore.h"

#include <map>
#include <memory>

namespace Quorvane::Account {

using Shell::Json;

Shell::UserSession ToShellSession(const QuorvaneSession& session);

class ShellAccountServices final : public Shell::AccountServices {
public:
  struct Environment {
    // Optional: signIn.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::SerialQueue*> worker;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<SessionStore*> sessions;
    Platform::Required<AuthSystemClient*> auth;
    MicrosoftSignIn* optionalSignIn = nullptr;   // none: that sign-in is unavailable
    Platform::Required<MachineListCache*> cache; // the machine lists a sign-out forgets
  };
  explicit ShellAccountServices(Environment env);

  std::optional<Shell::UserSession> Current() override;
  std::optional<Shell::UserSession> Load() override;
  void Save(const Shell::UserSession& session) override;
  void Clear() override;
  void SignInWithIdentityProvider(
      std::function<void(std::variant<Shell::UserSession, Shell::AuthFailure>)> done) override;
  void ClearWebsiteData(std::function<void()> done) override;
  void RequestMagicLink(
      const std::string& email,
      std::function<void(std::variant<std::string, Shell::AuthFailure>)> done) override;
  void PollMagicLink(const std::string& requestToken,
                     std::function<void(Shell::MagicLinkStatus)> done) override;
  void ForgetCachedMachines(const std::string& userKey) override;
  bool SessionKeptForThisRunOnly() override;
  void WatchSessionKeeping(std::function<void()> notKept) override;
  void WatchSignInEnds(std::function<void()> ended) override;

private:
  Environment env_;
  // The full stored sessions the shell's short form came from, so a Save of that form keeps
  // what the shell does not carry (provider, times). Keyed by user, never by the token: a map's
  // keys are plain strings, freed unwiped.
  std::map<std::string, QuorvaneSession> known_; // by user key
  // Checked on the main thread by every posted completion: the services may go (at quit) while
  // one waits in the main queue.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::optional<Shell::UserSession> Remember(std::optional<QuorvaneSession> session);
};

class ShellMachineDirectory final : public Shell::MachineDirectory {
public:
  ShellMachineDirectory(ConnectServices& services, Platform::Clock& clock);
  void Fetch(std::string_view accessToken, const std::string& traceId, const std::string& cacheKey,
             std::function<void(Shell::MachineListResult)> done) override;
  Shell::MachineStateView View(const Shell::Machine& machine) override;

private:
  ConnectServices& services_;
  Platform::Clock& clock_;
  std::map<std::string, Machine> last_; // the full records of the last list, by machine id
  std::shared_ptr<int> alive_ = std::make_shared<int>(0); // checked by the list's answer
};

// The tenant branding in the page's form over the branding store, which also serves the cached
// photos to the app's scheme. A value that does not read as a branding is none.
class ShellBranding final : public Shell::BrandingServices, public Shell::BrandingPhotoSource {
public:
  // `applyMenuTab`: the program's menus take the tenant's menu tab; none: no menu tab.
  ShellBranding(std::shared_ptr<BrandingStore> store,
                std::function<void(const std::optional<nlohmann::json>&)> applyMenuTab = nullptr);

  std::optional<Json> Remembered() override;
  std::optional<Json> Read(const Json& value) override;
  void Remember(const std::string& tenantId, const Json& branding) override;
  void PrefetchPhotos(const Json& branding, std::string_view accessToken,
                      const std::string& tenantId) override;
  std::string LastTenantId() override { return store_->LastTenantId().value_or(""); }
  void ForgetRemembered() override { store_->ForgetRemembered(); }
  void ApplyMenuTab(const std::optional<Json>& menuTab) override;
  std::optional<std::string> CachedPhoto(const std::string& sha256) override {
    return store_->CachedPhoto(sha256);
  }

private:
  std::shared_ptr<BrandingStore> store_;
  std::function<void(const std::optional<nlohmann::json>&)> applyMenuTab_;
};

// The tenant's client view and the kiosk helper behind it, over the client-view store.
class ShellClientView final : public Shell::ClientViewSource {
public:
  // The terminal's report (computed off the main thread, answered on it); none: unavailable.
  using TerminalReporter =
      std::function<void(const std::string& terminalName, std::function<void(Json)> done)>;
  ShellClientView(std::shared_ptr<ClientViewStore> store, TerminalReporter report = nullptr);

  void SetOnChange(std::function<void()> onChange) override;
  void Start() override { store_->Start(); }
  // The program became the active application.
  void Activated() { store_->Activated(); }
  bool CurrentIsKiosk() override { return store_->CurrentView() == ClientView::kiosk; }
  std::string CurrentView() override { return ClientViewRaw(store_->CurrentView()); }
  bool IsKioskMode() override { return store_->IsKioskMode(); }
  Json KioskStatus() override { return store_->KioskStatus(); }
  void RefreshHelperStatus(std::function<void()> done) override;
  std::string TerminalName() override { return store_->TerminalName(); }
  void BeginPairing(std::function<void(std::optional<std::string> code, int expiresInSeconds,
                                       std::optional<std::string> error)>
                        done) override;
  void CheckPairing(const std::string& code,
                    std::function<void(Shell::KioskPairingCheck)> done) override;
  void EnterMaintenance(const std::string& password,
                        std::function<void(bool, std::optional<std::string>)> done) override;
  void TerminalReport(const std::string& terminalName, std::function<void(Json)> done) override;

private:
  std::shared_ptr<ClientViewStore> store_;
  TerminalReporter report_;
};

} // namespace Quorvane::Account
