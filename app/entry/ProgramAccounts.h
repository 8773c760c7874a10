#pragma once
// The program's account side, made once for the run: the stored session and machine-list cache
// over one credential store and the shell's account parts (accounts, machine list, connect
// flows, branding, client view, portal and power requests). Support for the signed-in user is
// the support code's (Support::ShellSupportParts), which reads the session through the shell's
// account group filled here.
//
// Threads: main thread, but AccessToken, which any thread may call (the session store locks);
// the update controller reads it on its worker.

#include "app/account/Session.h"
#include "app/account/ShellAccountParts.h"
#include "app/kiosk/KioskHelperClient.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Entry {

class ProgramAccounts {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;         // required
    std::shared_ptr<Stream::StreamManager> manager; // required
    Platform::Clock* clock = nullptr;               // the system clock when none
    Platform::Settings* settings = nullptr;         // the app's settings file when none
    Platform::HttpClient* http = nullptr;           // the shared libsoup client when none
    // Where the session and the machine list are kept; none: the Secret Service.
    Platform::CredentialStore* credentials = nullptr;
    Account::ApiClient::Origins origins = Account::ApiClient::Origins::Compiled();
    Account::SignInPresenter* presenter = nullptr; // a WebKitGTK window when none
    Account::NetworkHealth* health = nullptr;
    std::function<void(bool on, const std::string& reason)> setNetworkUrgent;
    std::optional<std::filesystem::path> appSupportRoot; // the branding photos; none: no cache
    // The helper's branding cache, which the kiosk session shows.
    std::filesystem::path kioskBrandingFolder = Kiosk::kHelperBrandingFolder;
    // The kiosk side: the helper channel (must exist before the shell), its installed marker,
    // whose session this is and the lockdown switch.
    Kiosk::HelperChannel* helper = nullptr;
    std::function<bool()> helperInstalled, isKioskUser, isKioskShell;
    std::function<void(bool)> setLockdown;
    // The terminal report of "view.terminalInfo" (the kiosk side's); none: "unavailable".
    Account::ShellClientView::TerminalReporter terminalReport;
    std::function<void(std::string_view)> log; // the app's log when none
  };

  explicit ProgramAccounts(Environment env);
  ~ProgramAccounts();
  ProgramAccounts(const ProgramAccounts&) = delete;
  ProgramAccounts& operator=(const ProgramAccounts&) = delete;

  // Fills the shell's account groups and the stored-session switch; before
  // Shell::AppShell::Create.
  void Fill(Shell::AppShell::Environment& env);

  Account::SessionStore& Sessions() { return *sessions_; }
  Account::ShellAccountParts& Parts() { return *parts_; }
  // The signed-in user's access token; empty when nobody is signed in.
  std::string AccessToken();

private:
  Environment env_;
  std::unique_ptr<Platform::CredentialStore> ownCredentials_;
  std::unique_ptr<Account::SessionStore> sessions_;
  std::unique_ptr<Account::MachineListCache> cache_;
  std::unique_ptr<Account::ShellAccountParts> parts_;
};

} // namespace Quorvane::Entry
