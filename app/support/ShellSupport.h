#pragma once
// The bridge's support and diagnostics groups answered by the support code: bug reports, the
// user's reports, the reply poller and the endpoint diagnostics, with the portal reached through
// the account layer's API client. The program makes one `ShellSupportParts`, lets it fill the
// shell's environment and attaches the shell once it exists:
//
//   p.support = Support::MakeShellSupportParts(options);
//   p.support->Fill(env);                       // before Shell::AppShell::Create(env)
//   p.support->Attach(p.shell, env.accounts);   // after it
//
// Threads: the shell calls ShellSupportServices on the main thread and gets every answer there;
// the blocking work (portal requests, the diagnostics run) runs on the parts' own serial queues.
// ShellSupportHost is the support code's view of the shell and is callable from any thread: what
// only the main thread may read is read there, waiting at most `mainWait` (the main thread never
// waits on these queues, so this cannot deadlock; past the wait the answer is "no session" /
// empty). The parts close the host first, so a read waiting while the main thread joins the
// queues at shutdown gives up at once instead of holding the exit up; then they stop the poller
// and join their queues before anything they hold goes.

#include "app/account/ApiClient.h"
#include "app/shell/AppShell.h"
#include "app/shell/MethodServices.h"
#include "app/support/BugReports.h"
#include "app/support/EndpointDiagnostics.h"
#include "app/support/LogCollection.h"
#include "app/support/SupportReplies.h"
#include "app/support/SupportServices.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Quorvane::Support {

// PortalApi over the account layer's API client: the compiled portal origin, the bearer token,
// the trace header and the network-health reports, with the caller's time-out.
class AccountPortalApi final : public PortalApi {
public:
  explicit AccountPortalApi(Account::ApiClient::Environment env) : env_(std::move(env)) {}
  ApiResult Request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& traceId, const std::optional<nlohmann::json>& body,
                    double timeoutSeconds) override;

private:
  Account::ApiClient::Environment env_;
};

// The shell and the stored sign-in as the support code reads them.
class ShellSupportHost final : public SupportShell {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;
    std::string clientVersion;
    std::function<std::string()> logFilePath;
    // The endpoint checks' neighbours (HTTP client, clock, list addresses).
    EndpointDiagnostics::Environment diagnostics;
    std::chrono::milliseconds mainWait{5000};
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
    std::mutex mutex; // leaf lock
    std::condition_variable changed;
    bool closed = false;
  };

  Environment env_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::weak_ptr<Shell::AppShell> shell_;       // main thread only
  Shell::AccountServices* accounts_ = nullptr; // main thread only
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The shell's support and diagnostics services: each call runs on a worker, its answer on the
// main thread (dropped once these services are gone).
class ShellSupportServices final : public Shell::SupportServices, public Shell::DiagnosticsRunner {
public:
  struct Environment {
    Platform::MainExecutor* main = nullptr;
    Platform::SerialQueue* worker = nullptr;      // reports, replies and polls
    Platform::SerialQueue* diagnostics = nullptr; // the diagnostics runs; `worker` when none
    BugReports* reports = nullptr;
    SupportReplies* replies = nullptr;
    SupportShell* host = nullptr;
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

private:
  void Answer(Platform::SerialQueue* queue, std::function<nlohmann::json()> work,
              std::function<void(nlohmann::json)> done);

  Environment env_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

struct ShellSupportOptions {
  Platform::MainExecutor* main = nullptr; // required
  Platform::Settings* settings = nullptr; // the reply poller's markers; required
  Platform::Notifier* notifier = nullptr; // required
  Platform::HttpClient* http = nullptr;   // required
  Platform::Clock* clock = nullptr;       // the system clock when none
  Account::ApiClient::Origins origins = Account::ApiClient::Origins::Compiled();
  std::string clientVersion;
  std::function<std::string()> logFilePath;
  LogSources logSources;         // what a filed report's log archive holds
  std::filesystem::path tempDir; // where the archive is written
  std::filesystem::path builtInEndpointList;
  std::string latestEndpointListUrl = EndpointDiagnostics::BuiltInLatestListUrl();
  std::function<void(std::string_view)> log;
  // How long a support thread waits for the main thread to read the shell.
  std::chrono::milliseconds mainWait{5000};
};

class ShellSupportParts {
public:
  explicit ShellSupportParts(ShellSupportOptions options);
  ~ShellSupportParts();
  ShellSupportParts(const ShellSupportParts&) = delete;
  ShellSupportParts& operator=(const ShellSupportParts&) = delete;

  // Sets the shell's support and diagnostics.
  void Fill(Shell::AppShell::Environment& env);
  void Attach(std::weak_ptr<Shell::AppShell> shell, Shell::AccountServices* accounts);
  SupportReplies& Replies() { return *replies_; }

private:
  ShellSupportOptions options_;
  std::unique_ptr<Platform::ThreadSerialQueue> worker_, diagnosticsWorker_, timers_, uploads_;
  std::unique_ptr<AccountPortalApi> api_;
  std::unique_ptr<ShellSupportHost> host_;
  std::unique_ptr<SupportReplies> replies_;
  std::unique_ptr<BugReports> reports_;
  std::unique_ptr<ShellSupportServices> services_;
};

std::unique_ptr<ShellSupportParts> MakeShellSupportParts(ShellSupportOptions options);

// The program's parts: the app's settings file, log writer and folders, the compiled portal,
// and the built-in endpoint list shipped with the pages (data/diagnostics-endpoints.json).
std::unique_ptr<ShellSupportParts> MakeProgramSupport(Platform::MainExecutor& main,
                                                      Platform::Notifier& notifier,
                                                      Platform::HttpClient& http,
                                                      std::string clientVersion,
                                                      const std::filesystem::path& pagesRoot);

} // namespace Quorvane::Support
