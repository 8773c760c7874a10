#include "app/entry/ProgramAccounts.h"

#include "app/account/AccountLog.h"
#include "app/support/BugReports.h"
#include "app/support/SupportText.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/settings/Settings.h"

#include <openssl/rand.h>

namespace Quorvane::Entry {

using nlohmann::json;

// What the support code is given of the shell, the session store, the portal and the notifier.
// The support code calls these from its queues; they read the session store (which locks) and
// hand everything for the shell or the notifier to the main thread.
class ProgramAccounts::Adapters final : public Support::SupportShell, public Support::PortalApi {
public:
  Adapters(ProgramAccounts& owner) : owner_(owner) {}

  // Support::SupportShell.
  std::optional<Support::SupportSession> CurrentSession() override {
    auto session = owner_.sessions_->Current();
    if (!session)
      return std::nullopt;
    return Support::SupportSession{session->accessToken, session->Email(), session->UserKey()};
  }
  void ClearSession() override { owner_.sessions_->Clear(); }
  void Emit(const std::string& event, const json& payload) override {
    OnMain([event, payload](Shell::AppShell& shell) { shell.Emit(event, payload); });
  }
  // The shell's code ("QRV-…"), which only reads what it was made with.
  std::string SupportCode() override {
    std::weak_ptr<Shell::AppShell> shell;
    {
      std::lock_guard lock(mutex_);
      shell = shell_;
    }
    auto s = shell.lock();
    return s ? s->SupportCode() : std::string();
  }
  json AppInfo() override { return Shell::AppShell::AppInfo(); }
  std::string ActiveMachineUuid() override {
    std::lock_guard lock(mutex_);
    return activeMachine_;
  }
  std::vector<Support::MachineInfo> LastMachines() override {
    std::lock_guard lock(mutex_);
    return machines_;
  }
  // The program has no diagnostics runner yet: a report carries none.
  json RunDiagnostics() override { return json::object(); }
  void OpenSupportReport(const std::string& reference) override {
    OnMain([reference](Shell::AppShell& shell) { shell.OpenSupportReport(reference); });
  }

  // Support::PortalApi.
  Support::ApiResult Request(const std::string& method, const std::string& path,
                             const std::string& token, const std::string& traceId,
                             const std::optional<json>& body, double timeoutSeconds) override {
    Account::ApiClient::Environment env = owner_.ApiEnvironment();
    Account::ApiClient client(env, timeoutSeconds);
    auto r = client.Request(method, Account::ApiClient::Host::portal, path, body, token, traceId,
                            cancel_);
    return Support::ApiResult{r.status, std::move(r.data), r.answered};
  }

  // The shell's view of the session, taken on the main thread when the user files a report.
  void Snapshot(const Shell::AppShell& shell) {
    std::vector<Support::MachineInfo> machines;
    for (const auto& m : shell.LastMachines())
      machines.push_back({m.machineUuid, m.name, m.siteName});
    std::lock_guard lock(mutex_);
    machines_ = std::move(machines);
    activeMachine_ = shell.ActiveMachine();
  }
  void CancelRequests() { cancel_->Cancel(); }
  void SetShell(std::weak_ptr<Shell::AppShell> shell) {
    std::lock_guard lock(mutex_);
    shell_ = std::move(shell);
  }

private:
  void OnMain(std::function<void(Shell::AppShell&)> work) {
    std::weak_ptr<Shell::AppShell> shell;
    {
      std::lock_guard lock(mutex_);
      shell = shell_;
    }
    owner_.env_.main->Post([shell, work = std::move(work)] {
      if (auto s = shell.lock())
        work(*s);
    });
  }

  ProgramAccounts& owner_;
  const Account::CancelHandle cancel_ = std::make_shared<Platform::HttpCancellation>();
  std::mutex mutex_; // guards the fields below; leaf lock
  std::weak_ptr<Shell::AppShell> shell_;
  std::string activeMachine_;
  std::vector<Support::MachineInfo> machines_;
};

namespace {

// The program's notifier is used on the main thread only; the reply loop posts from its queue.
class MainThreadNotifier final : public Platform::Notifier {
public:
  MainThreadNotifier(Platform::Notifier* inner, Platform::MainExecutor& main)
      : inner_(inner), main_(main) {}
  Platform::NotifyAuthorization Authorization() override {
    return Platform::NotifyAuthorization::authorized;
  }
  bool RequestAuthorization(std::string*) override { return true; }
  bool Post(const Platform::Notification& notification, std::string*) override {
    std::weak_ptr<int> alive = alive_;
    main_.Post([this, alive, notification] {
      std::string error;
      if (alive.lock() && inner_ && !inner_->Post(notification, &error))
        AppLogLine("[Support] notification for " + notification.reference + " not shown: " + error);
    });
    return true;
  }
  void SetClickHandler(ClickHandler) override {} // the program sets the real one's
  static void AppLogLine(const std::string& line) { Account::AppLog()(line); }

private:
  Platform::Notifier* inner_;
  Platform::MainExecutor& main_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The report's segment of "/api/bugs/mine/<reference>/<suffix>" (as the shell encoded it).
std::string ReferenceOf(const std::string& path) {
  const std::string prefix = "/api/bugs/mine/";
  if (path.rfind(prefix, 0) != 0)
    return path;
  const std::string rest = path.substr(prefix.size());
  return rest.substr(0, rest.rfind('/'));
}

void RandomBytes(uint8_t* out, size_t size) {
  RAND_bytes(out, size);
}

} // namespace

// The shell's support group: every request runs on the requests queue and answers on the main
// thread; the reply loop is the support code's own.
class ProgramAccounts::SupportGroup final : public Shell::SupportServices {
public:
  SupportGroup(ProgramAccounts& owner, Platform::SerialQueue& requests,
               std::unique_ptr<MainThreadNotifier> notifier)
      : owner_(owner), requests_(requests), notifier_(std::move(notifier)) {}

  void SubmitBug(const Shell::Json& report, std::function<void(Shell::Json)> done) override {
    if (auto shell = owner_.shell_.lock())
      owner_.adapters_->Snapshot(*shell);
    Run([this, report] { return owner_.reports_->SubmitBug(report); }, std::move(done));
  }
  void MyReports(std::function<void(Shell::Json)> done) override {
    Run([this] { return owner_.reports_->MyReports(); }, std::move(done));
  }
  void MarkSeen(const std::string& path, std::function<void(Shell::Json)> done) override {
    Run([this, path] { return Send(path, std::nullopt, "seen"); }, std::move(done));
  }
  void ReplyBug(const std::string& path, const std::string& body,
                std::function<void(Shell::Json)> done) override {
    std::string text = Support::PrefixChars(Support::TrimSpace(body), 4000);
    if (text.empty())
      return done(Shell::Json{{"ok", false}, {"error", "Type a reply first."}});
    Run([this, path, text] { return Send(path, json{{"body", text}}, "reply"); }, std::move(done));
  }
  void StartReplyPolling() override {
    if (!owner_.shutDown_)
      owner_.replies_->Start();
  }
  void StopReplyPolling() override { owner_.replies_->Stop(); }
  void PollReplies(const std::string& reason) override {
    if (owner_.shutDown_)
      return;
    std::weak_ptr<int> alive = alive_;
    requests_.Post([this, alive, reason] {
      if (alive.lock())
        owner_.replies_->Poll(reason);
    });
  }

  MainThreadNotifier* notifier() { return notifier_.get(); }

private:
  void Run(std::function<json()> work, std::function<void(Shell::Json)> done) {
    if (owner_.shutDown_)
      return done(Shell::Json{{"ok", false}, {"error", Support::kUnreachableText}});
    std::weak_ptr<int> alive = alive_;
    Platform::MainExecutor* main = owner_.env_.main;
    requests_.Post([alive, main, work = std::move(work), done = std::move(done)] {
      if (!alive.lock())
        return;
      json answer = work();
      main->Post([alive, answer = std::move(answer), done] {
        if (alive.lock())
          done(answer);
      });
    });
  }
  // A request on one of the user's reports, by the path the shell built and checked.
  json Send(const std::string& path, const std::optional<json>& body, const std::string& what) {
    Support::SupportShell& shell = *owner_.adapters_;
    auto session = shell.CurrentSession();
    if (!session)
      return Support::ExpiredSignInReply(shell);
    auto r = owner_.adapters_->Request("POST", path, session->accessToken,
                                       Support::NewTraceId(&RandomBytes), body, 20);
    if (auto failure = Support::RequestFailureReply(shell, r))
      return *failure;
    const std::string reference = ReferenceOf(path);
    if (body)
      owner_.env_.log("[Bug] reply sent on " + reference);
    owner_.replies_->Poll(what + " " + reference);
    if (!body)
      return json{{"ok", true}};
    json answer = json::parse(r.body, nullptr, false);
    json reply = answer.is_object() && answer.contains("reply") && answer["reply"].is_object()
                     ? answer["reply"]
                     : json::object();
    return json{{"ok", true}, {"reply", reply}};
  }

  ProgramAccounts& owner_;
  Platform::SerialQueue& requests_;
  std::unique_ptr<MainThreadNotifier> notifier_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

ProgramAccounts::ProgramAccounts(Environment env) : env_(std::move(env)) {
  auto& e = env_;
  e.log = Account::OrAppLog(e.log);
  if (!e.clock)
    e.clock = &Platform::SystemClock::Shared();
  if (!e.settings)
    e.settings = &Platform::JsonFileSettings::Shared();
  if (!e.http)
    e.http = &Platform::SoupHttpClient::Shared();
  if (!e.credentials) {
    ownCredentials_ = std::make_unique<Platform::SecretCredentialStore>(e.log);
    e.credentials = ownCredentials_.get();
  }
  sessions_ = std::make_unique<Account::SessionStore>(*e.credentials, *e.clock, e.log);
  cache_ = std::make_unique<Account::MachineListCache>(*e.credentials);

  Account::ShellAccountOptions o;
  o.main = e.main;
  o.manager = e.manager;
  o.clock = e.clock;
  o.http = e.http;
  o.credentials = e.credentials;
  o.sessions = sessions_.get();
  o.cache = cache_.get();
  o.origins = e.origins;
  o.presenter = e.presenter;
  o.health = e.health;
  o.setNetworkUrgent = e.setNetworkUrgent;
  o.settings = e.settings;
  o.appSupportRoot = e.appSupportRoot;
  auto kioskSession = [user = e.isKioskUser, shell = e.isKioskShell] {
    return user && shell && user() && shell();
  };
  o.isKioskSession = kioskSession;
  o.helper = e.helper;
  o.helperInstalled = e.helperInstalled;
  o.isKioskUser = e.isKioskUser;
  o.isKioskShell = e.isKioskShell;
  o.setLockdown = e.setLockdown;
  o.log = e.log;
  parts_ = Account::MakeShellAccountParts(std::move(o));

  if (!e.worker) {
    ownWorker_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support");
    e.worker = ownWorker_.get();
  }
  if (!e.timers) {
    ownTimers_ =
        std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support-timers");
    e.timers = ownTimers_.get();
  }
  ownRequests_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support-requests");
  ownUploads_ =
      std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.support-uploads");
  adapters_ = std::make_unique<Adapters>(*this);
  auto notifier = std::make_unique<MainThreadNotifier>(e.notifier, *e.main);

  Support::SupportReplies::Environment replies;
  replies.shell = adapters_.get();
  replies.api = adapters_.get();
  replies.settings = e.settings;
  replies.notifier = e.notifier ? notifier.get() : nullptr;
  replies.worker = e.worker;
  replies.timers = e.timers;
  replies.random = &RandomBytes;
  replies.log = e.log;
  replies_ = std::make_unique<Support::SupportReplies>(std::move(replies));

  Support::BugReports::Environment reports;
  reports.shell = adapters_.get();
  reports.api = adapters_.get();
  reports.replies = replies_.get();
  reports.random = &RandomBytes;
  reports.logFilePath = e.logFilePath;
  Support::LogUploadEnvironment upload;
  upload.http = e.http;
  upload.sources = e.logSources;
  upload.tempDir = e.tempDir;
  upload.portalBase = e.origins.portal;
  upload.log = e.log;
  // The archive goes up on a queue of its own, so the report's answer does not wait for it.
  reports.startUpload = [this, upload](const std::string& reference, const std::string& token) {
    if (shutDown_)
      return;
    ownUploads_->Post(
        [upload, reference, token] { Support::UploadLogArchive(upload, reference, token); });
  };
  reports.log = e.log;
  reports_ = std::make_unique<Support::BugReports>(std::move(reports));
  support_ = std::make_unique<SupportGroup>(*this, *ownRequests_, std::move(notifier));
}

ProgramAccounts::~ProgramAccounts() {
  Shutdown();
}

Account::ApiClient::Environment ProgramAccounts::ApiEnvironment() const {
  Account::ApiClient::Environment api;
  api.http = env_.http;
  api.clock = env_.clock;
  api.log = env_.log;
  api.origins = env_.origins;
  return api;
}

void ProgramAccounts::Fill(Shell::AppShell::Environment& env) {
  parts_->Fill(env);
  env.support = support_.get();
  env.clearStoredSession = [sessions = sessions_.get()] { sessions->Clear(); };
}

void ProgramAccounts::Attach(std::weak_ptr<Shell::AppShell> shell) {
  shell_ = shell;
  adapters_->SetShell(std::move(shell));
  // Someone still signed in from an earlier run: their replies are watched from now on (the
  // loop's first poll ends it when nobody is).
  if (!shutDown_)
    replies_->Start();
}

void ProgramAccounts::Shutdown() {
  if (shutDown_)
    return;
  shutDown_ = true;
  replies_->Stop();
  adapters_->CancelRequests();
  adapters_->SetShell({});
  // The queues end before what their tasks use: the timers drop the loop's next wait, the
  // worker and the requests queue finish what is running (a request ends at once, cancelled).
  ownTimers_.reset();
  ownWorker_.reset();
  ownRequests_.reset();
  // An archive already going up is finished (its client cannot be cancelled); none starts now.
  ownUploads_.reset();
}

void ProgramAccounts::PollReplies(const std::string& reason) {
  support_->PollReplies(reason);
}

std::string ProgramAccounts::AccessToken() {
  auto session = sessions_->Current();
  return session ? session->accessToken : std::string();
}

} // namespace Quorvane::Entry
