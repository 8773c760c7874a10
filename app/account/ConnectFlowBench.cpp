// What the connect flow adds to a connect: ConnectFlow.run from the user's choice to the first
// decoded picture against the lab (machine list, broker session, stream session, first frame),
// beside a bare transport connect to the same lab machine up to its first decoded picture, in the
// same run: ct_client_connect with the lab's session token, the hello, and the stream's bytes cut
// and decoded by the same pipeline the app uses. Median and 95th percentile of 20 runs each;
// progress goes to stderr.
//
//   connect_flow_bench [--benchmark_format=json]

#include "app/account/AccountConnectServices.h"
#include "app/account/ConnectFlow.h"
#include "app/account/StreamConnectSession.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/link/MessageRouter.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/stream/testing/StreamHarness.h"
#include "lab/accounts/LabAccounts.h"
#include "lab/netbench/BenchReport.h"
#include "lab/pki/LabPki.h"
#include "lab/up/LabWorld.h"
#include "platform/credentials/CredentialStore.h"
#include "platform/settings/Settings.h"
#include "transport/api/quorvane_transport.h"
#include "wire/MessageCutter.h"
#include "wire/StreamMessages.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>

using namespace Quorvane;
using namespace Quorvane::Account;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Each of the two series runs up to this many times, and a failed run ends its own series early.
// With 20 samples the median is the eleventh smallest time and the 95th percentile the second
// largest.
constexpr int kRuns = 20;

// Takes the samples by value, so sorting leaves the caller's vector in run order. An empty vector
// gives 0, which is what a series shows when its first run fails.
double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolating. For 20 values and p = 0.95, 0.95 * 19 + 0.5 =
  // 18.55, cut to index 18; for p = 0.5 it is 9.5 + 0.5 = 10. The min keeps the index inside the
  // vector.
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// Stands in for the renderer: the first picture after a Reset() is passed to the stream manager as
// the first rendered frame, and no picture is drawn or kept.
class FirstFrameSink final : public Stream::FrameSink {
public:
  FirstFrameSink(Platform::MainExecutor& main, std::weak_ptr<Stream::StreamManager> manager)
      : main_(main), manager_(std::move(manager)) {}
  bool Enqueue(const Video::VideoFrame&) override {
    // The atomic exchange lets one caller through even if two pictures arrive together, so the
    // manager is told once per Reset(). The posted task captures the weak pointer rather than the
    // sink, so it may run after either is gone.
    if (!seen_.exchange(true))
      main_.Post([manager = manager_] {
        if (auto m = manager.lock())
          m->FirstFrameRendered();
      });
    return false;
  }
  // Arms the sink for another run. Without it only the first run would report a picture, because
  // the same sink serves the whole series.
  void Reset() { seen_ = false; }

private:
  // Borrowed, so the executor has to outlive the sink.
  Platform::MainExecutor& main_;
  std::weak_ptr<Stream::StreamManager> manager_;
  std::atomic<bool> seen_{false};
};

// The stream's bytes as they arrive on the transport's thread: whole messages cut, the video
// ones decoded into the harness's sinks.
struct BareReader {
  // Held for a whole callback, so the cutter's state and the order of decoding hold even if two
  // callbacks overlap.
  std::mutex mutex;
  // Lives across callbacks because a chunk of bytes need not end where a message ends.
  Stream::MessageCutter cutter;
  // Borrowed from BareConnect(), which sets it before the callback is registered; OnBytes() uses
  // it without a null check.
  Stream::Testing::TestSession* session = nullptr;
  std::optional<uint16_t> machineCaps;

  static void OnBytes(void* context, const uint8_t* bytes, size_t length) {
    auto* reader = static_cast<BareReader*>(context);
    std::lock_guard<std::mutex> lock(reader->mutex);
    std::vector<Stream::CutMessage> messages;
    // One chunk may complete no message, one or several, hence the vector. Of the sorted result
    // only the video messages are used; the rest are dropped.
    reader->cutter.Feed({bytes, length}, messages);
    auto routed = Stream::SortMessages(std::move(messages), {}, reader->machineCaps);
    for (const auto& message : routed.video)
      Stream::DispatchMessage(message.type, message.body, *reader->session);
  }
};

// One bare connect to the first decoded picture; its time in ms, or nothing when it failed.
std::optional<double> BareConnect(const Lab::LabWorld& world) {
  auto harness = Stream::Testing::TestSession::Make({});
  // These named strings keep the characters alive behind the raw pointers stored in the config.
  const std::string url = world.RendezvousUrl(), stun = world.StunEndpoint();
  const char* urls[] = {url.c_str()};
  ct_client_config config{};
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 1;
  config.stun_endpoint = stun.c_str();
  config.path_preference = CT_PATH_AUTO;
  ct_client* client = nullptr;
  // Nothing needs freeing on this path. The harness and the client are made before the clock
  // starts, so their cost is not in the result.
  if (ct_client_create(&config, &client) != 0)
    return std::nullopt;
  BareReader reader;
  reader.session = harness.get();
  auto t0 = Clock::now();
  ct_session* session = nullptr;
  // A zero return with no session still counts as a failed connect, since the steps below use the
  // pointer.
  bool up = ct_client_connect(client, world.SessionToken().c_str(), world.MachineId().c_str(),
                              &session) == 0 &&
            session != nullptr;
  if (up) {
    // The receiver goes in before the hello is sent, so bytes that answer the hello find it in
    // place.
    ct_session_on_recv(session, &BareReader::OnBytes, &reader);
    auto hello = Stream::MakeHelloMessage(Stream::Capabilities::ClientWord(false, false),
                                          Stream::Capabilities::ClientWord2(false), 0);
    // A failed send skips the wait. Otherwise the harness is pumped until its first sink has
    // counted a picture, for at most 30 seconds.
    up = ct_session_send(session, hello.data(), hello.size()) == 0 &&
         harness->PumpUntil([&] { return harness->sinks[0]->Count() > 0; }, 30s);
  }
  // Read before the teardown, so closing the session is not measured.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Tested apart from the success flag, so a session whose hello or picture failed is released
  // too. It is closed while the reader still exists, because the callback holds a pointer to it.
  if (session) {
    ct_session_close(session);
    ct_session_free(session);
  }
  ct_client_free(client);
  return up ? std::optional<double>(ms) : std::nullopt;
}

// Turns the default GLib loop without blocking and sleeps 200 microseconds only when nothing was
// ready, which keeps the polling error small beside times in milliseconds. The condition is tested
// once more at the end, so one met on the last turn counts.
bool Spin(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(200);
  return done();
}

} // namespace

int main(int argc, char** argv) {
  Bench::Report report("connect_flow_bench", argc, argv);
  Bench::Row flowRow, bareRow;
  flowRow.name = "connect_flow/run_to_first_frame";
  bareRow.name = "connect/bare_to_first_frame";
  flowRow.timeUnit = bareRow.timeUnit = "ms";
  flowRow.iterations = bareRow.iterations = kRuns;

  std::string home = (std::filesystem::temp_directory_path() / "qv-flowbench-XXXXXX").string();
  // mkdtemp writes the final name into the string itself, so home holds the real path from here
  // on.
  if (::mkdtemp(home.data()) == nullptr)
    return 1;
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  auto stream = std::make_shared<Lab::StreamMachineShared>();
  Lab::LabWorldOptions worldOptions;
  worldOptions.stream = stream;
  Lab::LabWorld world(std::move(worldOptions));
  // Both rows are still reported with an error, so the output names the reason as well as the exit
  // code.
  if (!world.Start().IsOk()) {
    flowRow.error = bareRow.error = "the lab world did not start";
    report.Add(flowRow);
    report.Add(bareRow);
    report.Finish();
    return 1;
  }
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);
  // A separate certificate set for the account service. The HTTP client below is given its CA
  // file, while SSL_CERT_FILE points at the lab world's.
  auto files = Lab::MakeLoopbackPki().WriteFiles(home);
  Lab::LabAccounts::Options accountOptions;
  accountOptions.certFile = files.serverPem;
  accountOptions.keyFile = files.serverKeyPem;
  accountOptions.tenantId = world.TenantId();
  accountOptions.rendezvousUrls = {world.RendezvousUrl()};
  // The broker hands out the world's own session token, which is also what BareConnect() uses, so
  // both series connect with the same kind of token.
  accountOptions.mintSessionToken = [&world] { return world.SessionToken(); };
  Lab::LabAccounts accounts(accountOptions);
  std::string error;
  if (!accounts.Start(&error)) {
    std::fprintf(stderr, "accounts: %s\n", error.c_str());
    return 1;
  }
  accounts.AddUser("ann", "ann@lab");
  // The id has to be the one passed to Run(), or the flow would not find the machine in the list.
  accounts.AddMachine("ann", {{"machineUuid", world.MachineId()}, {"name", "Lab machine"}});

  // The app's way: the main loop, the system clock, the real clients.
  Platform::GlibMainExecutor main;
  Platform::SoupHttpClient http(Platform::SoupHttpClient::Options{files.caPem.string()});
  Platform::ThreadSerialQueue worker("flow-bench");
  Platform::ThreadSerialQueue tokenWorker("flow-bench-token");
  Platform::MemoryCredentialStore credentials;
  Platform::ThreadSerialQueue sessionIo("com.quorvane.bench.session-io");
  SessionStore sessions(credentials, Platform::SystemClock::Shared(), sessionIo,
                        [](std::string_view) {});
  QuorvaneSession session;
  session.accessToken = WipedString(accounts.IssueAccessToken("ann", 86400));
  session.user = {{"id", "ann"}};
  session.obtainedAt = Platform::SystemClock::Shared().WallSeconds();
  // The session is stored once before the loop, so signing in is not part of a measured run.
  sessions.Save(session);
  MachineListCache cache(credentials);
  AccountConnectServices services(
      {.main = &main,
       .worker = &worker,
       .tokenWorker = &tokenWorker,
       .clock = &Platform::SystemClock::Shared(),
       .sessions = &sessions,
       .cache = &cache,
       .api = {.http = &http,
               .clock = &Platform::SystemClock::Shared(),
               .log = [](std::string_view) {},
               .origins = {accounts.Origin(), accounts.Origin(), accounts.Origin()}},
       .liveness =
           [](const Machine&) {
             // Registered and known, with no active session and no pending power-on: the machine
             // counts as up, and the flows here are given no requestPowerOn.
             return MachineLiveness{true, true, false, false, {}};
           },
       .log = [](std::string_view) {}});

  Platform::MemorySettings settings;
  Stream::Testing::RecordingServices neighbours;
  Stream::BrokerEnvironment broker{.main = &main,
                                   .optionalSettings = &settings,
                                   .clock = &Platform::SystemClock::Shared(),
                                   .pool = &Stream::WorkerPool::Shared(),
                                   .log = [](std::string_view) {}};
  Stream::Testing::SessionStandIns standIns(main, Platform::SystemClock::Shared());
  auto env = standIns.Environment(main, Platform::SystemClock::Shared(), settings);
  neighbours.AnswerEvery(env);
  env.links = standIns.Links(Stream::MakeBrokerLinkFactory(broker));
  env.platform.log = [](std::string_view) {};
  auto made = Stream::MakeStreamSession(std::move(env));
  auto manager = std::move(made.manager);
  // A reference into made, which therefore has to stay alive as long as the features are used.
  Stream::SessionFeatures& features = made.features;
  auto sink = std::make_shared<FirstFrameSink>(main, manager);
  // One stream session object serves the whole series, while each run gets a new ConnectFlow
  // because a flow runs only once.
  StreamConnectSession connectSession(main, manager, features.join, features.reconnect);

  Health::Testing::TestNetworkHealth health(main, Platform::SystemClock::Shared());
  std::vector<double> flowMs, bareMs;
  std::map<ConnectStage, std::vector<double>> stageMs; // when each stage began, per run
  std::fprintf(stderr, "connect flow to the first frame, %d runs...\n", kRuns);
  for (int i = 0; i < kRuns; ++i) {
    // The sink is armed and registered for monitor 0 before the flow starts, so an early picture
    // is not missed.
    sink->Reset();
    features.media.RefreshDecodeRenderers({{0, sink}});
    ConnectFlowEnvironment flowEnv{.main = &main,
                                   .clock = &Platform::SystemClock::Shared(),
                                   .services = &services,
                                   .session = &connectSession,
                                   .health = health.Get(),
                                   .log = [](std::string_view) {}};
    auto flow = ConnectFlow::Create(flowEnv);
    // Set before Run(), so the first stage is recorded too. The times are the flow's own elapsed
    // count, not the stopwatch below.
    flow->onStage = [&stageMs](ConnectStage stage, int64_t elapsedMs, const std::string&) {
      stageMs[stage].push_back(double(elapsedMs));
    };
    std::optional<ConnectOutcome> outcome;
    auto t0 = Clock::now();
    flow->Run(world.MachineId(), [&](ConnectOutcome o) { outcome = std::move(o); });
    // The flow's transport and first-frame limits are 40 and 45 seconds, 85 together, so this
    // limit can pass first; a run without an outcome is then treated as failed.
    Spin([&] { return outcome.has_value(); }, 60s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!outcome || !outcome->ok) {
      flowRow.error = "a run did not reach the first frame";
      break;
    }
    flowMs.push_back(ms);
    // Done after the time is taken, so the next run starts from a disconnected session at no cost
    // to this one. The condition below is constantly false, which makes Spin() a 50 ms pause that
    // still runs posted work.
    manager->Disconnect();
    Spin([] { return false; }, 50ms);
  }

  std::fprintf(stderr, "bare connect to the first frame, %d runs...\n", kRuns);
  for (int i = 0; i < kRuns; ++i) {
    std::optional<double> ms = BareConnect(world);
    if (!ms) {
      bareRow.error = "a bare connect did not reach the first frame";
      break;
    }
    bareMs.push_back(*ms);
  }

  // Where the flow's time goes: the median moment each stage was entered.
  for (const auto& [stage, times] : stageMs)
    std::fprintf(stderr, "  %-17s median at %.0f ms\n", ConnectStageRaw(stage),
                 Percentile(times, 0.5));
  flowRow.realTime = Percentile(flowMs, 0.5);
  flowRow.counters = {{"p50_ms", Percentile(flowMs, 0.5)}, {"p95_ms", Percentile(flowMs, 0.95)}};
  bareRow.realTime = Percentile(bareMs, 0.5);
  bareRow.counters = {{"p50_ms", Percentile(bareMs, 0.5)}, {"p95_ms", Percentile(bareMs, 0.95)}};
  // The difference of the two medians, not a median of paired differences: 180 ms against 150 ms
  // gives 30. It is negative if the flow's median is the lower one.
  flowRow.counters.emplace_back("added_p50_ms", flowRow.realTime - bareRow.realTime);
  report.Add(flowRow);
  report.Add(bareRow);
  report.Finish();
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup leaves the exit code to the two rows.
  std::filesystem::remove_all(home, ec);
  return flowRow.error.empty() && bareRow.error.empty() ? 0 : 1;
}
