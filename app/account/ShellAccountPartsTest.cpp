// The parts the program hands the shell, wired together: a stored session, the machine list and
// the broker session over the HTTP client, and the shell's connect attempt reaching a first
// picture on the session controller.

#include "app/account/ShellAccountParts.h"
#include "app/account/StreamConnectSession.h"
#include "app/kiosk/KioskHelperClient.h"
#include "app/stream/testing/ManagerFixture.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <thread>

namespace Quorvane::Account {
namespace {

using namespace std::chrono_literals;
using Platform::FakeHttpClient;

class NullPresenter final : public SignInPresenter {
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

class ShellAccountPartsTest : public Stream::Testing::ManagerFixture {
protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    connectSession =
        std::make_unique<StreamConnectSession>(exec, manager, features->join, features->reconnect);
    parts = MakeShellAccountParts(Options());
    parts->Fill(env);
  }
  ShellAccountOptions Options() {
    return {.main = &exec,
            .session = connectSession.get(),
            .clock = &clock,
            .http = &http,
            .credentials = &credentials,
            .sessions = &sessions,
            .cache = &cache,
            .origins = {"https://auth.test", "https://mm.test", "https://portal.test"},
            .presenter = &presenter,
            .health = health.Get(),
            .liveness =
                [](const Machine&) {
                  return MachineLiveness{true, true, false, false, {}};
                },
            .settings = &settings,
            .isKioskSession = [] { return false; },
            .applyMenuTab = [](const std::optional<nlohmann::json>&) {},
            .helper = &absentHelper,
            .helperInstalled = [] { return false; },
            .isKioskUser = [] { return false; },
            .isKioskShell = [] { return false; },
            .setLockdown = [](bool) {},
            .terminalReport = [](const std::string&,
                                 std::function<void(Json)> done) { done(Json::object()); },
            .log = [](std::string_view) {}};
  }
  // Runs main-thread tasks (the worker's answers among them) until `done` holds.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      exec.RunPending();
      if (!done())
        std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  FakeHttpClient http;
  AbsentHelper absentHelper;
  Platform::MemoryCredentialStore credentials;
  Platform::ManualSerialQueue sessionIo; // its writes are not looked at here
  SessionStore sessions{credentials, clock, sessionIo, [](std::string_view) {}};
  MachineListCache cache{credentials};
  NullPresenter presenter;
  Shell::ShellAccountGroups env;
  std::unique_ptr<StreamConnectSession> connectSession;
  std::unique_ptr<ShellAccountParts> parts;
};

TEST_F(ShellAccountPartsTest, FillsTheShellAndItsConnectReachesTheFirstPicture) {
  ASSERT_TRUE(env.accounts && env.machines && env.api && env.makeConnectFlow && env.branding &&
              env.clientView);
  EXPECT_FALSE(env.clientView->IsKioskMode()) << "no helper installed";
  EXPECT_TRUE(parts->Photos());
  EXPECT_FALSE(env.branding->Remembered());

  QuorvaneSession session;
  session.accessToken = "access-1";
  session.user = {{"id", "u1"}};
  session.obtainedAt = clock.WallSeconds();
  sessions.Save(session);
  ASSERT_TRUE(env.accounts->Current());
  http.Route("GET", "https://auth.test/api/user/assignments/my-machines",
             [](const Platform::HttpRequest&) {
               return FakeHttpClient::Reply(
                   200, R"({"machines":[{"uuid":"m-1","name":"Studio","amStatus":"assigned"}]})");
             });
  http.Route("POST", "https://auth.test/api/user/broker/session", [](const Platform::HttpRequest&) {
    return FakeHttpClient::Reply(200, R"({"token":"st","rendezvousUrls":["wss://rv"]})");
  });

  auto flow = env.makeConnectFlow();
  ASSERT_TRUE(flow);
  std::vector<std::string> stages;
  flow->SetOnStage([&](const std::string& s, int64_t, const std::string&) { stages.push_back(s); });
  std::optional<Shell::ConnectReport> outcome;
  flow->Run("m-1", [&](Shell::ConnectReport o) { outcome = std::move(o); });
  ASSERT_TRUE(PumpUntil([&] { return !links.empty(); }));
  EXPECT_EQ(links.back()->token, "st");
  manager->LinkEstablished(*links.back(), "direct");
  manager->SetVideoVisible(true);
  ASSERT_TRUE(PumpUntil([&] {
    exec.Advance(100ms);
    return outcome.has_value();
  }));
  EXPECT_TRUE(outcome->ok) << outcome->dictionary.dump();
  EXPECT_EQ(outcome->lastStage, "connected");
  EXPECT_EQ(stages.front(), "finding-machine");

  // The list the shell reads is the same service's, with the state from the full record.
  std::optional<Shell::MachineListResult> list;
  env.machines->Fetch("access-1", "trace", "u1", [&](Shell::MachineListResult r) { list = r; });
  ASSERT_TRUE(PumpUntil([&] { return list.has_value(); }));
  ASSERT_TRUE(list->ok);
  ASSERT_EQ(list->machines.size(), 1u);
  EXPECT_EQ(env.machines->View(list->machines[0]).state, Shell::MachineState::ready);
}

// Sign-out forgets the user's machine list where the list cache keeps it, even when that is not
// the credential store the parts were given for the rest.
TEST_F(ShellAccountPartsTest, SignOutForgetsTheListInTheCachesOwnStore) {
  Platform::MemoryCredentialStore listStore;
  MachineListCache listCache{listStore};
  ShellAccountOptions o = Options();
  o.cache = &listCache;
  auto own = MakeShellAccountParts(std::move(o));
  Shell::ShellAccountGroups ownEnv;
  own->Fill(ownEnv);
  Machine machine;
  machine.machineUuid = "m-1";
  machine.name = "Studio";
  listCache.Save({machine}, clock.WallSeconds(), "u1");
  ASSERT_TRUE(listCache.Load("u1", clock.WallSeconds()));
  ownEnv.accounts->ForgetCachedMachines("u1"); // on the worker: the store may block
  EXPECT_TRUE(PumpUntil([&] { return !listCache.Load("u1", clock.WallSeconds()); }));
}

} // namespace
} // namespace Quorvane::Account
