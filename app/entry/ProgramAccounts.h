#pragma once
// The program's account side, made once for the run: the stored session and machine-list cache
// over one credential store, the shell's account parts (accounts, machine list, connect flows,
// branding, client view, portal and power requests) and support for the signed-in user (bug
// reports, the user's reports, and the loop that watches them for support replies and announces
// each new one through the notifier).
//
// The reply loop runs while someone is signed in: the shell starts it when it reports a signed-in
// session and stops it at sign-out; Shutdown stops it at quit and cancels a request in flight, so
// a quit never waits on the portal.
//
// Threads: main thread, except the support adapters (SupportShell, PortalApi, the notifier
// handed to the loop), which the support code calls from its worker queue; they only read the
// session store (locked) or post to the main thread.

#include "app/account/Session.h"
#include "app/account/ShellAccountParts.h"
#include "app/support/LogCollection.h"
#include "app/support/SupportReplies.h"
#include "app/support/SupportServices.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Support {
class BugReports;
}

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
    // The kiosk side: the helper channel (must exist before the shell), its installed marker,
    // whose session this is and the lockdown switch.
    Kiosk::HelperChannel* helper = nullptr;
    std::function<bool()> helperInstalled, isKioskUser, isKioskShell;
    std::function<void(bool)> setLockdown;
    // Support: the notifier (used on the main thread only), this launch's log file, the log
    // folders a report's archive collects, and the system's temporary folder.
    Platform::Notifier* notifier = nullptr;
    std::function<std::filesystem::path()> logFilePath;
    Support::LogSources logSources;
    std::filesystem::path tempDir;
    // The reply loop's queues; none: threads of its own.
    Platform::SerialQueue* worker = nullptr;
    Platform::SerialQueue* timers = nullptr;
    std::function<void(std::string_view)> log; // the app's log when none
  };

  explicit ProgramAccounts(Environment env);
  ~ProgramAccounts();
  ProgramAccounts(const ProgramAccounts&) = delete;
  ProgramAccounts& operator=(const ProgramAccounts&) = delete;

  // Fills the shell's account groups, support and the stored-session switch; before
  // Shell::AppShell::Create.
  void Fill(Shell::AppShell::Environment& env);
  // The shell exists: support's events and report openings reach it.
  void Attach(std::weak_ptr<Shell::AppShell> shell);
  // At quit, before the shell goes: the reply loop ends, a request in flight is cancelled and
  // the support queues are joined. Idempotent.
  void Shutdown();

  Account::SessionStore& Sessions() { return *sessions_; }
  Account::ShellAccountParts& Parts() { return *parts_; }
  Support::SupportReplies& Replies() { return *replies_; }
  // A reply check now (the settings panel opened); nothing after Shutdown.
  void PollReplies(const std::string& reason);
  // The signed-in user's access token; empty when nobody is signed in.
  std::string AccessToken();

  class Adapters;
  class SupportGroup;

private:
  Account::ApiClient::Environment ApiEnvironment() const;

  Environment env_;
  std::unique_ptr<Platform::CredentialStore> ownCredentials_;
  std::unique_ptr<Account::SessionStore> sessions_;
  std::unique_ptr<Account::MachineListCache> cache_;
  std::unique_ptr<Account::ShellAccountParts> parts_;
  std::unique_ptr<Platform::SerialQueue> ownWorker_, ownTimers_;
  std::unique_ptr<Adapters> adapters_;
  // User requests (reports, replies) and log uploads, apart from the loop's polls.
  std::unique_ptr<Platform::SerialQueue> ownRequests_, ownUploads_;
  std::unique_ptr<Support::SupportReplies> replies_;
  std::unique_ptr<Support::BugReports> reports_;
  std::unique_ptr<SupportGroup> support_;
  std::weak_ptr<Shell::AppShell> shell_; // main thread
  std::atomic<bool> shutDown_ = false;
};

} // namespace Quorvane::Entry
