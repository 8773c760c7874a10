#pragma once
// Everything the program's shell needs of the account side, made once and kept for the app's
// life: the account services and sign-in window, the machine directory, the power requests and
// the connect flows over the stream session object. The program makes one and lets it fill the
// account groups it hands on to the shell's environment:
//
//   parts_->accounts = Account::MakeShellAccountParts({&p.main, p.connectSession.get()});
//   parts_->accounts->Fill(groups); // then Shell::AppShell::Create({..., .accounts = ...})
//   webUiOptions.photos = parts_->accounts->Photos();
//
// Threads: main thread; requests run on the parts' own worker queue.

#include "app/account/AccountConnectServices.h"
#include "app/account/ConnectFlow.h"
#include "app/account/ShellAccountServices.h"
#include "app/account/ShellConnectFlow.h"
#include "app/shell/AppShell.h"
#include "app/shell/HttpApiRequester.h"

#include <memory>

namespace Quorvane::Account {

struct ShellAccountOptions {
  Platform::MainExecutor* main = nullptr;           // required
  ConnectSession* session = nullptr;                // required: the stream session
  Platform::Clock* clock = nullptr;                 // required
  Platform::HttpClient* http = nullptr;             // required
  Platform::CredentialStore* credentials = nullptr; // required
  SessionStore* sessions = nullptr;                 // required
  MachineListCache* cache = nullptr;                // required
  ApiClient::Origins origins = ApiClient::Origins::Compiled();
  SignInPresenter* presenter = nullptr;           // required: the sign-in window
  std::optional<SignInEndpoints> signInEndpoints; // the compiled provider's when none
  Health::NetworkHealth* health = nullptr;        // required: the API's reports, the connect flows
  std::function<MachineLiveness(const Machine&)> liveness; // required
  // The tenant branding: where its photos are kept (none: no photo cache), the kiosk helper's
  // branding folder, whether this is a kiosk session, and the program's menu tab.
  Platform::Settings* settings = nullptr; // required
  std::optional<std::filesystem::path> appSupportRoot;
  std::filesystem::path kioskBrandingFolder;
  std::function<bool()> isKioskSession;
  std::function<void(const std::optional<nlohmann::json>&)> applyMenuTab; // required
  // The tenant's client view and the kiosk helper, each required (the client view checks them):
  // a computer without the helper has the channel all the same, and its marker says so.
  Kiosk::HelperChannel* helper = nullptr;
  std::function<bool()> helperInstalled;
  std::function<bool()> isKioskUser;
  std::function<bool()> isKioskShell;
  std::function<void(bool)> setLockdown;
  ShellClientView::TerminalReporter terminalReport;
  LogSink log; // required
};

class ShellAccountParts {
public:
  explicit ShellAccountParts(ShellAccountOptions options);
  ~ShellAccountParts();
  ShellAccountParts(const ShellAccountParts&) = delete;
  ShellAccountParts& operator=(const ShellAccountParts&) = delete;

  // Sets the shell's accounts, branding, client view, machines, api and makeConnectFlow.
  void Fill(Shell::ShellAccountGroups& env);
  // The cached branding photos, for the web UI window's scheme.
  Shell::BrandingPhotoSource* Photos() { return branding_.get(); }

  ShellAccountServices& Accounts() { return *accounts_; }
  ShellMachineDirectory& Machines() { return *machines_; }
  ShellClientView& ShellView() { return *clientView_; }

private:
  ShellAccountOptions options_;
  std::unique_ptr<Platform::ThreadSerialQueue> worker_;
  std::unique_ptr<Platform::ThreadSerialQueue> tokenWorker_; // the connect's session token
  std::unique_ptr<AuthSystemClient> auth_;
  std::unique_ptr<MicrosoftSignIn> signIn_;
  std::unique_ptr<AccountConnectServices> connectServices_;
  std::unique_ptr<ShellAccountServices> accounts_;
  std::unique_ptr<ShellMachineDirectory> machines_;
  std::unique_ptr<ShellBranding> branding_;
  std::unique_ptr<ShellClientView> clientView_;
  std::unique_ptr<Shell::HttpApiRequester> api_;
};

std::unique_ptr<ShellAccountParts> MakeShellAccountParts(ShellAccountOptions options);

} // namespace Quorvane::Account
