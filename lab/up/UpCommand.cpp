// `quorvane-lab up` and `quorvane-lab demo`.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lab/accounts/LabAccounts.h"
#include "lab/accounts/LabSignIn.h"
#include "lab/up/LabControlDir.h"
#include "lab/up/LabMachineSwitch.h"
#include "lab/up/LabSecretsRoute.h"
#include "lab/up/LabWorld.h"
#include "lab/up/LabWorldSupport.h"
#include "lab/up/UpArgs.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/core/FlatHandles.h"
#include "wireformat/Envelope.h"

namespace Quorvane::Lab {
namespace {

// The one thing the signal handler touches. A handler may not safely print, lock or stop services,
// so it sets this flag and the wait loop in RunUpCommand does the rest on its own thread.
volatile std::sig_atomic_t gInterrupted = 0;
void OnSignal(int) {
  gInterrupted = 1;
}

// Returns false when opening, writing or closing fails. The mode given to open counts only for a
// file it creates, so the fchmod narrows one that was already there before the text goes in. An
// existing file is emptied first, so after a failed write its old contents are gone.
bool WriteConfig(const std::string& path, const std::string& text) {
  // The file carries a lab session token: readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
  // Only a successful fdopen hands the descriptor over to the stream, whose fclose then closes it.
  // On failure it is still ours to close.
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that it runs even after a short write. It also flushes the buffer, so a
  // full disk may show up only here.
  return std::fclose(f) == 0 && ok;
}

// The machine's side of a soak's clipboard traffic: a new text every few seconds, each one
// numbered so that a person reading the client's clipboard sees it move.
class SoakClipboard {
public:
  // A null machine is allowed and turns Poll into a no-op, which is how RunUpCommand runs without
  // --soak.
  explicit SoakClipboard(std::shared_ptr<StreamMachineShared> machine)
      : machine_(std::move(machine)) {}
  void Poll(std::chrono::steady_clock::time_point now) {
    if (!machine_ || now < next_)
      return;
    // Counted from this poll and not from the previous due time, so a late poll does not bring a
    // burst of copies to catch up.
    next_ = now + std::chrono::seconds(3);
    machine_->clipboard->CopyText("soak clipboard " + std::to_string(++copies_));
  }

private:
  std::shared_ptr<StreamMachineShared> machine_;
  std::chrono::steady_clock::time_point next_{};
  // Raised before use, so the first text is "soak clipboard 1".
  uint64_t copies_ = 0;
};

// What came back from the machine, filled on the session's I/O thread.
struct Echoes {
  std::mutex mutex;
  // Notified after every change below. The waiters test byte totals again on each wake, so neither
  // a spurious wake nor a partial echo ends a wait early.
  std::condition_variable changed;
  // The echoed bytes in arrival order. Chunk boundaries are not kept, so the echo is compared with
  // what was sent as one run of bytes.
  std::vector<uint8_t> stream; // guarded by mutex
  size_t datagrams = 0;        // guarded by mutex
  size_t datagramBytes = 0;    // guarded by mutex
  std::string lastEvent;       // guarded by mutex
};

// The context is the Echoes given at registration. It must outlive the session, because this runs
// on another thread than the one that waits.
void OnStream(void* context, const uint8_t* bytes, size_t length) {
  auto* e = static_cast<Echoes*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->stream.insert(e->stream.end(), bytes, bytes + length);
  e->changed.notify_all();
}

// Only the number and the total length are kept. Datagrams may arrive in another order than they
// were sent, so there is no byte run to compare as there is for the stream.
void OnDatagram(void* context, const uint8_t*, size_t length) {
  auto* e = static_cast<Echoes*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  ++e->datagrams;
  e->datagramBytes += length;
  e->changed.notify_all();
}

void OnEvent(void* context, const char* name, const char* detail) {
  auto* e = static_cast<Echoes*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->lastEvent = std::string(name) + " " + detail;
  e->changed.notify_all();
}

// An application frame: the 20-byte header the machine recognises, then the payload.
std::vector<uint8_t> Frame(uint32_t sequence, size_t payload) {
  std::vector<uint8_t> f(WireFormat::kEnvelopeSize + payload);
  WireFormat::WriteEnvelopeHead(f.data(), {sequence, static_cast<uint32_t>(payload), 0});
  // Each payload byte is the low eight bits of sequence + i, so neighbouring frames differ and a
  // swapped or shifted one fails the comparison. For sequence 250 the payload runs 250 to 255 and
  // then goes on from 0.
  for (size_t i = 0; i < payload; ++i)
    f[WireFormat::kEnvelopeSize + i] = static_cast<uint8_t>(sequence + i);
  return f;
}

} // namespace

// Returns 2 for refused options, 1 when a part cannot start or the config cannot be written, and 0
// after a signal. Each part is built on the ones before it: world, accounts, support. As locals
// they are destroyed in the reverse order, so the declarations must keep this order.
int RunUpCommand(int argc, char** argv) {
  constexpr const char* kUsage =
      "up [--no-direct] [--no-relay] [--config-out FILE] [--stream] [--stream-size WxH] "
      "[--stream-fps N] [--monitors N] "
      "[--stamped] [--tone-hz HZ] [--tuning] "
      "[--hostile keyframes|malformed|random|stall|drops|damaged] "
      "[--soak] [--record FILE] [--control DIR] [--usb] [--usb-mib READ,WRITE] "
      "[--rtt-ms MS] [--race-budget-ms MS] [--failover] "
      "[--trust signed|tampered|revoked|off] [--relay-first] [--help]";
  UpArgs args = ParseUpArgs(argc, argv, true, kUsage);
  // Looked at before ok, so --help beside a refused option still prints the help but exits with 2.
  if (args.help) {
    std::printf("usage: %s\n%s", kUsage, UpHelp());
    return args.ok ? 0 : 2;
  }
  if (!args.ok)
    return 2;
  // The stream is made before the lab says it is up, so the first session does not wait for it.
  if (args.options.stream)
    for (const auto& monitor : args.options.stream->options.monitors)
      if (!PreloadStream(monitor.fixture)) {
        std::fprintf(stderr, "cannot make the stream %s (is ffmpeg installed?)\n",
                     monitor.fixture.c_str());
        return 1;
      }
  LabWorld world(args.options);
  auto s = world.Start();
  if (!s.IsOk()) {
    std::fprintf(stderr, "lab failed to start: %s\n", s.detail.c_str());
    return 1;
  }
  if (args.relayFirst)
    world.OpenDirect();
  std::string accountsError;
  // The token is passed as a function, so the accounts can ask the world for it when they need it.
  // The function refers to world, which therefore has to outlive accounts.
  auto accounts = StartLabAccountsForWorld(
      world.CaFile().parent_path(), world.TenantId(), world.RendezvousUrl(), world.MachineId(),
      [&world] { return world.SessionToken(); }, &accountsError);
  if (!accounts) {
    std::fprintf(stderr, "account service failed to start: %s\n", accountsError.c_str());
    return 1;
  }
  auto support =
      LabWorldSupport::Start(*accounts->service, *accounts->support, world.RendezvousUrl(),
                             world.StunEndpoint(), world.CaFile().parent_path(), &accountsError);
  if (!support) {
    std::fprintf(stderr, "diagnostics and update services failed to start: %s\n",
                 accountsError.c_str());
    return 1;
  }
  // Both routes are added before the config file is written and the addresses are printed, so
  // whoever acts on either finds them in place.
  RouteMachineSwitch(accounts->service->Https(), world);
  RouteSecrets(accounts->service->Https(), world);
  // The config grows in layers: the world's JSON, then the account entries, then those of the
  // support services. Without --config-out nothing is written.
  if (!args.configOut.empty() &&
      !WriteConfig(args.configOut,
                   support->AddToConfig(AddAccountsToConfig(world.ConfigJson(), *accounts)))) {
    std::fprintf(stderr, "cannot write %s\n", args.configOut.c_str());
    accounts->service->Stop(); // before the update routes go
    return 1;
  }
  std::printf("lab up: rendezvous %s stun %s machine %s tenant %s\n", world.RendezvousUrl().c_str(),
              world.StunEndpoint().c_str(), world.MachineId().c_str(), world.TenantText().c_str());
  std::printf("rendezvous CA file: %s\n", world.CaFile().c_str());
  std::printf("trust block: %s\n", LabTrustModeName(args.options.trust));
  std::printf("account service: %s (user %s, signs in as %s)\n",
              accounts->service->Origin().c_str(), accounts->userId.c_str(),
              accounts->email.c_str());
  std::printf("mailbox: POST %s%s {\"email\": \"%s\"} opens the newest sign-in link\n",
              accounts->service->Origin().c_str(), LabSignIn::kMailboxOpenPath,
              accounts->email.c_str());
  std::printf("support: POST %s%s {\"body\": \"...\"} answers the newest report\n",
              accounts->service->Origin().c_str(), LabWorldSupport::kSupportReplyPath);
  std::printf("updates: POST %s%s {\"version\", \"archive\": base64 .tar.gz} publishes a "
              "release\n",
              accounts->service->Origin().c_str(), LabWorldSupport::kUpdatePublishPath);
  std::printf("logs: ingest %s, configuration %s, record %s; POST %s%s {\"config\"?: {...}, "
              "\"ingest\"?: [{\"status\", \"retryAfter\"?}]} sets their answers\n",
              support->Logs().IngestUrl().c_str(), support->Logs().ConfigUrl().c_str(),
              support->LogRecord().c_str(), accounts->service->Origin().c_str(),
              LabWorldSupport::kLogScriptPath);
  std::printf("tenant: POST %s/lab/tenant {\"clientView\": \"compact\"} sets the client view\n",
              accounts->service->Origin().c_str());
  // The "path" key is offered only when the options make the network impaired or ask for the relay
  // first.
  std::printf("machine: POST %s%s {\"state\": \"up\"|\"offline\"|\"killed\"|\"restarting\", "
              "\"direct\": "
              "bool%s} switches the machine; POST %s/lab/pause {\"seconds\"} pauses the service\n",
              accounts->service->Origin().c_str(), kMachineSwitchPath,
              args.options.impaired || args.relayFirst ? ", \"path\": \"cut\"|\"whole\"|\"rebind\""
                                                       : "",
              accounts->service->Origin().c_str());
  if (!args.configOut.empty())
    std::printf("client config: %s\n", args.configOut.c_str());
  // Output to a pipe or file is buffered in blocks. Without this flush a script waiting for these
  // lines would see nothing while the loop below runs.
  std::fflush(stdout);
  // Installed only now because nothing reads the flag before the loop. Set any earlier, the
  // handlers would make Ctrl-C during a slow start wait until the start is over.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::optional<LabControlDir> control;
  if (!args.controlDir.empty())
    control.emplace(args.controlDir, args.options.stream);
  // The clipboard and the control directory are given the same stream machine that the world's
  // options name.
  SoakClipboard soak(args.soak ? args.options.stream : nullptr);
  // All polling happens on this thread, ten times a second. A signal is therefore noticed after
  // about 100 ms plus whatever the polls take, and the soak's three seconds are kept to about that
  // precision.
  while (!gInterrupted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (control)
      control->Poll();
    soak.Poll(std::chrono::steady_clock::now());
  }
  std::printf("lab stopping\n");
  // No request reaches the update routes once the service has stopped.
  accounts->service->Stop();
  return 0;
}

// Runs the lab and a client in one process, sends 1000 frames and then 1000 datagrams, and checks
// that the machine echoes them. Returns 2 for refused options, 1 for a failed start, connect or
// check, and 0 when everything came back.
int RunDemoCommand(int argc, char** argv) {
  UpArgs args = ParseUpArgs(argc, argv, false, "demo [--no-direct] [--no-relay]");
  if (!args.ok)
    return 2;
  LabWorld world(args.options);
  auto started = world.Start();
  if (!started.IsOk()) {
    std::fprintf(stderr, "lab failed to start: %s\n", started.detail.c_str());
    return 1;
  }
  // The rendezvous certificate is judged against the system store, which the lab CA stands in for.
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);

  // Kept in named strings because the config below holds bare pointers into them. Pointers into
  // temporaries would dangle by the time the client is created.
  const std::string url = world.RendezvousUrl();
  const std::string stun = world.StunEndpoint();
  const char* urls[] = {url.c_str()};
  ct_client_config config{};
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 1;
  config.stun_endpoint = stun.c_str();
  ct_client* client = nullptr;
  if (ct_client_create(&config, &client) != 0) {
    std::fprintf(stderr, "demo: client create failed\n");
    return 1;
  }
  ct_client_prewarm(client);
  // Taken after the prewarm call, so the printed time covers the connect call alone.
  const uint64_t t0 = Transport::SteadyNowMs();
  ct_session* session = nullptr;
  const ct_result r =
      ct_client_connect(client, world.SessionToken().c_str(), world.MachineId().c_str(), &session);
  const uint64_t connectMs = Transport::SteadyNowMs() - t0;
  if (r != 0) {
    // The error texts are asked of the client, so they are printed before it is freed.
    std::fprintf(stderr, "demo: connect failed: %s (%s)\n", ct_client_last_error(client),
                 ct_client_last_error_detail(client));
    ct_client_free(client);
    return 1;
  }
  std::printf("connected: path=%s endpoint=%s relay=%s in %llums\n", ct_session_path_kind(session),
              ct_session_endpoint(session), ct_session_relay_name(session),
              static_cast<unsigned long long>(connectMs));

  // Registered before the first send, so no echo can arrive unheard. It lives on this stack frame,
  // which is why the session is closed and freed before the function returns.
  Echoes echoes;
  ct_session_on_recv(session, OnStream, &echoes);
  ct_session_on_event(session, OnEvent, &echoes);
  ct_session_on_datagram(session, OnDatagram, &echoes);
  std::vector<uint8_t> sent;
  int failures = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    // Payloads run from 100 to 299 bytes and then start over. With the 20-byte header, frame 0 has
    // 120 bytes and frame 199 has 319; all 1000 together make 219500.
    std::vector<uint8_t> f = Frame(i, 100 + i % 200);
    // Only accepted frames join the expected bytes, so the wait below has a total it can reach. A
    // single refused frame still fails the demo.
    if (ct_session_send(session, f.data(), f.size()) != 0)
      ++failures;
    else
      sent.insert(sent.end(), f.begin(), f.end());
  }
  bool streamOk = false;
  {
    std::unique_lock<std::mutex> lock(echoes.mutex);
    // The test is "at least", so surplus bytes end the wait too and then fail the exact
    // comparison. After ten seconds whatever has arrived is judged.
    echoes.changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return echoes.stream.size() >= sent.size(); });
    streamOk = failures == 0 && echoes.stream == sent;
  }
  std::printf("frames: sent=1000 send-failures=%d echoed-bytes=%zu of %zu %s\n", failures,
              echoes.stream.size(), sent.size(), streamOk ? "ok" : "MISMATCH");

  // The flat interface has no datagram send: the session object behind the handle takes them.
  size_t datagramBytes = 0;
  int datagramFailures = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    // Sizes run from 64 to 963 bytes and start over at i = 900. All 1000 together make 473500
    // bytes.
    std::vector<uint8_t> d(64 + i % 900, static_cast<uint8_t>(i));
    if (session->session->SendOn(0, true, d.data(), d.size()).IsOk())
      datagramBytes += d.size();
    else
      ++datagramFailures;
    // True at i = 49, 99 and so on, which makes twenty pauses. They keep the datagrams from going
    // out as one burst.
    if (i % 50 == 49) // what a stream would send in one frame interval
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool datagramsOk = false;
  {
    std::unique_lock<std::mutex> lock(echoes.mutex);
    echoes.changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return echoes.datagramBytes >= datagramBytes; });
    // A lost datagram leaves the total short, so the wait above lasts its full ten seconds and
    // this fails. The count is checked beside the bytes because different sets of sizes can add up
    // to the same total.
    datagramsOk =
        datagramFailures == 0 && echoes.datagrams == 1000 && echoes.datagramBytes == datagramBytes;
  }
  std::printf("datagrams: sent=1000 send-failures=%d echoed=%zu bytes=%zu of %zu %s\n",
              datagramFailures, echoes.datagrams, echoes.datagramBytes, datagramBytes,
              datagramsOk ? "ok" : "MISMATCH");
  streamOk = streamOk && datagramsOk;

  // Read while the session is still open, after both exchanges, so the figures cover them.
  ct_session_stats stats{};
  ct_session_get_stats(session, &stats);
  std::printf("stats: rtt=%ums minRtt=%ums sent=%llu received=%llu lost=%llu cwnd=%llu\n",
              stats.rtt_ms, stats.min_rtt_ms, static_cast<unsigned long long>(stats.bytes_sent),
              static_cast<unsigned long long>(stats.bytes_received),
              static_cast<unsigned long long>(stats.lost_bytes),
              static_cast<unsigned long long>(stats.cwnd_bytes));
  // Torn down from the inside out: the session before the client that made it, and the world they
  // talk to last.
  ct_session_close(session);
  ct_session_free(session);
  ct_client_free(client);
  world.Stop();
  std::printf("demo %s\n", streamOk ? "succeeded" : "FAILED");
  return streamOk ? 0 : 1;
}

} // namespace Quorvane::Lab
