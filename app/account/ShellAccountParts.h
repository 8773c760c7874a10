#pragma once
// Everything the program's shell needs of the account side, made once and kept for the app's
// life: the account services and sign-in window, the machine directory, the power requests and
// the connect flows over the stream session object. The program makes one and lets it fill the
// account groups it hands on to the shell's environment:
//
//   parts_->accounts = Account::MakeShellAccountParts({.main = &p.main, ...});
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
#include "platform/core/Required.h"

#include <memory>

namespace Quorvane::Account {

struct ShellAccountOptions {
  // Every collaborator is required by type (designated initialisers in this order). Optional:
  // origins, signInEndpoints, appSupportRoot, kioskBrandingFolder (each with its default).
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<ConnectSession*> session; // the stream session
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<Platform::HttpClient*> http;
  Platform::Required<Platform::CredentialStore*> credentials;
  Platform::Required<SessionStore*> sessions;
  Platform::Required<MachineListCache*> cache;
  ApiClient::Origins origins = ApiClient::Origins::Compiled();
  Platform::Required<SignInPresenter*> presenter;    // the sign-in window
  std::optional<SignInEndpoints> signInEndpoints{};  // the compiled provider's when none
  Platform::Required<Health::NetworkHealth*> health; // the API's reports, the connect flows
  Platform::RequiredFn<MachineLiveness(const Machine&)> liveness;
  // The tenant branding: where its photos are kept (none: no photo cache), the kiosk helper's
  // branding folder, whether this is a kiosk session, and the program's menu tab.
  Platform::Required<Platform::Settings*> settings;
  std::optional<std::filesystem::path> appSupportRoot{};
  std::filesystem::path kioskBrandingFolder{};
  Platform::RequiredFn<bool()> isKioskSession;
  Platform::RequiredFn<void(const std::optional<nlohmann::json>&)> applyMenuTab;
  // The tenant's client view and the kiosk helper: a computer without the helper has the channel
  // all the same, and its marker says so.
  Platform::Required<Kiosk::HelperChannel*> helper;
  Platform::RequiredFn<bool()> helperInstalled;
  Platform::RequiredFn<bool()> isKioskUser;
  Platform::RequiredFn<bool()> isKioskShell;
  Platform::RequiredFn<void(bool)> setLockdown;
  Platform::Required<ShellClientView::TerminalReporter> terminalReport; // "view.terminalInfo"
  Platform::Required<LogSink> log;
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
