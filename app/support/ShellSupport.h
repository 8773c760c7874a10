#pragma once
// The bridge's support and diagnostics groups answered by the support code: bug reports, the
// user's reports, the reply poller and the endpoint diagnostics, with the portal reached through
// the account layer's API client. The program makes one `ShellSupportParts`, lets it fill the
// support groups it hands on to the shell's environment and attaches the shell once it exists:
//
//   p.support = Support::MakeShellSupportParts(options);
//   p.support->Fill(groups);                    // then Shell::AppShell::Create({...})
//   p.support->Attach(p.shell, accounts);       // after it; watches a stored sign-in's replies
//   p.support->Shutdown();                      // at quit, before the shell goes
//
// The reply loop runs while someone is signed in: Attach starts it (someone still signed in from
// an earlier run; the loop's first poll ends it when nobody is), the shell starts it at sign-in
// and stops it at sign-out, and Shutdown stops it at quit and cancels a portal request in flight,
// so a quit never waits on the portal. The settings panel asks for a check when it opens.
//
// Threads: the shell calls ShellSupportServices on the main thread and gets every answer there;
// the blocking work runs on the parts' own serial queues: the user's requests and checks on one,
// the loop's polls on another, the diagnostics runs and log uploads on their own.
// ShellSupportHost is the support code's view of the shell and is callable from any thread: what
// only the main thread may read is read there, waiting until it answers (the main thread never
// waits on these queues, so this cannot deadlock) or the host is closed at quit, when the answer
// is "no session" / empty. A busy main thread is no sign-out: giving up after a fixed wait would
// make the support code clear a valid sign-in. The program's notifier is used on the main thread
// only: the loop's announcements are posted there. Shutdown closes the host first, so a read
// waiting while the main thread joins the queues gives up at once instead of holding the exit
// up; then it stops the poller and joins the queues before anything they hold goes.

#include "app/account/ApiClient.h"
#include "app/shell/AppShell.h"
#include "app/shell/MethodServices.h"
#include "app/support/BugReports.h"
#include "app/support/EndpointDiagnostics.h"
#include "app/support/LogCollection.h"
#include "app/support/SupportReplies.h"
#include "app/support/SupportServices.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace Quorvane {
class CSLog;
}

namespace Quorvane::Support {

// PortalApi over the account layer's API client: the compiled portal origin, the bearer token,
// the trace header and the network-health reports, with the caller's time-out. Cancel ends a
// request in flight and answers every later one at once, unanswered (at quit). Any thread.
class AccountPortalApi final : public PortalApi {
public:
  explicit AccountPortalApi(Account::ApiClient::Environment env) : env_(std::move(env)) {}
  ApiResult Request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& traceId, const std::optional<nlohmann::json>& body,
                    double timeoutSeconds) override;
  void Cancel() { cancel_->Cancel(); }

private:
  Account::ApiClient::Environment env_;
  const Account::CancelHandle cancel_ = std::make_shared<Platform::HttpCancellation>();
};

// The shell and the stored sign-in as the support code reads them.
class ShellSupportHost final : public SupportShell {
public:
  struct Environment {
    // Values: clientVersion, mainWait.
    Platform::MainExecutor& main;
    std::string clientVersion{};
    Platform::RequiredFn<std::string()> logFilePath;
    // The endpoint checks' neighbours (HTTP client, clock, list addresses).
    EndpointDiagnostics::Environment diagnostics;
    // A limit for tests; zero: until the main thread answers or the host closes.
    std::chrono::milliseconds mainWait{0};
  };
  explicit ShellSupportHost(Environment env);
  ~ShellSupportHost() override;

  // Main thread. Until attached there is no session and nothing to tell.
  void Attach(std::weak_ptr<Shell::AppShell> shell, Shell::AccountServices* accounts);
  // Any thread. From now on reads off the main thread give their empty answer at once, and
  // those waiting give up now: the main thread is about to join the threads that read.
  void Close();

  std::optional<SupportSession> CurrentSession() override;
  void ClearSession() override;
  void Emit(const std::string& event, const nlohmann::json& payload) override;
  std::string SupportCode() override;
  nlohmann::json AppInfo() override;
  std::string ActiveMachineUuid() override;
  std::vector<MachineInfo> LastMachines() override;
  nlohmann::json RunDiagnostics() override;
  void OpenSupportReport(const std::string& reference) override;

private:
  template <typename T> T OnMain(std::function<T()> read, T fallback);
  void PostToMain(std::function<void()> task);

  // The reads' meeting point with the main thread, shared with the tasks they post.
  struct Gate {
    Platform::Mutex mutex; // leaf lock
    Platform::CondVar changed;
    bool closed QV_GUARDED_BY(mutex) = false;
  };

  Environment env_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::weak_ptr<Shell::AppShell> shell_;       // main thread only
  Shell::AccountServices* accounts_ = nullptr; // main thread only
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The shell's support and diagnostics services: each call runs on a worker, its answer on the
// main thread (dropped once these services are gone). Once closed (at quit) a request answers
// at once that the portal cannot be reached, and the loop neither starts nor checks.
class ShellSupportServices final : public Shell::SupportServices, public Shell::DiagnosticsRunner {
public:
  struct Environment {
    // Required: the references. Optional: optionalDiagnostics.
    Platform::MainExecutor& main;
    Platform::SerialQueue& worker; // the user's reports, replies and checks
    BugReports& reports;
    SupportReplies& replies;
    SupportShell& host;
    // The diagnostics runs' own queue; `worker` when none.
    Platform::SerialQueue* optionalDiagnostics = nullptr;
  };
  explicit ShellSupportServices(Environment env);
  ~ShellSupportServices() override;

  void SubmitBug(const nlohmann::json& report, std::function<void(nlohmann::json)> done) override;
  void MyReports(std::function<void(nlohmann::json)> done) override;
  void MarkSeen(const std::string& reference, std::function<void(nlohmann::json)> done) override;
  void ReplyBug(const std::string& reference, const std::string& body,
                std::function<void(nlohmann::json)> done) override;
  void StartReplyPolling() override;
  void StopReplyPolling() override;
  void PollReplies(const std::string& reason) override;
  void Run(std::function<void(nlohmann::json)> done) override; // DiagnosticsRunner
  // Main thread; before the queues go.
  void Close() { closed_ = true; }

private:
  void Answer(Platform::SerialQueue* queue, std::function<nlohmann::json()> work,
              std::function<void(nlohmann::json)> done);

  Environment env_;
  Platform::SerialQueue& diagnostics_; // the diagnostics runs' queue
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::atomic<bool> closed_ = false;
};

struct ShellSupportOptions {
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::Settings*> settings; // the reply poller's markers
  Platform::Notifier* notifier = nullptr; // main thread only; none: replies are not announced
  Platform::Required<Platform::HttpClient*> http;
  Platform::Required<Platform::Clock*> clock;
  Account::ApiClient::Origins origins = Account::ApiClient::Origins::Compiled();
  std::string clientVersion;
  Platform::RequiredFn<std::string()> logFilePath; // the run's log file
  LogSources logSources;                           // what a filed report's log archive holds
  std::filesystem::path tempDir;                   // where the archive is written
  std::filesystem::path builtInEndpointList;
  std::string latestEndpointListUrl = EndpointDiagnostics::BuiltInLatestListUrl();
  Platform::SerialQueue* timers = nullptr; // the reply loop's 300 s waits; a thread when none
  Platform::RequiredFn<void(std::string_view)> log;
  // How long a support thread waits for the main thread to read the shell; zero: until it
  // answers or the parts shut down.
  std::chrono::milliseconds mainWait{0};
};

class ShellSupportParts {
public:
  explicit ShellSupportParts(ShellSupportOptions options);
  ~ShellSupportParts();
  ShellSupportParts(const ShellSupportParts&) = delete;
  ShellSupportParts& operator=(const ShellSupportParts&) = delete;

  // Sets the shell's support and diagnostics.
  void Fill(Shell::ShellSupportGroups& env);
  // The shell exists: support's events and report openings reach it, and a stored sign-in's
  // replies are watched from now on. Nothing after Shutdown.
  void Attach(std::weak_ptr<Shell::AppShell> shell, Shell::AccountServices* accounts);
  // A reply check now (the settings panel opened); nothing after Shutdown.
  void PollReplies(const std::string& reason);
  // At quit, before the shell goes: the reply loop ends, a request in flight is cancelled and
  // the queues are joined (an archive already going up is finished; none starts). Idempotent;
  // the destructor runs it.
  void Shutdown();
  SupportReplies& Replies() { return *replies_; }

private:
  ShellSupportOptions options_;
  std::atomic<bool> shutDown_ = false;
  // The user's requests, the loop's polls, diagnostics runs, the loop's waits, log uploads.
  std::unique_ptr<Platform::ThreadSerialQueue> requests_, worker_, diagnosticsWorker_, timers_,
      uploads_;
  std::unique_ptr<Platform::Notifier> notifier_; // posts to the program's on the main thread
  std::unique_ptr<AccountPortalApi> api_;
  std::unique_ptr<ShellSupportHost> host_;
  std::unique_ptr<SupportReplies> replies_;
  std::unique_ptr<BugReports> reports_;
  std::unique_ptr<ShellSupportServices> services_;
};

std::unique_ptr<ShellSupportParts> MakeShellSupportParts(ShellSupportOptions options);

// The program's parts: the app's settings, clock, log writer and folders, the portal at
// `origins` and the latest endpoint list at `latestEndpointListUrl` (the compiled ones but in lab
// runs, which name the lab's with the client that trusts it), and the built-in endpoint list
// shipped with the pages (data/diagnostics-endpoints.json). The graph hands each one in; none is
// picked up here.
std::unique_ptr<ShellSupportParts>
MakeProgramSupport(Platform::MainExecutor& main, Platform::Clock& clock,
                   Platform::Settings& settings, Platform::Notifier& notifier,
                   Platform::HttpClient& http, CSLog& log, std::string clientVersion,
                   const std::filesystem::path& pagesRoot,
                   Account::ApiClient::Origins origins = Account::ApiClient::Origins::Compiled(),
                   std::string latestEndpointListUrl = EndpointDiagnostics::BuiltInLatestListUrl());

} // namespace Quorvane::Support
