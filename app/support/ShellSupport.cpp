#include "app/support/ShellSupport.h"

#include "app/logging/CSLog.h"
#include "base/LogSink.h"
#include "platform/paths/Paths.h"

namespace Quorvane::Support {

using nlohmann::json;

namespace {

// The program's notifier is used on the main thread only; the reply loop announces from its
// queue, so each notification is handed to the main thread (and dropped once this is gone).
// Linux has no permission prompt: always authorised.
class MainThreadNotifier final : public Platform::Notifier {
public:
  MainThreadNotifier(Platform::Notifier& inner, Platform::MainExecutor& main, Base::LogSink log)
      : inner_(inner), main_(main), log_(std::move(log)) {}
  Platform::NotifyAuthorization Authorization() override {
    return Platform::NotifyAuthorization::authorized;
  }
  bool RequestAuthorization(std::string*) override { return true; }
  bool Post(const Platform::Notification& notification, std::string*) override {
    std::weak_ptr<int> alive = alive_;
    main_.Post([this, alive, notification] {
      if (alive.expired())
        return;
      std::string error;
      if (!inner_.Post(notification, &error) && log_)
        log_("[Support] notification for " + notification.reference + " not shown: " + error);
    });
    return true;
  }
  void SetClickHandler(ClickHandler) override {} // the program sets the real one's

private:
  Platform::Notifier& inner_;
  Platform::MainExecutor& main_;
  Base::LogSink log_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace

ApiResult AccountPortalApi::Request(const std::string& method, const std::string& path,
                                    const std::string& token, const std::string& traceId,
                                    const std::optional<json>& body, double timeoutSeconds) {
  Account::ApiClient client(env_, timeoutSeconds);
  Account::ApiClient::Result r =
      client.Request(method, Account::ApiClient::Host::portal, path, body, token, traceId, cancel_);
  return {r.status, std::move(r.data), r.answered};
}

// ---- ShellSupportHost ----

ShellSupportHost::ShellSupportHost(Environment env) : env_(std::move(env)) {}
ShellSupportHost::~ShellSupportHost() {
  Close();
}

void ShellSupportHost::Attach(std::weak_ptr<Shell::AppShell> shell,
                              Shell::AccountServices* accounts) {
  shell_ = std::move(shell);
  accounts_ = accounts;
}

template <typename T> T ShellSupportHost::OnMain(std::function<T()> read, T fallback) {
  if (env_.main.IsMainThread())
    return read();
  // Shared with the posted task: a main thread that runs it after the wait writes into state
  // nobody reads any more, never into a dead frame.
  std::shared_ptr<Gate> gate = gate_;
  auto value = std::make_shared<std::optional<T>>();
  {
    Platform::MutexLock lock(gate->mutex);
    if (gate->closed)
      return fallback;
  }
  std::weak_ptr<int> alive = alive_;
  env_.main.Post([gate, value, alive, read = std::move(read), fallback] {
    T answer = alive.expired() ? fallback : read();
    Platform::MutexLock lock(gate->mutex);
    *value = std::move(answer);
    gate->changed.NotifyAll();
  });
  Platform::MutexLock lock(gate->mutex);
  auto answeredOrClosed = [&] {
    gate->mutex.AssertHeld();
    return value->has_value() || gate->closed;
  };
  if (env_.mainWait > std::chrono::milliseconds::zero())
    gate->changed.WaitFor(lock, env_.mainWait, answeredOrClosed);
  else
    gate->changed.Wait(lock, answeredOrClosed);
  if (!value->has_value())
    return fallback;
  return std::move(**value);
}

void ShellSupportHost::Close() {
  Platform::MutexLock lock(gate_->mutex);
  gate_->closed = true;
  gate_->changed.NotifyAll();
}

void ShellSupportHost::PostToMain(std::function<void()> task) {
  std::weak_ptr<int> alive = alive_;
  env_.main.Post([alive, task = std::move(task)] {
    if (!alive.expired())
      task();
  });
}

std::optional<SupportSession> ShellSupportHost::CurrentSession() {
  return OnMain<std::optional<SupportSession>>(
      [this]() -> std::optional<SupportSession> {
        auto session = accounts_ ? accounts_->Current() : std::nullopt;
        if (!session)
          return std::nullopt;
        SupportSession s{std::string(session->accessToken.View()), "", session->userKey};
        auto email = session->user.find("email");
        if (session->user.is_object() && email != session->user.end() && email->is_string())
          s.email = email->get<std::string>();
        return s;
      },
      std::nullopt);
}

void ShellSupportHost::ClearSession() {
  PostToMain([this] {
    if (accounts_)
      accounts_->Clear();
  });
}

void ShellSupportHost::Emit(const std::string& event, const json& payload) {
  PostToMain([this, event, payload] {
    if (auto shell = shell_.lock())
      shell->Emit(event, payload);
  });
}

std::string ShellSupportHost::SupportCode() {
  return OnMain<std::string>(
      [this] {
        auto shell = shell_.lock();
        return shell ? shell->SupportCode() : std::string();
      },
      std::string());
}

json ShellSupportHost::AppInfo() {
  return Shell::AppShell::AppInfo();
}

std::string ShellSupportHost::ActiveMachineUuid() {
  return OnMain<std::string>(
      [this] {
        auto shell = shell_.lock();
        return shell ? shell->ActiveMachine() : std::string();
      },
      std::string());
}

std::vector<MachineInfo> ShellSupportHost::LastMachines() {
  return OnMain<std::vector<MachineInfo>>(
      [this] {
        std::vector<MachineInfo> out;
        if (auto shell = shell_.lock())
          for (const Shell::Machine& m : shell->LastMachines())
            out.push_back({m.machineUuid, m.name, m.siteName});
        return out;
      },
      {});
}

json ShellSupportHost::RunDiagnostics() {
  // The device rows come from the main thread; the endpoint checks block this one.
  auto facts = OnMain<EndpointDiagnostics::ClientFacts>(
      [this] {
        EndpointDiagnostics::ClientFacts f;
        f.version = env_.clientVersion;
        f.signedIn = accounts_ && accounts_->Current().has_value();
        if (auto shell = shell_.lock())
          f.supportCode = shell->SupportCode();
        f.logFilePath = env_.logFilePath();
        return f;
      },
      EndpointDiagnostics::ClientFacts{env_.clientVersion, false, "", ""});
  return EndpointDiagnostics::Report(env_.diagnostics, facts);
}

void ShellSupportHost::OpenSupportReport(const std::string& reference) {
  PostToMain([this, reference] {
    if (auto shell = shell_.lock())
      shell->OpenSupportReport(reference);
  });
}

// ---- ShellSupportServices ----
// The worker tasks hold the support objects, never these services: the parts keep those until
// their queues have joined, while these services may go first.

ShellSupportServices::ShellSupportServices(Environment env)
    : env_(std::move(env)),
      diagnostics_(env_.optionalDiagnostics ? *env_.optionalDiagnostics : env_.worker) {}
ShellSupportServices::~ShellSupportServices() = default;

void ShellSupportServices::Answer(Platform::SerialQueue* queue, std::function<json()> work,
                                  std::function<void(json)> done) {
  if (closed_)
    return done(json{{"ok", false}, {"error", kUnreachableText}});
  std::weak_ptr<int> alive = alive_;
  Platform::MainExecutor* main = &env_.main;
  queue->Post([alive, main, work = std::move(work), done = std::move(done)] {
    if (alive.expired())
      return;
    json answer = work();
    main->Post([alive, done, answer = std::move(answer)] {
      if (!alive.expired())
        done(answer);
    });
  });
}

void ShellSupportServices::SubmitBug(const json& report, std::function<void(json)> done) {
  // The report is element 0 of the page's argument list.
  Answer(
      &env_.worker,
      [reports = &env_.reports, args = json::array({report})] { return reports->SubmitBug(args); },
      std::move(done));
}

void ShellSupportServices::MyReports(std::function<void(json)> done) {
  Answer(
      &env_.worker, [reports = &env_.reports] { return reports->MyReports(); }, std::move(done));
}

void ShellSupportServices::MarkSeen(const std::string& reference, std::function<void(json)> done) {
  Answer(
      &env_.worker, [reports = &env_.reports, reference] { return reports->MarkSeen(reference); },
      std::move(done));
}

void ShellSupportServices::ReplyBug(const std::string& reference, const std::string& body,
                                    std::function<void(json)> done) {
  Answer(
      &env_.worker,
      [reports = &env_.reports, reference, body] { return reports->ReplyBug(reference, body); },
      std::move(done));
}

void ShellSupportServices::StartReplyPolling() {
  if (!closed_)
    env_.replies.Start();
}
void ShellSupportServices::StopReplyPolling() {
  env_.replies.Stop();
}

void ShellSupportServices::PollReplies(const std::string& reason) {
  if (closed_)
    return;
  std::weak_ptr<int> alive = alive_;
  env_.worker.Post([alive, replies = &env_.replies, reason] {
    if (!alive.expired())
      replies->Poll(reason);
  });
}

void ShellSupportServices::Run(std::function<void(json)> done) {
  Answer(
      &diagnostics_, [host = &env_.host] { return host->RunDiagnostics(); }, std::move(done));
}

// ---- ShellSupportParts ----

ShellSupportParts::ShellSupportParts(ShellSupportOptions o) : options_(std::move(o)) {
  auto& o2 = options_;
  Platform::Clock* clock = o2.clock;
  requests_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support-requests");
  worker_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support");
  diagnosticsWorker_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.diagnostics");
  if (!o2.timers) {
    timers_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support-timers");
    o2.timers = timers_.get();
  }
  uploads_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.log-upload");
  if (o2.notifier)
    notifier_ = std::make_unique<MainThreadNotifier>(*o2.notifier, *o2.main, o2.log);

  // The portal's answers say nothing of this device's network: no health reports.
  api_ = std::make_unique<AccountPortalApi>(
      Account::ApiClient::Environment{.http = o2.http,
                                      .clock = clock,
                                      .log = o2.log,
                                      .optionalMainToStayOff = o2.main,
                                      .origins = o2.origins});

  ShellSupportHost::Environment hostEnv{.main = *o2.main,
                                        .clientVersion = o2.clientVersion,
                                        .logFilePath = o2.logFilePath,
                                        .diagnostics = {.http = o2.http,
                                                        .clock = clock,
                                                        .latestListUrl = o2.latestEndpointListUrl,
                                                        .builtInList = o2.builtInEndpointList,
                                                        .log = o2.log},
                                        .mainWait = o2.mainWait};
  host_ = std::make_unique<ShellSupportHost>(std::move(hostEnv));

  SupportReplies::Environment repliesEnv{.shell = host_.get(),
                                         .api = api_.get(),
                                         .settings = o2.settings,
                                         .optionalNotifier = notifier_.get(),
                                         .worker = worker_.get(),
                                         .timers = o2.timers,
                                         .random = EndpointDiagnostics::SystemRandom,
                                         .log = o2.log};
  replies_ = std::make_unique<SupportReplies>(std::move(repliesEnv));

  LogUploadEnvironment upload{o2.http, o2.logSources, o2.tempDir, o2.origins.portal, o2.log};
  // The archive goes up on a queue of its own, so the report's answer does not wait for it.
  // A report the portal accepted still hands its archive over during shutdown: the upload queue
  // is joined after the requests queue that files the reports.
  Platform::SerialQueue* uploads = uploads_.get();
  BugReports::Environment reportsEnv{
      .shell = host_.get(),
      .api = api_.get(),
      .replies = replies_.get(),
      .random = EndpointDiagnostics::SystemRandom,
      .logFilePath = [path = o2.logFilePath] { return std::filesystem::path(path()); },
      .startUpload =
          [uploads, upload](const std::string& reference, const std::string& token) {
            uploads->Post(
                [upload, reference, token] { UploadLogArchive(upload, reference, token); });
          },
      .log = o2.log};
  reports_ = std::make_unique<BugReports>(std::move(reportsEnv));

  services_ = std::make_unique<ShellSupportServices>(ShellSupportServices::Environment{
      *o2.main, *requests_, *reports_, *replies_, *host_, diagnosticsWorker_.get()});
}

ShellSupportParts::~ShellSupportParts() {
  Shutdown();
}

void ShellSupportParts::Shutdown() {
  if (shutDown_)
    return;
  shutDown_ = true;
  // No new requests, no further loop step, no request left waiting on the portal or on the
  // main thread; then the queues finish what runs (at once, cancelled) and join, before the
  // objects their tasks use go. The timers go first: a stopped loop arms no further wait (it
  // schedules under the lock Stop takes), and none of their tasks then posts to a joined
  // worker. The requests queue hands filed reports' archives to the upload queue, so that goes
  // after it; an archive handed over is sent (its upload cannot be cancelled).
  services_->Close();
  replies_->Stop();
  api_->Cancel();
  host_->Close();
  timers_.reset();
  worker_.reset();
  requests_.reset();
  diagnosticsWorker_.reset();
  uploads_.reset();
}

void ShellSupportParts::Fill(Shell::ShellSupportGroups& env) {
  env.support = services_.get();
  env.diagnostics = services_.get();
}

void ShellSupportParts::Attach(std::weak_ptr<Shell::AppShell> shell,
                               Shell::AccountServices* accounts) {
  if (shutDown_)
    return;
  host_->Attach(std::move(shell), accounts);
  // Someone still signed in from an earlier run: their replies are watched from now on (the
  // loop's first poll ends it when nobody is).
  replies_->Start();
}

void ShellSupportParts::PollReplies(const std::string& reason) {
  services_->PollReplies(reason);
}

std::unique_ptr<ShellSupportParts> MakeShellSupportParts(ShellSupportOptions options) {
  return std::make_unique<ShellSupportParts>(std::move(options));
}

std::unique_ptr<ShellSupportParts>
MakeProgramSupport(Platform::MainExecutor& main, Platform::Clock& clock,
                   Platform::Settings& settings, Platform::Notifier& notifier,
                   Platform::HttpClient& http, CSLog& log, std::string clientVersion,
                   const std::filesystem::path& pagesRoot, Account::ApiClient::Origins origins,
                   std::string latestEndpointListUrl) {
  std::error_code ec;
  ShellSupportOptions o{.main = &main,
                        .settings = &settings,
                        .notifier = &notifier,
                        .http = &http,
                        .clock = &clock,
                        .origins = std::move(origins),
                        .clientVersion = std::move(clientVersion),
                        .logFilePath = [&log] { return log.LogFilePath(); },
                        .logSources = LogSourcesFor(Platform::Paths::FromEnvironment()),
                        .tempDir = std::filesystem::temp_directory_path(ec),
                        .builtInEndpointList = pagesRoot / "data" / "diagnostics-endpoints.json",
                        .latestEndpointListUrl = std::move(latestEndpointListUrl),
                        .log = [&log](std::string_view line) { log.Write(line); }};
  return MakeShellSupportParts(std::move(o));
}

} // namespace Quorvane::Support
