#include "lab/up/UpArgs.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "lab/stream/StreamMachine.h"

namespace Quorvane::Lab {
namespace {

// The stream machine's side, made by the first option that needs it.
StreamMachineShared& Stream(UpArgs& args) {
  if (!args.options.stream)
    args.options.stream = std::make_shared<StreamMachineShared>();
  return *args.options.stream;
}

// Each option's effect: false when its value is refused (after saying why).
bool TakeNoDirect(UpArgs& args, const char*) {
  args.options.noDirect = true;
  return true;
}

bool TakeNoRelay(UpArgs& args, const char*) {
  args.options.noRelay = true;
  return true;
}

bool TakeConfigOut(UpArgs& args, const char* file) {
  args.configOut = file;
  return true;
}

// The machine speaks the stream protocol instead of echoing: one 1080p monitor at 60 frames a
// second, with audio.
bool TakeStream(UpArgs& args, const char*) {
  StreamMachineShared& stream = Stream(args);
  stream.options.monitors = {StreamMonitorSpec{"1080p60", 0, 0, 60}};
  stream.options.fps = 60;
  return true;
}

// With --stream: that many monitors like the first side by side, left to right, each with a
// stream of its own (the client's windows per screen attach to them one by one).
bool TakeMonitors(UpArgs& args, const char* value) {
  const std::string_view count = value;
  if (count.size() != 1 || count[0] < '1' || count[0] > '4') {
    std::fprintf(stderr, "--monitors takes a count from 1 to 4\n");
    return false;
  }
  args.monitorCount = count[0] - '0';
  return true;
}

// A whole decimal number from `from` up to `end`, within [least, most].
bool ReadNumber(const char* from, const char* end, int least, int most, int& out) {
  int value = 0;
  auto [stop, ec] = std::from_chars(from, end, value);
  if (ec != std::errc() || stop != end || value < least || value > most)
    return false;
  out = value;
  return true;
}

// With --stream: the test picture at another size, for runs that do not look at its pixels.
bool TakeStreamSize(UpArgs& args, const char* value) {
  const std::string_view text = value;
  const size_t x = text.find('x');
  int width = 0, height = 0;
  if (x == std::string_view::npos ||
      !ReadNumber(text.data(), text.data() + x, kTestPictureMin.width, kTestPictureMax.width,
                  width) ||
      !ReadNumber(text.data() + x + 1, text.data() + text.size(), kTestPictureMin.height,
                  kTestPictureMax.height, height) ||
      width % 2 || height % 2) {
    std::fprintf(stderr, "--stream-size takes WIDTHxHEIGHT, each even, from %dx%d to %dx%d\n",
                 kTestPictureMin.width, kTestPictureMin.height, kTestPictureMax.width,
                 kTestPictureMax.height);
    return false;
  }
  args.streamWidth = width;
  args.streamHeight = height;
  return true;
}

// With --stream: the machine's monitors run, and it encodes, at this rate instead of 60.
bool TakeStreamFps(UpArgs& args, const char* value) {
  const std::string_view text = value;
  if (!ReadNumber(text.data(), text.data() + text.size(), kTestPictureMin.fps, kTestPictureMax.fps,
                  args.streamFps)) {
    std::fprintf(stderr, "--stream-fps takes a rate from %d to %d\n", kTestPictureMin.fps,
                 kTestPictureMax.fps);
    return false;
  }
  return true;
}

// With --stream: each picture shows its index in the stream as a block code in its top rows, and
// --control's DIR/video-sent tells when each was sent.
bool TakeStamped(UpArgs& args, const char*) {
  args.stamped = true;
  return true;
}

// A long session's traffic (with --stream): the machine also copies a new text every few seconds,
// so the clipboard path runs for the whole of it too.
bool TakeSoak(UpArgs& args, const char*) {
  args.soak = true;
  return true;
}

// The frequency of the machine's sound, so a listener can tell it from another's.
bool TakeToneHz(UpArgs& args, const char* value) {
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
bool TakeControl(UpArgs& args, const char* dir) {
  Stream(args);
  args.controlDir = dir;
  return true;
}

// The machine's handshake says it takes the client's host tunables (capability 0x1000).
bool TakeTuning(UpArgs& args, const char*) {
  Stream(args).options.capabilities |= 0x1000;
  return true;
}

// The machine misbehaves on purpose (see HostileTraffic); needs --stream.
bool TakeHostile(UpArgs& args, const char* name) {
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
bool TakeUsb(UpArgs& args, const char*) {
  Stream(args).options.usb = true;
  return true;
}

// READ,WRITE: how many MiB the machine's guest reads from a disk, then writes and reads back.
bool TakeUsbMib(UpArgs& args, const char* value) {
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
bool TakeFailover(UpArgs& args, const char*) {
  args.options.impaired = true;
  return true;
}

// Sessions start on the relay alone and the machine answers each client's upgrade with its direct
// address, behind a link per session that POST /lab/machine {"path"} switches.
bool TakeRelayFirst(UpArgs& args, const char*) {
  args.options.directLater = true;
  args.relayFirst = true;
  return true;
}

bool TakeHelp(UpArgs& args, const char*) {
  args.help = true;
  return true;
}

// Every path to the machine (direct and relayed) gets this round trip, half each way.
bool TakeRttMs(UpArgs& args, const char* value) {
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

bool TakeRaceBudgetMs(UpArgs& args, const char* value) {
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
bool TakeTrust(UpArgs& args, const char* value) {
  auto mode = LabTrustModeFromName(value);
  if (!mode) {
    std::fprintf(stderr, "--trust takes signed, tampered, revoked or off\n");
    return false;
  }
  args.options.trust = *mode;
  return true;
}

bool TakeRecord(UpArgs& args, const char* file) {
  Stream(args).record = std::make_shared<StreamRecord>(file);
  return true;
}

struct LabOption {
  std::string_view name;
  bool upOnly;     // `demo` takes only the path options
  bool takesValue; // the next argument is the option's value
  bool (*take)(UpArgs& args, const char* value);
};

constexpr LabOption kLabOptions[] = {
    {"--no-direct", false, false, TakeNoDirect},
    {"--no-relay", false, false, TakeNoRelay},
    {"--config-out", true, true, TakeConfigOut},
    {"--stream", true, false, TakeStream},
    {"--stream-size", true, true, TakeStreamSize},
    {"--stream-fps", true, true, TakeStreamFps},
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
    "  --stream-size WxH    with --stream: the picture at that size instead of 1920x1080\n"
    "  --stream-fps N       with --stream: the monitors' rate instead of 60 (1-60)\n"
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

// Whether --stream made the first monitor (--control and others make the machine without it).
bool Streaming(const UpArgs& args) {
  return args.options.stream && args.options.stream->options.monitors.size() == 1 &&
         TestPictureShape(args.options.stream->options.monitors[0].fixture);
}

// --stream-size, --stream-fps: the first monitor's picture and rate, and the machine's pace.
void ShapeStream(UpArgs& args) {
  if (!Streaming(args)) {
    std::fprintf(stderr, "--stream-size and --stream-fps go with --stream\n");
    args.ok = false;
    return;
  }
  StreamMachineShared& stream = *args.options.stream;
  const int fps = args.streamFps ? args.streamFps : int(stream.options.fps);
  const int width = args.streamWidth ? args.streamWidth : 1920;
  const int height = args.streamHeight ? args.streamHeight : 1080;
  stream.options.monitors[0].fixture = TestPictureName(width, height, fps);
  stream.options.monitors[0].refreshHz = static_cast<uint16_t>(fps);
  stream.options.fps = fps;
}

// --monitors N: the first monitor --stream made, and N-1 more of its kind right of it.
void AddMonitors(UpArgs& args) {
  if (!Streaming(args)) {
    std::fprintf(stderr, "--monitors goes with --stream\n");
    args.ok = false;
    return;
  }
  auto& monitors = args.options.stream->options.monitors;
  const StreamMonitorSpec first = monitors[0];
  const int width = TestPictureShape(first.fixture)->width;
  for (int i = 1; i < args.monitorCount; ++i)
    monitors.push_back(
        StreamMonitorSpec{first.fixture, static_cast<int16_t>(width * i), 0, first.refreshHz});
}

// The stamped picture is made at 1080p60 alone: the runs that read it judge its timing.
void StampFirstMonitor(UpArgs& args) {
  if (!args.options.stream || args.options.stream->options.monitors.empty() ||
      args.options.stream->options.monitors[0].fixture != "1080p60") {
    std::fprintf(stderr, "--stamped goes with --stream at 1080p60\n");
    args.ok = false;
    return;
  }
  args.options.stream->options.monitors[0].fixture = "1080p60-stamped";
}

} // namespace

const char* UpHelp() {
  return kUpHelp;
}

UpArgs ParseUpArgs(int argc, char** argv, bool allowConfigOut, const char* usage) {
  UpArgs args;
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
  if (args.streamWidth || args.streamFps)
    ShapeStream(args);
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

} // namespace Quorvane::Lab
