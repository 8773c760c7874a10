// A new user's connect, end to end against the lab: the session is stored in and read back from
// the Secret Service (gnome-keyring on a private bus started for this program), the machine list
// from the lab's account service shows the machine off, the flow has it started, gets a broker
// session, brings the stream session up over the real transport to the lab machine and waits for
// the first decoded picture.
#include "app/account/AccountConnectServices.h"
#include "app/account/AccountTask.h"
#include "app/account/AuthSystemClient.h"
#include "app/account/ConnectFlow.h"
#include "app/account/MicrosoftSignIn.h"
#include "app/account/StreamConnectSession.h"
#include "app/account/WebKitSignInPresenter.h"
#include "app/account/testing/AccountsLab.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "lab/accounts/LabIdentityProvider.h"
#include "lab/accounts/LabPowerRoutes.h"
#include "lab/accounts/LabSignIn.h"
#include "lab/up/LabWorld.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/credentials/SecretCredentialStore.h"
#include "platform/settings/Settings.h"
#include "platform/testing/PrivateSessionBus.h"
#include "platform/testing/XvfbDisplay.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

namespace Quorvane::Account {
namespace {

using namespace std::chrono_literals;

Platform::Testing::PrivateSessionBus* gBus = nullptr;

class KeyringEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    gBus = new Platform::Testing::PrivateSessionBus();
    std::string error;
    ASSERT_TRUE(gBus->Start({.keyring = true}, &error)) << error;
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  }
  void TearDown() override {
    delete gBus;
    gBus = nullptr;
  }
};
[[maybe_unused]] auto* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// The first decoded picture of monitor 0 reaches the first-frame hook, as the renderer's first
// drawn frame would.
class FirstFrameSink final : public Stream::FrameSink {
public:
  FirstFrameSink(Platform::MainExecutor& main, std::weak_ptr<Stream::StreamManager> manager)
      : main_(main), manager_(std::move(manager)) {}
  bool Enqueue(const Video::VideoFrame&) override {
    if (!seen_.exchange(true))
      main_.Post([manager = manager_] {
        if (auto m = manager.lock())
          m->FirstFrameRendered();
      });
    return false;
  }

private:
  Platform::MainExecutor& main_;
  std::weak_ptr<Stream::StreamManager> manager_;
  std::atomic<bool> seen_{false};
};

// Runs the GLib loop until `done` or the limit (a guard against a hang, not a timing).
bool Spin(const std::function<bool()>& done, int limitMs = 30000) {
  gint64 end = g_get_monotonic_time() + gint64(limitMs) * 1000;
  while (!done() && g_get_monotonic_time() < end)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(1000);
  return done();
}

// Signs in as a new user would: the window loads the identity provider's page (its certificate
// trusted for 127.0.0.1 only), the page chooses the account by script, the code is exchanged
// with the proof key and the identity is traded for a session at the auth service.
std::optional<QuorvaneSession> SignInThroughTheWindow(Testing::AccountsLab& lab) {
  Lab::LabIdentityProvider idp({lab.Files().serverPem, lab.Files().serverKeyPem, "lab-client"});
  std::string error;
  EXPECT_TRUE(idp.Start(&error)) << error;
  idp.AddAccount({"ms-ann", "ann@lab", "Ann"});
  idp.ChooseAutomatically(0);
  Platform::GlibMainExecutor main;
  Platform::ThreadSerialQueue worker("flow-lab-signin");
  Platform::SoupHttpClient http(Platform::SoupHttpClient::Options{lab.Files().caPem.string()});
  WebKitSignInPresenter::Options options;
  options.trustedCertificateForHost = std::make_pair(lab.Files().serverPem.string(), "127.0.0.1");
  WebKitSignInPresenter presenter(options);
  MicrosoftSignIn::Environment env{.main = &main,
                                   .worker = &worker,
                                   .http = &http,
                                   .presenter = &presenter,
                                   .log = [](std::string_view) {}};
  env.endpoints.loginOrigin = idp.Origin();
  env.endpoints.graphOrigin = idp.Origin();
  env.endpoints.clientId = "lab-client";
  env.endpoints.fixedHosts = {"127.0.0.1"};
  std::optional<MicrosoftSignIn::Result> result;
  {
    MicrosoftSignIn signIn(std::move(env));
    signIn.SignIn([&](MicrosoftSignIn::Result r) { result = std::move(r); });
    EXPECT_TRUE(Spin([&] { return result.has_value(); }));
  }
  Spin([] { return false; }, 200); // the closed window goes at an idle turn
  idp.Stop();
  if (!result || !std::holds_alternative<MicrosoftIdentity>(*result)) {
    ADD_FAILURE() << "the sign-in window did not give an identity";
    return std::nullopt;
  }
  auto identity = std::get<MicrosoftIdentity>(*result);
  EXPECT_EQ(identity.email, "ann@lab");
  // The identity provider checked the verifier against the challenge before issuing the token.
  EXPECT_EQ(idp.TokensIssued(), 1u);

  Lab::LabSignIn routes(lab.Service());
  routes.AddUser("ann@lab", "ann");
  routes.AddIdentityToken(std::string(identity.accessToken.View()), identity.email);
  AuthSystemClient auth(lab.Service().Origin(), http, Platform::SystemClock::Shared(),
                        [](std::string_view) {});
  // Off the main thread, as the shell's sign-in method runs it.
  std::optional<std::variant<QuorvaneSession, AuthSystemError>> traded;
  worker.Post([&] {
    auto answer = auth.SignInMicrosoft(identity);
    main.Post([&traded, answer] { traded = answer; });
  });
  EXPECT_TRUE(Spin([&] { return traded.has_value(); }));
  if (!traded) {
    ADD_FAILURE() << "the auth service did not answer";
    return std::nullopt;
  }
  auto session = *traded;
  if (auto* failure = std::get_if<AuthSystemError>(&session)) {
    ADD_FAILURE() << failure->Description();
    return std::nullopt;
  }
  return std::get<QuorvaneSession>(session);
}

TEST(ConnectFlowLab, SignsInAndPowersTheMachineOnAndReachesTheFirstFrame) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-flow-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);

  auto stream = std::make_shared<Lab::StreamMachineShared>();
  Lab::LabWorldOptions worldOptions;
  worldOptions.stream = stream;
  Lab::LabWorld world(std::move(worldOptions));
  ASSERT_TRUE(world.Start().IsOk());
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
  Lab::LabAccounts::Options options;
  options.tenantId = world.TenantId();
  options.rendezvousUrls = {world.RendezvousUrl()};
  options.mintSessionToken = [&world] { return world.SessionToken(); };
  Testing::AccountsLab lab(options);
  lab.Service().AddUser("ann", "ann@lab");
  lab.Service().AddMachine(
      "ann",
      {{"machineUuid", world.MachineId()}, {"name", "Lab machine"}, {"amStatus", "assigned"}});

  // A signed-in user, as the sign-in leaves the store.
  static Platform::FakeClock clock;
  static Platform::ManualExecutor exec(clock); // decode lanes may post after the test
  static Health::Testing::TestNetworkHealth health(exec, clock);
  exec.RunPending();
  Platform::SecretCredentialStore credentials(
      [](std::string_view line) { ADD_FAILURE() << "keyring: " << line; });
  Platform::ThreadSerialQueue sessionIo("com.quorvane.test.session-io");
  SessionStore signInStore(credentials, clock, sessionIo, [](std::string_view) {});
  auto signedIn = SignInThroughTheWindow(lab);
  ASSERT_TRUE(signedIn);
  QuorvaneSession session = *signedIn;
  EXPECT_EQ(session.provider, "microsoft");
  session.obtainedAt = clock.WallSeconds(); // the flow's clock is the test's
  signInStore.Save(session);
  ASSERT_TRUE(sessionIo.RunAndWait([] {}, 60s)) << "the keyring write did not end";
  // The flow reads it through a store of its own, as the app would after a restart: nothing of
  // it is held in memory.
  SessionStore sessions(credentials, clock, sessionIo, [](std::string_view) {});
  ASSERT_TRUE(sessions.Current()) << "the session did not come back from the keyring";

  // The machine is off until the portal's start takes effect, 300 ms after it was accepted.
  Lab::LabPowerRoutes power(lab.Https(), world.MachineId(), 300ms, nullptr);
  Platform::ThreadSerialQueue worker("flow-lab");
  Platform::ThreadSerialQueue tokenWorker("flow-lab-token");
  MachineListCache cache(credentials);
  ApiClient::Environment api = lab.Environment();
  api.healthIfEnabled.reset(); // its reports would need the main thread
  AccountConnectServices services({.main = &exec,
                                   .worker = &worker,
                                   .tokenWorker = &tokenWorker,
                                   .clock = &clock,
                                   .sessions = &sessions,
                                   .cache = &cache,
                                   .api = api,
                                   .liveness =
                                       [&](const Machine&) {
                                         MachineLiveness l;
                                         l.known = true;
                                         l.registered = power.Running();
                                         return l;
                                       },
                                   .log = [](std::string_view) {}});

  Platform::MemorySettings settings;
  Stream::Testing::RecordingServices neighbours;
  Stream::BrokerEnvironment broker{.main = &exec,
                                   .optionalSettings = &settings,
                                   .clock = &Platform::SystemClock::Shared(),
                                   .pool = &Stream::WorkerPool::Shared(),
                                   .log = [](std::string_view) {}};
  Stream::Testing::SessionStandIns standIns(exec, clock);
  auto env = standIns.Environment(exec, clock, settings);
  neighbours.AnswerEvery(env);
  env.links = standIns.Links(Stream::MakeBrokerLinkFactory(broker));
  env.platform.log = [](std::string_view) {};
  auto made = Stream::MakeStreamSession(std::move(env));
  auto manager = std::move(made.manager);
  Stream::SessionFeatures& features = made.features;
  features.media.RefreshDecodeRenderers({{0, std::make_shared<FirstFrameSink>(exec, manager)}});
  StreamConnectSession connectSession(exec, manager, features.join, features.reconnect);

  std::vector<std::string> lines;
  ConnectFlowEnvironment flowEnv{.main = &exec,
                                 .clock = &clock,
                                 .services = &services,
                                 .session = &connectSession,
                                 .health = health.Get(),
                                 .log = [&](std::string_view line) { lines.emplace_back(line); }};
  auto flow = ConnectFlow::Create(flowEnv);
  std::vector<ConnectStage> stages;
  flow->onStage = [&](ConnectStage stage, int64_t, const std::string&) {
    if (stages.empty() || stages.back() != stage)
      stages.push_back(stage);
  };
  std::vector<std::string> powerRequests;
  // As the shell asks the portal: {"action": "start"} with the user's bearer; 2xx is accepted.
  ApiClient portal(api);
  flow->requestPowerOn = [&](const std::string& id, std::function<void(PowerOnRequest)> done) {
    powerRequests.push_back(id);
    RunAccountTask<ApiClient::Result>(
        worker, exec,
        [&](const CancelHandle& cancel) {
          return portal.Request("POST", ApiClient::Host::portal, Lab::LabPowerRoutes::kPortalPath,
                                nlohmann::json{{"action", "start"}}, session.accessToken.View(),
                                ApiClient::NewTraceId(), cancel);
        },
        [done](ApiClient::Result r) {
          PowerOnRequest request;
          request.accepted = r.answered && r.status >= 200 && r.status <= 299;
          done(request);
        });
  };

  std::optional<ConnectOutcome> outcome;
  flow->Run(world.MachineId(), [&](ConnectOutcome o) { outcome = std::move(o); });
  // Real requests and a real transport: the fake clock moves 10 ms per turn of the loop, so the
  // flow's waits pass in order while the network answers in real time.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!outcome && std::chrono::steady_clock::now() < end) {
    exec.Advance(10ms);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(outcome) << (lines.empty() ? "" : lines.back());
  EXPECT_TRUE(outcome->ok) << outcome->Dictionary().dump();
  EXPECT_EQ(stages,
            (std::vector<ConnectStage>{ConnectStage::findingMachine, ConnectStage::startingMachine,
                                       ConnectStage::authorising, ConnectStage::connecting,
                                       ConnectStage::startingDesktop, ConnectStage::connected}));
  EXPECT_EQ(powerRequests, std::vector<std::string>{world.MachineId()});
  EXPECT_TRUE(outcome->poweredOn);
  EXPECT_EQ(power.Starts(), 1u);
  EXPECT_EQ(outcome->machineName, "Lab machine");
  EXPECT_TRUE(manager->CurrentStatus().videoVisible);
  EXPECT_TRUE(std::regex_match(outcome->traceId, std::regex("[0-9a-f]{32}")));
  // The broker session was asked for with the run's trace id: beside the first lookup (a token
  // dropped, as the machine was off) and again once the machine was up.
  auto brokerRequests = lab.Https().Requests(Lab::LabAccounts::kBrokerPath);
  ASSERT_EQ(brokerRequests.size(), 2u);
  for (const auto& request : brokerRequests)
    EXPECT_EQ(request.Header("X-Quorvane-Trace-Id"), outcome->traceId);

  manager->Disconnect();
  exec.RunPending();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}

} // namespace
} // namespace Quorvane::Account
