// The shell's account services over the real session store and auth client (on the fake HTTP
// client, a worker queue and the manual executor), and its machine directory over the connect
// services.

#include "app/account/ShellAccountServices.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <unistd.h>

namespace Quorvane::Account {
namespace {

using namespace std::chrono_literals;
using Platform::FakeHttpClient;

class ShellAccounts : public ::testing::Test {
protected:
  void SetUp() override {
    main.RunPending(); // this thread is the main one
    services = std::make_unique<ShellAccountServices>(ShellAccountServices::Environment{
        &main, &worker, &clock, &sessions, &auth, nullptr, &cache});
  }
  // Runs the worker's request and the answer it posted back.
  void Settle() {
    ASSERT_TRUE(worker.RunAndWait([] {}, 10s));
    main.RunPending();
  }

  Platform::ManualExecutor main;
  Platform::FakeClock& clock = main.Clock();
  Platform::ThreadSerialQueue worker{"test.accounts"};
  FakeHttpClient http;
  Platform::MemoryCredentialStore credentials;
  MachineListCache cache{credentials};
  Platform::ManualSerialQueue sessionIo; // the store's writes land when a test runs it
  SessionStore sessions{credentials, clock, sessionIo, [](std::string_view) {}};
  AuthSystemClient auth{"https://auth.test", http, clock, [](std::string_view) {}};
  std::unique_ptr<ShellAccountServices> services;
};

TEST_F(ShellAccounts, MagicLinkSignInSavesTheWholeSessionAndSignOutClearsIt) {
  http.Route("POST", "https://auth.test/api/auth/request", [](const Platform::HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"requestToken":"a/b?c#d"})");
  });
  std::optional<std::variant<std::string, Shell::AuthFailure>> requested;
  services->RequestMagicLink("ann@lab", [&](auto r) { requested = r; });
  Settle();
  ASSERT_TRUE(requested);
  ASSERT_EQ(std::get<std::string>(*requested), "a/b?c#d");

  // The token is one path segment; pending, then an empty token is no sign-in, then a session.
  const std::string poll = "https://auth.test/api/auth/token/a%2Fb%3Fc%23d";
  std::vector<std::pair<int, std::string>> answers = {
      {202, "{}"},
      {200, R"({"access_token":""})"},
      {200, R"({"access_token":"tok","user":{"id":"u1","email":"ann@lab"},"tenant":{"id":"t"}})"}};
  std::vector<Shell::MagicLinkStatus> seen;
  for (const auto& [status, body] : answers) {
    http.Route("GET", poll, [status = status, body = body](const Platform::HttpRequest&) {
      return FakeHttpClient::Reply(status, body);
    });
    services->PollMagicLink("a/b?c#d", [&](Shell::MagicLinkStatus s) { seen.push_back(s); });
    Settle();
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].state, Shell::MagicLinkState::pending);
  EXPECT_EQ(seen[1].state, Shell::MagicLinkState::error);
  EXPECT_EQ(seen[1].error, "malformed token response");
  EXPECT_FALSE(seen[1].session);
  ASSERT_EQ(seen[2].state, Shell::MagicLinkState::authenticated);
  ASSERT_TRUE(seen[2].session);
  EXPECT_EQ(seen[2].session->accessToken, "tok");
  EXPECT_EQ(seen[2].session->userKey, "u1");
  EXPECT_FALSE(sessions.Load()) << "the shell decides when to store";

  services->Save(*seen[2].session);
  auto stored = sessions.Load();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->provider, "magic-link") << "what the shell does not carry is kept";
  EXPECT_EQ(services->Current()->tenant, nlohmann::json({{"id", "t"}}));

  Machine machine;
  machine.machineUuid = "m-1";
  MachineListCache(credentials).Save({machine}, clock.WallSeconds(), "u1");
  ASSERT_TRUE(MachineListCache(credentials).Load("u1", clock.WallSeconds()));
  services->ForgetCachedMachines("u1");
  Settle(); // the worker deletes it
  EXPECT_FALSE(MachineListCache(credentials).Load("u1", clock.WallSeconds()));
  sessionIo.RunPending();
  EXPECT_TRUE(credentials.Read(SessionStore::kService, SessionStore::kAccount));
  services->Clear();
  EXPECT_FALSE(services->Current());
  EXPECT_FALSE(sessions.Load());
  sessionIo.RunPending();
  EXPECT_FALSE(credentials.Read(SessionStore::kService, SessionStore::kAccount));
}

// The shell hears of each end of the sign-in: on the main thread at once (the sign-out's page
// comes after), from another thread through the main thread, and not once the services went.
TEST_F(ShellAccounts, EndsOfTheSignInAreToldOnTheMainThread) {
  int told = 0;
  services->WatchSignInEnds([&] {
    EXPECT_TRUE(main.IsMainThread());
    ++told;
  });
  QuorvaneSession ann;
  ann.accessToken = WipedString("tok-ann");
  ann.user = Json{{"id", "ann"}};
  sessions.Save(ann); // the first sign-in the store has heard of since it was read
  sessions.Clear();
  EXPECT_EQ(told, 2) << "told before the call returned";
  sessions.Save(ann);
  QuorvaneSession bob = ann;
  bob.accessToken = WipedString("tok-bob");
  std::thread([&] { sessions.Save(bob); }).join();
  EXPECT_EQ(told, 2);
  main.RunPending();
  EXPECT_EQ(told, 3);
  sessions.Save(bob); // the same sign-in again
  EXPECT_EQ(told, 3);
  std::thread([&] { sessions.Clear(); }).join();
  services.reset();
  main.RunPending();
  EXPECT_EQ(told, 3);
}

TEST_F(ShellAccounts, FailuresAreReadableAndAWindowlessSignInFailsAtOnce) {
  http.Route("POST", "https://auth.test/api/auth/request", [](const Platform::HttpRequest&) {
    return FakeHttpClient::Reply(403, R"({"message":"Not allowed."})");
  });
  std::optional<std::variant<std::string, Shell::AuthFailure>> requested;
  services->RequestMagicLink("ann@lab", [&](auto r) { requested = r; });
  Settle();
  ASSERT_TRUE(requested);
  auto* failure = std::get_if<Shell::AuthFailure>(&*requested);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->description.empty());
  EXPECT_FALSE(failure->pendingApproval);

  // Without a sign-in window the identity-provider button fails at once, readably.
  std::optional<std::variant<Shell::UserSession, Shell::AuthFailure>> signedIn;
  services->SignInWithIdentityProvider([&](auto r) { signedIn = r; });
  ASSERT_TRUE(signedIn);
  EXPECT_TRUE(std::holds_alternative<Shell::AuthFailure>(*signedIn));
  bool cleared = false;
  services->ClearWebsiteData([&] { cleared = true; });
  EXPECT_TRUE(cleared);
}

// At quit the services go while answers of their requests may wait in the main queue: those
// answers are dropped, never run against the services that went.
TEST_F(ShellAccounts, AnswersThatArriveAfterTheServicesWentAreDropped) {
  http.Route("POST", "https://auth.test/api/auth/request", [](const Platform::HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"requestToken":"r"})");
  });
  http.Route("GET", "https://auth.test/api/auth/token/r", [](const Platform::HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"access_token":"tok","user":{"id":"u1"}})");
  });
  int answers = 0;
  services->RequestMagicLink("ann@lab", [&](auto) { ++answers; });
  services->PollMagicLink("r", [&](Shell::MagicLinkStatus) { ++answers; });
  ASSERT_TRUE(worker.RunAndWait([] {}, 10s)); // both answers now wait on the main thread
  services.reset();
  main.RunPending();
  EXPECT_EQ(answers, 0);
}

// The identity provider's window, closed by the test.
class ClosingPresenter final : public SignInPresenter {
public:
  void Open(const std::string&, Events e) override { events = std::move(e); }
  void Load(const std::string&) override {}
  void Close() override {}
  void ClearWebsiteData() override {}
  Events events;
};

// The identity provider's window answers on the main thread whenever the user acts: an answer
// while the services live reaches the page; one after they went is dropped.
TEST_F(ShellAccounts, AWindowAnswerAfterTheServicesWentIsDropped) {
  ClosingPresenter presenter;
  MicrosoftSignIn::Environment signInEnv{.main = &main,
                                         .worker = &worker,
                                         .http = &http,
                                         .presenter = &presenter,
                                         .log = [](std::string_view) {}};
  MicrosoftSignIn signIn(std::move(signInEnv));
  auto make = [&] {
    return std::make_unique<ShellAccountServices>(ShellAccountServices::Environment{
        &main, &worker, &clock, &sessions, &auth, &signIn, &cache});
  };
  int answers = 0;
  services = make();
  services->SignInWithIdentityProvider([&](auto r) {
    ++answers;
    EXPECT_TRUE(std::holds_alternative<Shell::AuthFailure>(r));
  });
  ASSERT_TRUE(presenter.events.closed);
  presenter.events.closed();
  EXPECT_EQ(answers, 1) << "a closed window while the services live was not answered";

  services = make();
  services->SignInWithIdentityProvider([&](auto) { ++answers; });
  services.reset();
  presenter.events.closed();
  main.RunPending();
  EXPECT_EQ(answers, 1);
}

class FakeConnectServices final : public ConnectServices {
public:
  std::optional<QuorvaneSession> CurrentSession() override { return session; }
  void FetchMachines(const QuorvaneSession& s, const std::string&,
                     std::function<void(MachineListResult)> done) override {
    keys.push_back(s.UserKey());
    if (hold)
      held = std::move(done); // answered later, as the real services do from the main queue
    else
      done(next);
  }
  void Authorise(const std::string&, std::string_view, const std::string&,
                 std::function<void(SessionTokenResult)>) override {}
  MachineLiveness Liveness(const Machine& machine) override {
    MachineLiveness l;
    l.known = true;
    l.registered = machine.machineUuid == "up";
    return l;
  }
  std::optional<QuorvaneSession> session;
  MachineListResult next;
  std::vector<std::string> keys;
  bool hold = false;
  std::function<void(MachineListResult)> held;
};

TEST(ShellMachineDirectory, ListsInTheShellsFormAndViewsByTheFullRecord) {
  FakeConnectServices connect;
  Platform::FakeClock clock;
  ShellMachineDirectory directory(connect, clock);
  auto machine = [](const std::string& id, AmStatus status) {
    Machine m;
    m.machineUuid = id;
    m.name = "Desk " + id;
    m.amStatus = status;
    m.ramGB = 64;
    m.maintenanceReason = status == AmStatus::maintenance ? "Disk swap" : "";
    return m;
  };
  connect.next.ok = true;
  connect.next.machines = {machine("up", AmStatus::assigned), machine("down", AmStatus::assigned),
                           machine("fix", AmStatus::maintenance)};
  std::optional<Shell::MachineListResult> got;
  directory.Fetch("tok", "trace", "u9", [&](Shell::MachineListResult r) { got = r; });
  ASSERT_TRUE(got && got->ok);
  ASSERT_EQ(got->machines.size(), 3u);
  EXPECT_EQ(got->machines[0].name, "Desk up");
  EXPECT_EQ(got->machines[0].ramGB, 64);
  EXPECT_EQ(connect.keys, std::vector<std::string>{"u9"}) << "cached under the shell's key";

  EXPECT_EQ(directory.View(got->machines[0]).state, Shell::MachineState::ready);
  EXPECT_TRUE(directory.View(got->machines[0]).connectable);
  EXPECT_EQ(directory.View(got->machines[1]).state, Shell::MachineState::offline);
  EXPECT_EQ(directory.View(got->machines[2]).state, Shell::MachineState::maintenance);

  // The stored session's own key when it is the one asking.
  QuorvaneSession s;
  s.accessToken = "tok";
  s.user = {{"email", "Ann@Lab"}};
  connect.session = s;
  directory.Fetch("tok", "trace", "ignored", [](Shell::MachineListResult) {});
  EXPECT_EQ(connect.keys.back(), "ann@lab");
}

// The list's answer waits in the main queue when the directory goes at quit: it is dropped.
TEST(ShellMachineDirectory, AListArrivingAfterTheDirectoryWentIsDropped) {
  FakeConnectServices connect;
  Platform::FakeClock clock;
  auto directory = std::make_unique<ShellMachineDirectory>(connect, clock);
  connect.hold = true;
  connect.next.ok = true;
  connect.next.machines = {Machine{}};
  bool answered = false;
  directory->Fetch("tok", "trace", "u9", [&](Shell::MachineListResult) { answered = true; });
  ASSERT_TRUE(connect.held);
  directory.reset();
  connect.held(connect.next);
  EXPECT_FALSE(answered);
}

} // namespace
} // namespace Quorvane::Account

namespace Quorvane::Account {
namespace {

// The page's form of a tenant branding, remembered through the store, and its cached photos.
TEST(ShellBranding, ReadsRemembersAndServesPhotosInThePagesForm) {
  auto root =
      std::filesystem::temp_directory_path() / ("shell-branding-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "kiosk");
  Platform::ManualExecutor main;
  main.RunPending();
  Platform::ThreadSerialQueue worker("test.branding");
  Platform::MemorySettings settings;
  FakeHttpClient http;
  const std::string photo = "not really a jpeg";
  const std::string digest = Sha256Hex(photo);
  http.Route("GET", "https://auth.test" + BrandingStore::PhotoPath("t/1", digest),
             [&](const Platform::HttpRequest&) { return FakeHttpClient::Reply(200, photo); });
  ApiClient::Origins origins = ApiClient::Origins::Compiled();
  origins.auth = "https://auth.test";
  auto store = BrandingStore::Create({.main = &main,
                                      .worker = &worker,
                                      .settings = &settings,
                                      .api = {.http = &http,
                                              .clock = &main.Clock(),
                                              .log = [](std::string_view) {},
                                              .origins = origins},
                                      .appSupportRoot = root / "support",
                                      .kioskFolder = root / "kiosk",
                                      .isKioskSession = [] { return false; },
                                      .log = [](std::string_view) {}});
  std::vector<std::string> tabs;
  ShellBranding branding(std::move(store), [&](const std::optional<nlohmann::json>& tab) {
    tabs.push_back(tab ? tab->dump() : "none");
  });

  EXPECT_FALSE(branding.Read(nlohmann::json{{"accent", "#fff"}})) << "no display name";
  EXPECT_FALSE(branding.Read("Acme"));
  nlohmann::json value = {{"displayName", "Acme"}, {"photos", {{{"sha256", digest}}}}};
  auto read = branding.Read(value);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["photos"][0]["url"], "quorvane-app://branding/" + digest);

  EXPECT_FALSE(branding.Remembered());
  branding.Remember("t/1", *read);
  EXPECT_EQ(branding.LastTenantId(), "t/1");
  branding.PrefetchPhotos(*read, "tok", "t/1");
  ASSERT_TRUE(worker.RunAndWait([] {}, 10s));
  main.RunPending();
  EXPECT_EQ(branding.CachedPhoto(digest), photo);
  auto remembered = branding.Remembered();
  ASSERT_TRUE(remembered);
  EXPECT_EQ((*remembered)["displayName"], "Acme");
  EXPECT_EQ((*remembered)["photos"].size(), 1u);

  branding.ApplyMenuTab(nlohmann::json{{"title", "Help"}});
  branding.ApplyMenuTab(std::nullopt);
  EXPECT_EQ(tabs, (std::vector<std::string>{R"({"title":"Help"})", "none"}));
  branding.ForgetRemembered();
  EXPECT_FALSE(branding.Remembered());
  std::filesystem::remove_all(root);
}

} // namespace
} // namespace Quorvane::Account
