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
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/core/FlatHandles.h"
#include "wireformat/Envelope.h"

namespace Quorvane::Lab {
namespace {

volatile std::sig_atomic_t gInterrupted = 0;
void OnSignal(int) {
  gInterrupted = 1;
}

struct Args {
  LabWorldOptions options;
  std::string configOut;
  std::string controlDir;
  bool soak = false;
  bool relayFirst = false;
  bool help = false;
  bool ok = true;
  // Asked for on the command line, applied to the monitors once every option is read.
  bool stamped = false;
  int monitorCount = 1;
};

// The stream machine's side, made by the first option that needs it.
StreamMachineShared& Stream(Args& args) {
  if (!args.options.stream)
    args.options.stream = std::make_shared<StreamMachineShared>();
  return *args.options.stream;
}

// Each option's effect: false when its value is refused (after saying why).
bool TakeNoDirect(Args& args, const char*) {
  args.options.noDirect = true;
  return true;
}

bool TakeNoRelay(Args& args, const char*) {
  args.options.noRelay = true;
  return true;
}

bool TakeConfigOut(Args& args, const char* file) {
  args.configOut = file;
  return true;
}

// The machine speaks the stream protocol instead of echoing: one 1080p monitor at 60 frames a
// second, with audio.
bool TakeStream(Args& args, const char*) {
  StreamMachineShared& stream = Stream(args);
  stream.options.monitors = {StreamMonitorSpec{"1080p60", 0, 0, 60}};
  stream.options.fps = 60;
  return true;
}

// With --stream: that many 1080p monitors side by side, left to right, each with a stream of its
// own (the client's windows per screen attach to them one by one).
bool TakeMonitors(Args& args, const char* value) {
  const std::string_view count = value;
  if (count.size() != 1 || count[0] < '1' || count[0] > '4') {
    std::fprintf(stderr, "--monitors takes a count from 1 to 4\n");
    return false;
  }
  args.monitorCount = count[0] - '0';
  return true;
}

// With --stream: each picture shows its index in the stream as a block code in its top rows, and
// --control's DIR/video-sent tells when each was sent.
bool TakeStamped(Args& args, const char*) {
  args.stamped = true;
  return true;
}

// A long session's traffic (with --stream): the machine also copies a new text every few seconds,
// so the clipboard path runs for the whole of it too.
bool TakeSoak(Args& args, const char*) {
  args.soak = true;
  return true;
}

// The frequency of the machine's sound, so a listener can tell it from another's.
bool TakeToneHz(Args& args, const char* value) {
  std::string_view text = value;
  int hz = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hz);
  if (ec != std::errc() || end != text.data() + text.size() || hz < 20 || hz > 20000) {
    std::fprintf(stderr, "--tone-hz takes a frequency from 20 to 20000\n");
    return false;
  }
  Stream(args).options.toneHz = hz;
  return true;
}

// The machine's clipboard and host commands, played from outside (LabControlDir).
bool TakeControl(Args& args, const char* dir) {
  Stream(args);
  args.controlDir = dir;
  return true;
}

// The machine's handshake says it takes the client's host tunables (capability 0x1000).
bool TakeTuning(Args& args, const char*) {
  Stream(args).options.capabilities |= 0x1000;
  return true;
}

// The machine misbehaves on purpose (see HostileTraffic); needs --stream.
bool TakeHostile(Args& args, const char* name) {
  auto kind = HostileKindFromName(name);
  if (!kind) {
    std::fprintf(stderr, "--hostile takes one of %s\n", HostileKindChoices());
    return false;
  }
  StreamMachineShared& stream = Stream(args);
  stream.options.hostile = *kind;
  // Datagram video on, so that noise reaches the datagram reader too.
  if (*kind == HostileKind::random)
    stream.options.capabilities |= 0x0400;
  return true;
}

// The machine takes USB devices: it reads each one's descriptors back and exercises a
// mass-storage device (see LabUsbGuest); needs --stream.
bool TakeUsb(Args& args, const char*) {
  Stream(args).options.usb = true;
  return true;
}

// READ,WRITE: how many MiB the machine's guest reads from a disk, then writes and reads back.
bool TakeUsbMib(Args& args, const char* value) {
  unsigned readMib = 0, writeMib = 0;
  char tail = 0;
  if (std::sscanf(value, "%u,%u%c", &readMib, &writeMib, &tail) != 2 || readMib > 4096 ||
      writeMib > 4096) {
    std::fprintf(stderr, "--usb-mib takes READ,WRITE in MiB (each at most 4096)\n");
    return false;
  }
  StreamMachineShared& stream = Stream(args);
  stream.options.usbGuest.readBytes = uint64_t(readMib) << 20;
  stream.options.usbGuest.writeBytes = uint64_t(writeMib) << 20;
  return true;
}

// The machine's direct paths run through links that POST /lab/machine {"path": "cut"} cuts in
// the middle of a session, which then fails over to its standby relay.
bool TakeFailover(Args& args, const char*) {
  args.options.impaired = true;
  return true;
}

// Sessions start on the relay alone and the machine answers each client's upgrade with its direct
// address, behind a link per session that POST /lab/machine {"path"} switches.
bool TakeRelayFirst(Args& args, const char*) {
  args.options.directLater = true;
  args.relayFirst = true;
  return true;
}

bool TakeHelp(Args& args, const char*) {
  args.help = true;
  return true;
}

// Every path to the machine (direct and relayed) gets this round trip, half each way.
bool TakeRttMs(Args& args, const char* value) {
  unsigned rtt = 0;
  char tail = 0;
  if (std::sscanf(value, "%u%c", &rtt, &tail) != 1 || rtt > 2000) {
    std::fprintf(stderr, "--rtt-ms takes a round trip from 0 to 2000 ms\n");
    return false;
  }
  args.options.impaired = true;
  args.options.directProfile.delayMs = rtt / 2;
  args.options.relayProfile.delayMs = rtt / 2;
  return true;
}

bool TakeRaceBudgetMs(Args& args, const char* value) {
  unsigned budget = 0;
  char tail = 0;
  if (std::sscanf(value, "%u%c", &budget, &tail) != 1 || budget < 100 || budget > 60000) {
    std::fprintf(stderr, "--race-budget-ms takes a budget from 100 to 60000 ms\n");
    return false;
  }
  args.options.raceBudgetMs = static_cast<uint16_t>(budget);
  return true;
}

// The assignment's signed trust block for the machine's tenant: "signed" (what `up` sends unless
// told otherwise), "tampered" (the list changed after it was signed), "revoked" (the issuing CA
// of the machine's certificate revoked) or "off" (no block; the certificate chains to the
// compiled root).
bool TakeTrust(Args& args, const char* value) {
  auto mode = LabTrustModeFromName(value);
  if (!mode) {
    std::fprintf(stderr, "--trust takes signed, tampered, revoked or off\n");
    return false;
  }
  args.options.trust = *mode;
  return true;
}

bool TakeRecord(Args& args, const char* file) {
  Stream(args).record = std::make_shared<StreamRecord>(file);
  return true;
}

struct LabOption {
  std::string_view name;
  bool upOnly;     // `demo` takes only the path options
  bool takesValue; // the next argument is the option's value
  bool (*take)(Args& args, const char* value);
};

constexpr LabOption kLabOptions[] = {
    {"--no-direct", false, false, TakeNoDirect},
    {"--no-relay", false, false, TakeNoRelay},
    {"--config-out", true, true, TakeConfigOut},
    {"--stream", true, false, TakeStream},
    {"--monitors", true, true, TakeMonitors},
    {"--stamped", true, false, TakeStamped},
    {"--soak", true, false, TakeSoak},
    {"--tone-hz", true, true, TakeToneHz},
    {"--control", true, true, TakeControl},
    {"--tuning", true, false, TakeTuning},
    {"--hostile", true, true, TakeHostile},
    {"--usb", true, false, TakeUsb},
    {"--usb-mib", true, true, TakeUsbMib},
    {"--rtt-ms", true, true, TakeRttMs},
    {"--record", true, true, TakeRecord},
    {"--race-budget-ms", true, true, TakeRaceBudgetMs},
    {"--failover", true, false, TakeFailover},
    {"--trust", true, true, TakeTrust},
    {"--relay-first", true, false, TakeRelayFirst},
    {"--help", true, false, TakeHelp},
};

// What `up --help` prints after the usage line.
constexpr const char* kUpHelp =
    "  --no-direct          the machine offers no direct path, at start or on upgrade\n"
    "  --no-relay           the assignment names no relay\n"
    "  --config-out FILE    writes the client's config (services, CA file) to FILE\n"
    "  --stream             the machine streams a 1080p60 monitor with sound\n"
    "  --monitors N         with --stream: N monitors side by side (1-4)\n"
    "  --stamped            with --stream: each picture carries its index\n"
    "  --tone-hz HZ         the machine's tone\n"
    "  --tuning             the machine takes the client's host tunables\n"
    "  --hostile KIND       the machine misbehaves on purpose\n"
    "  --soak               with --stream: a clipboard change every few seconds\n"
    "  --record FILE        the machine's record, one JSON line per event\n"
    "  --control DIR        the machine's clipboard, commands and tone, played through DIR\n"
    "  --usb, --usb-mib R,W the machine takes USB devices and exercises a disk\n"
    "  --rtt-ms MS          every path gets this round trip\n"
    "  --race-budget-ms MS  the race budget the service hands the client\n"
    "  --failover           direct paths run through links that can be switched mid-session\n"
    "  --trust KIND         the tenant's trust block: signed, tampered, revoked or off\n"
    "  --relay-first        sessions start on the relay; the machine answers the upgrade to\n"
    "                       its direct path (through links that can be switched mid-session)\n"
    "Mid-session, POST /lab/machine on the account service switches the machine:\n"
    "  {\"state\": \"up\"|\"offline\"|\"killed\"|\"restarting\"}  killed drops every session\n"
    "                       silently (the client renews it with its resume ticket, recorded\n"
    "                       as sessionResumed); restarting closes each with host_left\n"
    "  {\"direct\": false|true}  relay alone for new sessions and no upgrade answered, or both on\n"
    "  {\"path\": \"cut\"|\"whole\"}  (--failover, --relay-first) the direct path dies: the\n"
    "                       session fails over to its standby relay; whole: it upgrades back\n"
    "  {\"path\": \"rebind\"}   (--failover, --relay-first) each client gets a new port as the\n"
    "                       machine sees it; its QUIC connection migrates there\n"
    "With --record, the machine's record shows path news: \"migrated\" (a connection moved to\n"
    "another client address, path direct or relay) and \"sessionCarried\" (the session moved to\n"
    "another of its connections: a failover) and \"clientClosed\" (the client closed a\n"
    "connection, with its code: client_left when it ended the session).\n";

const LabOption* FindOption(std::string_view arg, bool allowConfigOut) {
  for (const LabOption& option : kLabOptions)
    if (option.name == arg && (allowConfigOut || !option.upOnly))
      return &option;
  return nullptr;
}

// --monitors N: the first monitor --stream made, and N-1 more right of it.
void AddMonitors(Args& args) {
  if (!args.options.stream || args.options.stream->options.monitors.size() != 1 ||
      args.options.stream->options.monitors[0].fixture != "1080p60") {
    std::fprintf(stderr, "--monitors goes with --stream\n");
    args.ok = false;
    return;
  }
  auto& monitors = args.options.stream->options.monitors;
  for (int i = 1; i < args.monitorCount; ++i)
    monitors.push_back(StreamMonitorSpec{"1080p60", static_cast<int16_t>(1920 * i), 0, 60});
}

void StampFirstMonitor(Args& args) {
  if (!args.options.stream || args.options.stream->options.monitors.empty() ||
      args.options.stream->options.monitors[0].fixture != "1080p60") {
    std::fprintf(stderr, "--stamped goes with --stream\n");
    args.ok = false;
    return;
  }
  args.options.stream->options.monitors[0].fixture = "1080p60-stamped";
}

Args ParseArgs(int argc, char** argv, bool allowConfigOut, const char* usage) {
  Args args;
  // `up` plays the world a person meets, whose rendezvous hands out the tenant's signed trust.
  if (allowConfigOut)
    args.options.trust = LabTrustMode::signedBlock;
  for (int i = 1; i < argc; ++i) {
    const LabOption* option = FindOption(argv[i], allowConfigOut);
    if (!option || (option->takesValue && i + 1 >= argc)) {
      std::fprintf(stderr, "usage: %s\n", usage);
      args.ok = false;
      continue;
    }
    const char* value = option->takesValue ? argv[++i] : nullptr;
    if (!option->take(args, value))
      args.ok = false;
  }
  if (args.monitorCount > 1)
    AddMonitors(args);
  if (args.stamped)
    StampFirstMonitor(args);
  if (args.relayFirst && (args.options.noDirect || args.options.impaired)) {
    std::fprintf(stderr, "--relay-first goes without --no-direct, --failover and --rtt-ms\n");
    args.ok = false;
  }
  if (args.soak && !args.options.stream) {
    std::fprintf(stderr, "--soak needs --stream\n");
    args.ok = false;
  }
  if (args.options.stream) // what the client says of its displays, as it arrives
    args.options.stream->displays->print = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
  return args;
}

bool WriteConfig(const std::string& path, const std::string& text) {
  // The file carries a lab session token: readable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  ::fchmod(fd, 0600);
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The machine's side of a soak's clipboard traffic: a new text every few seconds, each one
// numbered so that a person reading the client's clipboard sees it move.
class SoakClipboard {
public:
  explicit SoakClipboard(std::shared_ptr<StreamMachineShared> machine)
      : machine_(std::move(machine)) {}
  void Poll(std::chrono::steady_clock::time_point now) {
    if (!machine_ || now < next_)
      return;
    next_ = now + std::chrono::seconds(3);
    machine_->clipboard->CopyText("soak clipboard " + std::to_string(++copies_));
  }

private:
  std::shared_ptr<StreamMachineShared> machine_;
  std::chrono::steady_clock::time_point next_{};
  uint64_t copies_ = 0;
};

// What came back from the machine, filled on the session's I/O thread.
struct Echoes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint8_t> stream; // guarded by mutex
  size_t datagrams = 0;        // guarded by mutex
  size_t datagramBytes = 0;    // guarded by mutex
  std::string lastEvent;       // guarded by mutex
};

void OnStream(void* context, const uint8_t* bytes, size_t length) {
  auto* e = static_cast<Echoes*>(context);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->stream.insert(e->stream.end(), bytes, bytes + length);
  e->changed.notify_all();
}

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
  for (size_t i = 0; i < payload; ++i)
    f[WireFormat::kEnvelopeSize + i] = static_cast<uint8_t>(sequence + i);
  return f;
}

} // namespace

int RunUpCommand(int argc, char** argv) {
  constexpr const char* kUsage =
      "up [--no-direct] [--no-relay] [--config-out FILE] [--stream] [--monitors N] "
      "[--stamped] [--tone-hz HZ] [--tuning] "
      "[--hostile keyframes|malformed|random|stall|drops|damaged] "
      "[--soak] [--record FILE] [--control DIR] [--usb] [--usb-mib READ,WRITE] "
      "[--rtt-ms MS] [--race-budget-ms MS] [--failover] "
      "[--trust signed|tampered|revoked|off] [--relay-first] [--help]";
  Args args = ParseArgs(argc, argv, true, kUsage);
  if (args.help) {
    std::printf("usage: %s\n%s", kUsage, kUpHelp);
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
  RouteMachineSwitch(accounts->service->Https(), world);
  RouteSecrets(accounts->service->Https(), world);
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
  std::printf("machine: POST %s%s {\"state\": \"up\"|\"offline\"|\"killed\"|\"restarting\", "
              "\"direct\": "
              "bool%s} switches the machine; POST %s/lab/pause {\"seconds\"} pauses the service\n",
              accounts->service->Origin().c_str(), kMachineSwitchPath,
              args.options.impaired || args.relayFirst ? ", \"path\": \"cut\"|\"whole\"|\"rebind\""
                                                       : "",
              accounts->service->Origin().c_str());
  if (!args.configOut.empty())
    std::printf("client config: %s\n", args.configOut.c_str());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::optional<LabControlDir> control;
  if (!args.controlDir.empty())
    control.emplace(args.controlDir, args.options.stream);
  SoakClipboard soak(args.soak ? args.options.stream : nullptr);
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

int RunDemoCommand(int argc, char** argv) {
  Args args = ParseArgs(argc, argv, false, "demo [--no-direct] [--no-relay]");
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
  const uint64_t t0 = Transport::SteadyNowMs();
  ct_session* session = nullptr;
  const ct_result r =
      ct_client_connect(client, world.SessionToken().c_str(), world.MachineId().c_str(), &session);
  const uint64_t connectMs = Transport::SteadyNowMs() - t0;
  if (r != 0) {
    std::fprintf(stderr, "demo: connect failed: %s (%s)\n", ct_client_last_error(client),
                 ct_client_last_error_detail(client));
    ct_client_free(client);
    return 1;
  }
  std::printf("connected: path=%s endpoint=%s relay=%s in %llums\n", ct_session_path_kind(session),
              ct_session_endpoint(session), ct_session_relay_name(session),
              static_cast<unsigned long long>(connectMs));

  Echoes echoes;
  ct_session_on_recv(session, OnStream, &echoes);
  ct_session_on_event(session, OnEvent, &echoes);
  ct_session_on_datagram(session, OnDatagram, &echoes);
  std::vector<uint8_t> sent;
  int failures = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    std::vector<uint8_t> f = Frame(i, 100 + i % 200);
    if (ct_session_send(session, f.data(), f.size()) != 0)
      ++failures;
    else
      sent.insert(sent.end(), f.begin(), f.end());
  }
  bool streamOk = false;
  {
    std::unique_lock<std::mutex> lock(echoes.mutex);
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
    std::vector<uint8_t> d(64 + i % 900, static_cast<uint8_t>(i));
    if (session->session->SendOn(0, true, d.data(), d.size()).IsOk())
      datagramBytes += d.size();
    else
      ++datagramFailures;
    if (i % 50 == 49) // what a stream would send in one frame interval
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool datagramsOk = false;
  {
    std::unique_lock<std::mutex> lock(echoes.mutex);
    echoes.changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return echoes.datagramBytes >= datagramBytes; });
    datagramsOk =
        datagramFailures == 0 && echoes.datagrams == 1000 && echoes.datagramBytes == datagramBytes;
  }
  std::printf("datagrams: sent=1000 send-failures=%d echoed=%zu bytes=%zu of %zu %s\n",
              datagramFailures, echoes.datagrams, echoes.datagramBytes, datagramBytes,
              datagramsOk ? "ok" : "MISMATCH");
  streamOk = streamOk && datagramsOk;

  ct_session_stats stats{};
  ct_session_get_stats(session, &stats);
  std::printf("stats: rtt=%ums minRtt=%ums sent=%llu received=%llu lost=%llu cwnd=%llu\n",
              stats.rtt_ms, stats.min_rtt_ms, static_cast<unsigned long long>(stats.bytes_sent),
              static_cast<unsigned long long>(stats.bytes_received),
              static_cast<unsigned long long>(stats.lost_bytes),
              static_cast<unsigned long long>(stats.cwnd_bytes));
  ct_session_close(session);
  ct_session_free(session);
  ct_client_free(client);
  world.Stop();
  std::printf("demo %s\n", streamOk ? "succeeded" : "FAILED");
  return streamOk ? 0 : 1;
}

} // namespace Quorvane::Lab
