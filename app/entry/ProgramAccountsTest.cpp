// The program's account side and the support parts wired to it, against the lab's account
// service and support portal on loopback: the shell's groups reach the real services with the
// entry's own session store, and the support code's reply loop, reading that session through the
// shell's account group, watches the signed-in user's reports, announces a new reply once and
// ends at sign-out and at quit.

#include "app/entry/ProgramAccounts.h"
#include "app/account/MachineList.h"
#include "app/account/StreamConnectSession.h"
#include "app/account/testing/AccountsLab.h"
#include "app/entry/ProgramHealth.h"
#include "app/stream/session/ReconnectWords.h"
#include "app/stream/testing/ManagerFixture.h"
#include "app/support/ShellSupport.h"
#include "app/ui/overlay/MenuHint.h"
#include "lab/support/LabSupportPortal.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/network/testing/ScriptedPathMonitor.h"
#include "platform/notify/Notifier.h"
#include "platform/notify/testing/RecordingNotifier.h"
#include "platform/testing/DeathTestStyle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace Quorvane::Entry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NullPresenter final : public Account::SignInPresenter {
public:
  void Open(const std::string&, Events) override {}
  void Load(const std::string&) override {}
  void Close() override {}
  void ClearWebsiteData() override {}
};

// The kiosk helper of a computer that has none installed: nothing asks it.
class AbsentHelper final : public Kiosk::HelperChannel {
public:
  void Send(Kiosk::Json, double, Done done) override {
    ADD_FAILURE() << "the helper was asked though it is not installed";
    done(std::nullopt);
  }
};

// One report with one support reply ("r-1", unread) and one of the user's own.
constexpr const char* kReports =
    R"({"reports":[{"reference":"BUG-7","title":"Audio drops","unread":1,"replies":[)"
    R"({"id":"r-1","from":"quorvane","unread":true,"body":"Fixed?"},)"
    R"({"id":"u-1","from":"user","unread":false,"body":"hi"}]}],"unread":1})";

// The credential store as the Secret Service stands for it, noting every call the main thread
// makes into it: that thread must never wait on D-Bus or a keyring prompt.
class MainThreadNotingStore final : public Platform::CredentialStore {
public:
  bool Write(const std::string& s, const std::string& a, const std::string& d) override {
    Note("write " + s);
    return inner.Write(s, a, d);
  }
  Platform::CredentialLookup Lookup(const std::string& s, const std::string& a) override {
    Note("lookup " + s);
    return inner.Lookup(s, a);
  }
  bool Delete(const std::string& s, const std::string& a) override {
    Note("delete " + s);
    return inner.Delete(s, a);
  }
  std::vector<std::string> OnMain() {
    std::lock_guard lock(mutex_);
    return onMain_;
  }
  Platform::MemoryCredentialStore inner;
  const std::thread::id main = std::this_thread::get_id();

private:
  void Note(std::string call) {
    std::lock_guard lock(mutex_);
    if (std::this_thread::get_id() == main)
      onMain_.push_back(std::move(call));
  }
  std::mutex mutex_; // guards onMain_; leaf
  std::vector<std::string> onMain_;
};

class ProgramAccountsTest : public Stream::Testing::ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // The app's network health as the program makes it, over a scripted path monitor; its probes
    // ask closed loopback ports. The session controller gets it as the program's does.
    programHealth = std::make_unique<ProgramHealth>(
        ProgramHealth::Environment{.main = &exec,
                                   .http = lab.Environment().http,
                                   .clock = &clock,
                                   .settings = &settings,
                                   .pathMonitor = &paths,
                                   .targets = {"127.0.0.1", 9, "127.0.0.1:9"},
                                   .log = [this](std::string_view line) { Record(line); }});
    MakeManager();
    programHealth->FollowSession(manager->ConnectionStateValue());
    connectSession = std::make_unique<Account::StreamConnectSession>(exec, manager, features->join,
                                                                     features->reconnect);
    lab.Service().AddUser("ann", "ann@lab");
    lab.Service().AddMachine("ann", {{"machineUuid", "m-ann"}, {"name", "Studio"}});
    token = lab.Service().IssueAccessToken("ann");
    portal = std::make_unique<Lab::LabSupportPortal>(lab.Https(), token);
    portal->SetReports(kReports);
  }
  void TearDown() override {
    support.reset(); // its reads of the account group end before that goes
    accounts.reset();
    connectSession.reset();
    manager.reset();
    programHealth.reset();
    EXPECT_EQ(credentials.OnMain(), std::vector<std::string>{})
        << "the main thread called the credential store";
    ManagerFixture::TearDown();
  }
  ProgramAccounts::Environment AccountsEnvironment() {
    return {.main = exec,
            .clock = clock,
            .settings = settings,
            .http = *lab.Environment().http,
            .credentials = credentials,
            .presenter = presenter,
            .health = programHealth->Get(),
            .tenantTab = tenantTab,
            .session = *connectSession,
            .origins = {lab.Service().Origin(), lab.Service().Origin(), lab.Service().Origin()},
            // An ordinary computer: the helper is not installed, so it is never asked.
            .helper = &absentHelper,
            .helperInstalled = [] { return false; },
            .isKioskUser = [] { return false; },
            .isKioskShell = [] { return false; },
            .setLockdown = [](bool) {},
            .terminalReport =
                [](const std::string&, std::function<void(Shell::Json)> done) {
                  done(Shell::Json{{"ok", false}, {"error", "unavailable"}});
                },
            .log = [this](std::string_view line) { Record(line); }};
  }
  // `terminalReport`, when given, replaces the environment's.
  void Make(Account::ShellClientView::TerminalReporter terminalReport = nullptr,
            const std::function<void(ProgramAccounts::Environment&)>& adjust = nullptr) {
    ProgramAccounts::Environment env = AccountsEnvironment();
    if (terminalReport)
      env.terminalReport = std::move(terminalReport);
    if (adjust)
      adjust(env);
    accounts = std::make_unique<ProgramAccounts>(std::move(env));
    // As the program, the shell comes once the stored session has been read.
    bool known = false;
    accounts->WhenSessionKnown([&] { known = true; });
    ASSERT_TRUE(PumpUntil([&] { return known; }));
    accounts->Fill(shellEnv);

    // The support parts as the program makes them, on the same services.
    Support::ShellSupportOptions o{
        .main = &exec,
        .settings = &settings,
        .notifier = &notifier,
        .http = lab.Environment().http,
        .clock = &clock,
        .origins = {lab.Service().Origin(), lab.Service().Origin(), lab.Service().Origin()},
        .logFilePath = [] { return std::string("/logs/run.log"); },
        .timers = &timers, // the 300 s waits run only when the test says so
        .log = [this](std::string_view line) { Record(line); }};
    support = Support::MakeShellSupportParts(std::move(o));
    support->Fill(shellEnv);
  }
  // The program attaches the support parts once the shell exists (none here).
  void Attach() { support->Attach({}, shellEnv.accounts); }
  void Record(std::string_view line) {
    std::lock_guard lock(logMutex);
    log.emplace_back(line);
  }
  void SignIn() {
    Account::QuorvaneSession session;
    session.accessToken = token;
    session.user = {{"id", "ann"}, {"email", "ann@lab"}};
    session.obtainedAt = clock.WallSeconds();
    accounts->Sessions().Save(session);
  }
  // Runs main-thread tasks until `done` holds (the worker's answers arrive there).
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) {
      exec.RunPending();
      if (!done())
        std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  // The loop's next wait come due (each call 301 s on).
  std::chrono::steady_clock::time_point Later() {
    waited += 301s;
    return std::chrono::steady_clock::time_point{} + waited;
  }
  size_t Polls() { return lab.Https().Requests("/api/bugs/mine").size(); }
  bool Logged(const std::string& line) {
    std::lock_guard lock(logMutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  Account::Testing::AccountsLab lab;
  Platform::ScriptedPathMonitor paths;
  std::unique_ptr<ProgramHealth> programHealth;
  std::string token;
  std::unique_ptr<Lab::LabSupportPortal> portal;
  MainThreadNotingStore credentials;
  NullPresenter presenter;
  Platform::RecordingNotifier notifier;
  Platform::ManualSerialQueue timers;
  std::chrono::seconds waited{0};
  std::mutex logMutex; // guards log
  std::vector<std::string> log;
  AbsentHelper absentHelper;
  // The shell's neighbours the account and support sides fill, as the program hands them on.
  struct : Shell::ShellAccountGroups, Shell::ShellSupportGroups {
  } shellEnv;
  Overlay::TenantMenuTab tenantTab{settings, nullptr};
  // The session as the account side's connect flows see it (before the account side: it goes
  // last).
  std::unique_ptr<Account::StreamConnectSession> connectSession;
  std::unique_ptr<ProgramAccounts> accounts;
  std::unique_ptr<Support::ShellSupportParts> support;
};

TEST_F(ProgramAccountsTest, TheShellsGroupsReachTheServicesWithTheProgramsSession) {
  Make();
  ASSERT_TRUE(shellEnv.accounts && shellEnv.machines && shellEnv.api && shellEnv.makeConnectFlow &&
              shellEnv.branding && shellEnv.clientView && shellEnv.support &&
              shellEnv.diagnostics && shellEnv.clearStoredSession);
  EXPECT_EQ(accounts->AccessToken(), "");
  EXPECT_FALSE(shellEnv.accounts->Current());
  SignIn();
  EXPECT_EQ(accounts->AccessToken(), token);
  ASSERT_TRUE(shellEnv.accounts->Current()) << "the shell reads the program's store";

  std::optional<Shell::MachineListResult> list;
  shellEnv.machines->Fetch(token, "00112233445566778899aabbccddeeff", "ann",
                           [&](Shell::MachineListResult r) { list = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return list.has_value(); }));
  ASSERT_TRUE(list->ok) << list->errorCode << " " << list->message;
  ASSERT_EQ(list->machines.size(), 1u);
  EXPECT_EQ(list->machines[0].machineUuid, "m-ann");

  shellEnv.clearStoredSession();
  EXPECT_EQ(accounts->AccessToken(), "");
}

// The tenant's menu tab comes with the validation of the sign-in, and is kept for the next run.
TEST_F(ProgramAccountsTest, TheTenantsMenuTabComesWithTheValidationOfTheSignIn) {
  Make();
  SignIn();
  lab.Service().SetTenantSettings(
      {{"menuTab", {{"shape", "pill"}, {"size", "xlarge"}, {"color", "#a0b0c0"}}}});
  shellEnv.clientView->Start();
  ASSERT_TRUE(PumpUntil([&] { return tenantTab.Spec().shape == Overlay::MenuTabShape::pill; }));
  Overlay::MenuTabSpec taken{Overlay::MenuTabShape::pill, "xlarge", "#A0B0C0"};
  EXPECT_EQ(tenantTab.Spec(), taken);
  EXPECT_EQ(Overlay::TenantMenuTab(settings, nullptr).Spec(), taken) << "not kept";
}

// The page's machine records and the connect flow both judge a machine by its record's power
// state: without that, a running machine shows as powered off and a connect to it powers it on
// and waits for a machine that never registers.
TEST_F(ProgramAccountsTest, TheListAndTheConnectFlowJudgeMachinesByTheirPowerState) {
  Make();
  SignIn();
  struct Case {
    const char* powerState;
    const char* amStatus;
    Shell::MachineState state;
    const char* label;
  } cases[] = {
      {"running", "assigned", Shell::MachineState::ready, "Powered on"},
      {"Running", "offline", Shell::MachineState::ready, "Powered on"},
      {"stopped", "assigned", Shell::MachineState::offline, "Powered off"},
      {"suspended", "available", Shell::MachineState::offline, "Powered off"},
      {"", "assigned", Shell::MachineState::ready, "Powered on"},
      {"", "offline", Shell::MachineState::offline, "Powered off"},
  };
  lab.Service().ClearMachines("ann");
  for (size_t i = 0; i < std::size(cases); ++i)
    lab.Service().AddMachine("ann", {{"machineUuid", "m-" + std::to_string(i)},
                                     {"powerState", cases[i].powerState},
                                     {"amStatus", cases[i].amStatus}});
  std::optional<Shell::MachineListResult> list;
  shellEnv.machines->Fetch(token, "00112233445566778899aabbccddeeff", "ann",
                           [&](Shell::MachineListResult r) { list = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return list.has_value(); }));
  ASSERT_TRUE(list->ok) << list->errorCode;
  ASSERT_EQ(list->machines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto view = shellEnv.machines->View(list->machines[i]);
    EXPECT_EQ(view.state, c.state) << c.powerState << "/" << c.amStatus;
    EXPECT_EQ(view.label, c.label) << c.powerState << "/" << c.amStatus;
    // Only a record without a power state leaves the liveness unconfirmed.
    EXPECT_EQ(view.detail.find("Liveness not yet confirmed") != std::string::npos,
              std::string(c.powerState).empty())
        << c.powerState;
  }

  // A connect to the running machine goes straight to authorising; to the stopped one it asks
  // for a power-on first.
  lab.Service().ClearMachines("ann");
  lab.Service().AddMachine("ann", {{"machineUuid", "m-on"}, {"powerState", "running"}});
  lab.Service().AddMachine("ann", {{"machineUuid", "m-off"}, {"powerState", "stopped"}});
  for (const auto& [uuid, powersOn] : {std::pair{"m-on", false}, std::pair{"m-off", true}}) {
    auto flow = shellEnv.makeConnectFlow();
    ASSERT_TRUE(flow);
    // Held by the callbacks: the flow may still call them after the cancel below.
    struct Seen {
      bool authorising = false, powerOnAsked = false, ended = false;
    };
    auto seen = std::make_shared<Seen>();
    flow->SetOnStage([seen](const std::string& stage, int64_t, const std::string&) {
      seen->authorising = seen->authorising || stage == "authorising";
    });
    flow->SetRequestPowerOn([seen](std::function<void(Shell::PowerOnRequest)> done) {
      seen->powerOnAsked = true;
      done(Shell::PowerOnRequest{}); // refused: the flow ends
    });
    flow->Run(uuid, [seen](Shell::ConnectReport) { seen->ended = true; });
    ASSERT_TRUE(PumpUntil([&] { return seen->ended || seen->powerOnAsked || seen->authorising; }))
        << uuid;
    EXPECT_EQ(seen->powerOnAsked, powersOn) << uuid;
    EXPECT_EQ(seen->authorising, !powersOn) << uuid;
    flow->Cancel();
    manager->Disconnect();
    PumpUntil([&] { return seen->ended; });
  }
}

// The app's one network health reaches the session's reconnect words, the account side and the
// shell as the program wires them: with the path gone the shell's banner says offline, a connect
// ends at once with device_offline, the reconnect title says offline, and a request to the
// services that gets no answer (the account side's or the page's) is reported as the API's
// failure.
TEST_F(ProgramAccountsTest, OneNetworkHealthReachesTheSessionTheAccountSideAndTheShell) {
  Make();
  SignIn();
  ASSERT_EQ(shellEnv.networkHealth, &programHealth->Get()) << "the shell's banner";
  programHealth->Get().Start(); // as the shell starts it
  paths.Push({false, "ethernet"});
  ASSERT_TRUE(PumpUntil(
      [&] { return programHealth->Get().State() == Health::NetworkHealthState::offline; }));
  EXPECT_EQ(Health::NetworkHealthBanner(shellEnv.networkHealth->State())["title"],
            "This device is offline");

  auto flow = shellEnv.makeConnectFlow();
  ASSERT_TRUE(flow);
  std::optional<Shell::ConnectReport> outcome;
  flow->Run("m-ann", [&](Shell::ConnectReport o) { outcome = std::move(o); });
  ASSERT_TRUE(PumpUntil([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->errorCode.value_or(""), "device_offline");
  EXPECT_TRUE(lab.Https().Requests(Account::MachineListClient::kPluralPath).empty())
      << "an offline device looks for no machine";
  EXPECT_TRUE(programHealth->Get().UrgentReasons().empty());
  EXPECT_EQ(Stream::ReconnectTitle(manager->CurrentStatus(), &programHealth->Get()),
            "This device is offline\u2026");

  paths.Push({true, "ethernet"});
  lab.Https().Script(Account::MachineListClient::kPluralPath, {Lab::HttpsReply::Drop()});
  std::optional<Shell::MachineListResult> list;
  shellEnv.machines->Fetch(token, "00112233445566778899aabbccddeeff", "ann",
                           [&](Shell::MachineListResult r) { list = std::move(r); });
  auto apiFailures = [&] {
    size_t n = 0;
    for (const auto& failure : programHealth->Get().Tracker().failures)
      n += failure.second == Health::HealthSource::api;
    return n;
  };
  ASSERT_TRUE(PumpUntil([&] { return list.has_value() && apiFailures() > 0; }));

  // The page's power request goes through the shell's requester, and its lost answer counts too.
  const size_t before = apiFailures();
  lab.Https().Script("/api/machines/m-ann/power", {Lab::HttpsReply::Drop()});
  std::optional<Shell::ApiResponse> power;
  shellEnv.api->Post(Shell::ApiHost::machineManagement, "/api/machines/m-ann/power",
                     Shell::Json{{"action", "start"}}, token, std::nullopt, 20s,
                     [&](Shell::ApiResponse r) { power = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return power.has_value() && apiFailures() > before; }));
  EXPECT_EQ(power->status, std::nullopt);
}

// The health follows the session's connection as the program wires it: its probes hurry while
// the session is reconnecting, and no longer once it is back or has ended.
TEST_F(ProgramAccountsTest, TheHealthHurriesWhileTheSessionReconnects) {
  using Kind = Stream::ConnectionState::Kind;
  const std::set<std::string> hurried{"reconnect"}, calm;
  for (const auto& [kind, reasons] :
       {std::pair{Kind::reconnecting, hurried}, std::pair{Kind::connected, calm},
        std::pair{Kind::reconnecting, hurried}, std::pair{Kind::disconnected, calm}}) {
    Stream::ConnectionState state;
    state.kind = kind;
    manager->SetConnectionState(state);
    exec.RunPending();
    EXPECT_EQ(programHealth->Get().UrgentReasons(), reasons) << static_cast<int>(kind);
  }
}

TEST_F(ProgramAccountsTest, TheTerminalReportIsTheKioskSides) {
  std::vector<std::string> asked;
  Make([&](const std::string& name, std::function<void(Shell::Json)> done) {
    asked.push_back(name);
    done(Shell::Json{{"ok", true}, {"terminalName", name}, {"adapters", Shell::Json::array()}});
  });
  std::optional<Shell::Json> report;
  shellEnv.clientView->TerminalReport("term-7", [&](Shell::Json r) { report = std::move(r); });
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["terminalName"], "term-7");
  EXPECT_EQ(asked, std::vector<std::string>{"term-7"});
}

TEST_F(ProgramAccountsTest, TheKioskSessionShowsTheHelpersBrandingCache) {
  // By default the cache is the helper's folder, not wherever the program was started.
  EXPECT_EQ(AccountsEnvironment().kioskBrandingFolder,
            std::filesystem::path(Kiosk::kHelperBrandingFolder));
  std::string dir = (std::filesystem::temp_directory_path() / "qv-kbrand-XXXXXX").string();
  std::filesystem::path folder = mkdtemp(dir.data());
  std::ofstream(folder / "branding.json") << R"({"tenantId":"t-kiosk","photos":[]})";
  Make(nullptr, [&](ProgramAccounts::Environment& env) {
    env.kioskBrandingFolder = folder;
    env.isKioskUser = [] { return true; };
    env.isKioskShell = [] { return true; };
  });
  EXPECT_EQ(shellEnv.branding->LastTenantId(), "t-kiosk");
  std::filesystem::remove_all(folder);
}

// A collaborator the program forgot would otherwise be filled in with the real one (the Secret
// Service, libsoup's shared client, GIO's network monitor) where nothing shows it: neither side
// can be made without each (the compiler refuses), and an empty one handed over stops it.
static_assert(!std::is_default_constructible_v<ProgramAccounts::Environment>);
TEST_F(ProgramAccountsTest, EachSideRefusesToBeMadeWithoutACollaborator) {
  Platform::Testing::UseSafeDeathTestStyle();
  EXPECT_DEATH(Make(nullptr,
                    [](ProgramAccounts::Environment& e) {
                      const Account::ShellClientView::TerminalReporter none;
                      e.terminalReport = none;
                    }),
               "a required collaborator was given empty");

  // The network health's collaborators are required by their types (the build is their test);
  // a null one handed over stops it at once.
  Platform::Testing::UseSafeDeathTestStyle();
  Platform::PathMonitor* none = nullptr;
  EXPECT_DEATH(ProgramHealth({.main = &exec,
                              .http = lab.Environment().http,
                              .clock = &clock,
                              .settings = &settings,
                              .pathMonitor = none,
                              .log = [](std::string_view) {}}),
               "a required collaborator was given empty.*PathMonitor");
  EXPECT_NO_FATAL_FAILURE(ProgramHealth({.main = &exec,
                                         .http = lab.Environment().http,
                                         .clock = &clock,
                                         .settings = &settings,
                                         .pathMonitor = &paths,
                                         .targets = {"127.0.0.1", 9, "127.0.0.1:9"},
                                         .log = [](std::string_view) {}}));
  Make();
  EXPECT_TRUE(shellEnv.accounts) << "the whole set makes the account side";
}

// Answers "status" as the helper of a kiosk session and records what it is sent.
class RecordingHelper final : public Kiosk::HelperChannel {
public:
  void Send(Kiosk::Json request, double, Done done) override {
    sent.push_back(request);
    done(Kiosk::Json{{"ok", true}, {"enrolled", 1}, {"kioskSession", 1}});
  }
  Kiosk::Json LastReport() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it)
      if (it->value("cmd", "") == "session.report")
        return *it;
    return nullptr;
  }
  std::vector<Kiosk::Json> sent;
};

TEST_F(ProgramAccountsTest, TheKioskSessionReportsTheStreamAndTheSignInAsTheyAre) {
  RecordingHelper helper;
  Make(nullptr, [&](ProgramAccounts::Environment& env) {
    env.helper = &helper;
    env.helperInstalled = [] { return true; };
    env.isKioskUser = [] { return true; };
    env.isKioskShell = [] { return true; };
  });
  auto refresh = [&] {
    bool done = false;
    shellEnv.clientView->RefreshHelperStatus([&] { done = true; });
    EXPECT_TRUE(PumpUntil([&] { return done; }));
    return helper.LastReport();
  };
  EXPECT_EQ(refresh(), Kiosk::SessionReport(false, false));
  SignIn();
  manager->SetConnectionState({Stream::ConnectionState::Kind::connected});
  EXPECT_EQ(refresh(), Kiosk::SessionReport(true, true));
  manager->SetConnectionState(Stream::ConnectionState::Reconnecting(2));
  EXPECT_EQ(refresh(), Kiosk::SessionReport(true, true));
  manager->SetConnectionState({Stream::ConnectionState::Kind::disconnected});
  EXPECT_EQ(refresh(), Kiosk::SessionReport(false, true));
}

TEST_F(ProgramAccountsTest, RepliesAreWatchedForTheSignedInUserAndAnnouncedOnce) {
  Make();
  SignIn();
  Attach();
  ASSERT_TRUE(PumpUntil([&] { return !notifier.Posted().empty(); }));
  auto posted = notifier.Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, "support-reply-r-1");
  EXPECT_EQ(posted[0].reference, "BUG-7");
  EXPECT_EQ(posted[0].body, "Audio drops");
  ASSERT_EQ(Polls(), 1u);
  EXPECT_EQ(lab.Https().Requests("/api/bugs/mine")[0].Header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(support->Replies().Running());

  // The next turn of the loop (300 s on) and the panel's check see the same reply: no second
  // announcement.
  ASSERT_TRUE(PumpUntil([&] { return timers.DelayedCount() == 1; }));
  timers.RunDue(Later());
  // (the loop's poll has ended once it waits again: a check during a poll is skipped)
  ASSERT_TRUE(PumpUntil([&] { return Polls() == 2 && timers.DelayedCount() == 1; }));
  support->PollReplies("panel opened");
  ASSERT_TRUE(PumpUntil([&] { return Polls() == 3; }));
  // Polls run one after another on the support worker, each announcing before it ends: once a
  // later check has reached the portal, the panel's check has said all it will.
  support->PollReplies("barrier");
  ASSERT_TRUE(PumpUntil([&] { return Polls() == 4; }));
  EXPECT_EQ(notifier.Posted().size(), 1u);

  // Sign-out ends the loop: its pending wait comes due and polls nothing.
  shellEnv.support->StopReplyPolling();
  EXPECT_FALSE(support->Replies().Running());
  timers.RunDue(Later());
  support->Shutdown();
  EXPECT_EQ(Polls(), 4u);
}

TEST_F(ProgramAccountsTest, NobodySignedInEndsTheLoopAtItsFirstCheck) {
  Make();
  Attach();
  ASSERT_TRUE(PumpUntil([&] { return !support->Replies().Running(); }));
  support->Shutdown();
  EXPECT_EQ(Polls(), 0u);
  EXPECT_TRUE(notifier.Posted().empty());
  // After quit the shell's requests answer at once and start nothing.
  std::optional<json> answer;
  shellEnv.support->MyReports([&](json r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  shellEnv.support->StartReplyPolling();
  support->PollReplies("panel opened");
  support->Attach({}, shellEnv.accounts);
  EXPECT_FALSE(support->Replies().Running());
  EXPECT_EQ(Polls(), 0u);
}

// Quit while signed in: the loop ends, and a request of the user's answers at once.
TEST_F(ProgramAccountsTest, QuitEndsTheLoopOfTheSignedInUser) {
  Make();
  SignIn();
  Attach();
  ASSERT_TRUE(PumpUntil([&] { return !notifier.Posted().empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return timers.DelayedCount() == 1; }));
  support->Shutdown();
  support->Shutdown(); // twice is harmless
  EXPECT_FALSE(support->Replies().Running());
  timers.RunDue(Later());
  std::optional<json> answer;
  shellEnv.support->ReplyBug("BUG-7", "thanks", [&](json r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ(Polls(), 1u);
  EXPECT_TRUE(lab.Https().Requests("/api/bugs/mine/BUG-7/reply").empty());
}

// Marking seen and replying go to the report's routes, built by the support code from the
// reference the shell checked; each then checks for replies, and a reply's text is trimmed and
// must not be empty.
TEST_F(ProgramAccountsTest, MarkingSeenAndReplyingReachThePortal) {
  Make();
  SignIn();
  Attach();
  // The loop's first poll has ended once it waits (a check during a poll is skipped).
  ASSERT_TRUE(PumpUntil([&] { return Polls() == 1 && timers.DelayedCount() == 1; }));
  std::optional<json> seen, replied, empty, listed;
  shellEnv.support->MarkSeen("BUG-7", [&](json r) { seen = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return seen.has_value(); }));
  EXPECT_EQ(*seen, json({{"ok", true}}));
  EXPECT_EQ(lab.Https().Requests("/api/bugs/mine/BUG-7/seen").size(), 1u);
  shellEnv.support->ReplyBug("BUG-7", "  thanks \n", [&](json r) { replied = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return replied.has_value(); }));
  EXPECT_EQ((*replied)["ok"], true) << replied->dump();
  EXPECT_EQ((*replied)["reply"]["from"], "user") << "the portal's record of the reply";
  auto sent = lab.Https().Requests("/api/bugs/mine/BUG-7/reply");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"body":"thanks"})");
  EXPECT_TRUE(Logged("[Bug] reply sent on BUG-7"));
  EXPECT_EQ(Polls(), 3u) << "the loop's, then one check after each";
  shellEnv.support->ReplyBug("BUG-7", " \n ", [&](json r) { empty = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return empty.has_value(); }));
  EXPECT_EQ((*empty)["error"], "Type a reply first.");
  EXPECT_EQ(lab.Https().Requests("/api/bugs/mine/BUG-7/reply").size(), 1u) << "nothing sent";

  shellEnv.support->MyReports([&](json r) { listed = std::move(r); });
  ASSERT_TRUE(PumpUntil([&] { return listed.has_value(); }));
  EXPECT_EQ((*listed)["ok"], true);
  EXPECT_EQ((*listed)["unread"], 1);
}

} // namespace
} // namespace Quorvane::Entry
