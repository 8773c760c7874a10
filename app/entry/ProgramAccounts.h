#pragma once
// The program's account side, made once for the run: the stored session and machine-list cache
// over one credential store and the shell's account parts (accounts, machine list, connect
// flows, branding, client view, portal and power requests). Support for the signed-in user is
// the support code's (Support::ShellSupportParts), which reads the session through the shell's
// account group filled here.
//
// Threads: main thread, but AccessToken, which any thread may call (the session store locks);
// the update controller reads it on its worker. The credential store (the Secret Service, which
// blocks on D-Bus and keyring prompts) is called only on the account side's queues: the stored
// session is read once at construction on `io_`, and WhenSessionKnown tells the main thread.

#include "app/account/Session.h"
#include "app/account/ShellAccountParts.h"
#include "app/kiosk/KioskHelperClient.h"
#include "app/ui/overlay/MenuHint.h"
#include "base/WipingAllocator.h"
#include "platform/core/Required.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Entry {

class ProgramAccounts {
public:
  struct Environment {
    // A store, clock or client filled in by the part would be the real one behind a test's back
    // (the Secret Service, the network): every collaborator is required (designated initialisers
    // in this order). Optional: origins, signInEndpoints, appSupportRoot, kioskBrandingFolder
    // (each with its default).
    Platform::MainExecutor& main;
    Platform::Clock& clock;
    Platform::Settings& settings;
    Platform::HttpClient& http;
    // Where the session and the machine list are kept (the Secret Service's store in the
    // program).
    Platform::CredentialStore& credentials;
    Account::SignInPresenter& presenter; // the sign-in window
    // The app's one network health, for the API's reports, the connect flows and the shell's
    // banner.
    Health::NetworkHealth& health;
    // The tenant's menu tab, which the signed-in state and each validation of the sign-in set
    // from the tenant's "menuTab" value.
    Overlay::TenantMenuTab& tenantTab;
    // The stream session as the connect flows see it.
    Account::ConnectSession& session;
    Account::ApiClient::Origins origins = Account::ApiClient::Origins::Compiled();
    std::optional<Account::SignInEndpoints> signInEndpoints{}; // the compiled provider's when none
    std::optional<std::filesystem::path> appSupportRoot{}; // the branding photos; none: no cache
    // The helper's branding cache, which the kiosk session shows.
    std::filesystem::path kioskBrandingFolder = Kiosk::kHelperBrandingFolder;
    // The kiosk side: the helper channel (must exist before the shell), its installed marker,
    // whose session this is and the lockdown switch.
    Platform::Required<Kiosk::HelperChannel*> helper;
    Platform::RequiredFn<bool()> helperInstalled;
    Platform::RequiredFn<bool()> isKioskUser;
    Platform::RequiredFn<bool()> isKioskShell;
    Platform::RequiredFn<void(bool)> setLockdown;
    // The terminal report of "view.terminalInfo" (the kiosk side's).
    Platform::Required<Account::ShellClientView::TerminalReporter> terminalReport;
    Platform::RequiredFn<void(std::string_view)> log;
  };

  explicit ProgramAccounts(Environment env);
  ~ProgramAccounts();
  ProgramAccounts(const ProgramAccounts&) = delete;
  ProgramAccounts& operator=(const ProgramAccounts&) = delete;

  // Fills the shell's account groups, its network health and the stored-session switch, for the
  // shell's environment.
  void Fill(Shell::ShellAccountGroups& env);

  Account::SessionStore& Sessions() { return *sessions_; }
  // Runs `then` on the main thread once the stored session has been read (at once when it has):
  // the shell asks for it on the main thread, which must not wait for the Secret Service.
  void WhenSessionKnown(std::function<void()> then);
  Account::ShellAccountParts& Parts() { return *parts_; }
  // The signed-in user's access token; empty when nobody is signed in.
  WipedString AccessToken();
  // Whether someone is signed in now: asked often, it makes no copy of the token.
  bool SignedIn();

private:
  Environment env_;
  std::unique_ptr<Account::SessionStore> sessions_;
  std::unique_ptr<Account::MachineListCache> cache_;
  std::unique_ptr<Account::ShellAccountParts> parts_;
  bool sessionKnown_ = false;
  std::vector<std::function<void()>> whenKnown_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // The session store's reads and writes; joined first, so its writes land before the store and
  // the credential store go.
  std::unique_ptr<Platform::ThreadSerialQueue> io_;
};

} // namespace Quorvane::Entry
