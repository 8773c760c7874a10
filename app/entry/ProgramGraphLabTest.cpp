// The program's whole object graph, made by the same BuildProgramGraph the quorvane program
// uses, on a GtkApplication of the test's own, under an Xvfb, a private session bus with a
// keyring, a private PulseAudio and the lab (machine, rendezvous, relay and account service) on
// loopback. A few features are driven from where a user meets them to what the lab machine
// records; a hook the program forgot to wire fails the first test.
#include "app/channels/AudioPlayer.h"
#include "app/entry/ProgramGraphParts.h"
#include "app/entry/testing/GraphDesktop.h"
#include "app/kiosk/TerminalSettings.h"
#include "app/stream/media/AudioIngest.h"
#include "app/stream/media/MediaState.h"
#include "app/stream/testing/StreamManagerPeer.h"
#include "lab/accounts/LabAccounts.h"
#include "lab/accounts/LabSignIn.h"
#include "lab/logingest/LogIngestServer.h"
#include "lab/up/LabWorld.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/PulseAudioServer.h"
#include "platform/video/VideoDecoder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gtk/gtk.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry {
namespace {

using Kind = Stream::ConnectionState::Kind;
using Platform::Testing::RunUntil;

using Entry::Testing::gDesktop;

// The text the HUD's developer view shows for all monitors, built from the program's HUD model
// whether the HUD is open or not.
std::string DevHudText(ProgramWindows& windows) {
  auto& model = static_cast<Windows::HudSamplerBridge*>(windows.HudSampler())->Model();
  return model.Frame(Hud::HudMode::dev, std::nullopt)
      .CopyText(model.EventLogLines(Windows::HudSamplerBridge::kEventLines));
}

// One graph for the whole program, as the program has one: GTK starts once per process.
class ProgramGraphLab : public ::testing::Test {
protected:
  void SetUp() override {
    if (!gDesktop->error.empty())
      GTEST_SKIP() << gDesktop->error;
    if (!graph)
      Build();
    ASSERT_TRUE(graph);
  }
  static void Build() {
    dir = (std::filesystem::temp_directory_path() / "quorvane-graph-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    // The program's settings, logs and received files stay in this test's folder.
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const auto sub = std::filesystem::path(dir) / name;
      std::filesystem::create_directories(sub);
      ::setenv(name, sub.c_str(), 1);
    }
    // Not a first run: the settings panel does not open over the stream at the first picture.
    Platform::JsonFileSettings::Shared().Set("quorvane.ui.walkthroughSeen", true);
    Lab::LabWorldOptions options;
    options.stream = shared;
    world = std::make_unique<Lab::LabWorld>(std::move(options));
    ASSERT_TRUE(world->Start().IsOk());
    std::string error;
    auto started = Lab::StartLabAccountsForWorld(
        world->CaFile().parent_path(), world->TenantId(), world->RendezvousUrl(),
        world->MachineId(), [w = world.get()] { return w->SessionToken(); }, &error);
    ASSERT_TRUE(started) << error;
    accounts.emplace(std::move(*started));
    // The remote log ships to the lab's ingest and asks it for its configuration; the ingest
    // takes only the token the account service issued to the user.
    logToken = accounts->service->IssueAccessToken(accounts->userId);
    const auto certs = world->CaFile().parent_path();
    ingest = std::make_unique<Lab::LogIngestServer>(
        Lab::LogIngestServer::Options{certs / "server.pem", certs / "server.key", logToken});
    ASSERT_TRUE(ingest->Start(&error)) << error;
    Platform::JsonFileSettings::Shared().Set("quorvane.logIngestUrl", ingest->IngestUrl());
    Platform::JsonFileSettings::Shared().Set("UpdateEndpoint", ingest->BaseUrl());
    const auto config = std::filesystem::path(dir) / "lab.json";
    std::ofstream(config) << Lab::AddAccountsToConfig(world->ConfigJson(), *accounts);
    auto lab = ReadLabServices(config.string(), &error);
    ASSERT_TRUE(lab) << error;
    ::setenv("SSL_CERT_FILE", lab->caFile.c_str(), 1);
    app = gtk_application_new("com.quorvane.stream.graphtest", G_APPLICATION_NON_UNIQUE);
    GError* registerError = nullptr;
    const bool registered = g_application_register(G_APPLICATION(app), nullptr, &registerError);
    ASSERT_TRUE(registered) << (registerError ? registerError->message : "");
    graph = BuildProgramGraph(app, {"quorvane", "--lab-config", config.string()}, *lab);
    graph->Activate();
  }
  static void TearDownTestSuite() {
    if (graph)
      graph->Shutdown();
    graph.reset();
    RunUntil([] { return false; }, 0.2);
    if (app)
      g_object_unref(app);
    accounts.reset();
    if (ingest)
      ingest->Stop();
    ingest.reset();
    world.reset();
    std::error_code ec;
    if (!dir.empty())
      std::filesystem::remove_all(dir, ec);
  }
  static ProgramGraph::Parts& P() { return graph->GetParts(); }
  static void Connect() {
    if (P().manager->GetConnectionState().kind == Kind::connected)
      return;
    P().manager->ConnectViaBroker(world->MachineId(), world->SessionToken(),
                                  {world->RendezvousUrl()}, "trace-graph");
    ASSERT_TRUE(
        RunUntil([&] { return P().manager->GetConnectionState().kind == Kind::connected; }, 60));
  }
  // The commands the lab machine recorded, as [command, p1, p2, p3].
  static std::vector<std::array<int, 4>> Commands() {
    std::vector<std::array<int, 4>> out;
    for (const auto& line : shared->record->LinesOf("command")) {
      const auto j = nlohmann::json::parse(line);
      if (j.contains("command"))
        out.push_back(
            {j["command"].get<int>(), j["p1"].get<int>(), j["p2"].get<int>(), j["p3"].get<int>()});
    }
    return out;
  }
  static bool MachineGot(int command, int p1) {
    for (const auto& c : Commands())
      if (c[0] == command && c[1] == p1)
        return true;
    return false;
  }

  static inline std::string dir;
  static inline std::shared_ptr<Lab::StreamMachineShared> shared =
      std::make_shared<Lab::StreamMachineShared>();
  static inline std::unique_ptr<Lab::LabWorld> world;
  static inline std::optional<Lab::LabAccountsForWorld> accounts;
  static inline std::unique_ptr<Lab::LogIngestServer> ingest;
  static inline std::string logToken;
  static inline GtkApplication* app = nullptr;
  static inline std::unique_ptr<ProgramGraph> graph;
};

// The overlays' hover and the settings panel each hold the input through the one hold the stream
// windows' input reads: a pointer over an overlay, and the panel open, each keep keys and clicks
// from the machine, and each letting go leaves the other's hold in place.
TEST_F(ProgramGraphLab, ThePanelAndTheOverlaysHoldTheInputTheStreamReads) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  Connect();
  ASSERT_TRUE(RunUntil([&] { return P().programWindows->InputHost() != nullptr; }, 60));
  auto* host = P().programWindows->InputHost();
  auto* overlays = P().programWindows->Overlays();
  ASSERT_NE(overlays, nullptr);
  ASSERT_FALSE(host->LocalOverlayActive());
  overlays->Hover().Set("menuTab@main", true);
  EXPECT_TRUE(host->LocalOverlayActive()) << "the overlays hold an input the stream does not read";
  P().panel->Open();
  overlays->Hover().Set("menuTab@main", false);
  EXPECT_TRUE(host->LocalOverlayActive())
      << "the open panel holds an input the stream does not read";
  overlays->Hover().Set("menuTab@main", true);
  P().panel->Close();
  EXPECT_TRUE(host->LocalOverlayActive()) << "the panel's close let go of the overlays' hover";
  overlays->Hover().Set("menuTab@main", false);
  EXPECT_FALSE(host->LocalOverlayActive());
}

// The panel open over the stream as its session ends (the machine went, or the menu's
// Disconnect): the panel goes with the session, and the next session's keys and clicks reach the
// machine rather than staying with a panel over no stream.
TEST_F(ProgramGraphLab, APanelOpenAsTheSessionEndsHoldsNoInputOfTheNext) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  Connect();
  ASSERT_TRUE(RunUntil([&] { return P().programWindows->InputHost() != nullptr; }, 60));
  P().panel->Open();
  ASSERT_TRUE(P().programWindows->InputHost()->LocalOverlayActive());
  P().manager->Disconnect();
  ASSERT_TRUE(RunUntil([&] { return !P().session->VideoVisible().Get(); }, 30));
  EXPECT_TRUE(RunUntil([&] { return !P().panel->Visible(); }, 10))
      << "the panel stayed open over no stream";
  EXPECT_FALSE(P().inputHold.Held()) << "the ended session's panel still holds the input";
  Connect();
  EXPECT_FALSE(P().programWindows->InputHost()->LocalOverlayActive())
      << "the last session's panel holds the next session's input";
  P().panel->Close();
}

// The stream window, its view and renderer and the input live for the run, a session for as long
// as it lasts: each session's first picture is reported (the connect flow waits for it), and the
// machine's records show each session acknowledged pictures of its own.
TEST_F(ProgramGraphLab, EverySessionOfTheRunReportsItsFirstPicture) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    const size_t acks = shared->record->LinesOf("frameAck").size();
    Connect();
    ASSERT_TRUE(RunUntil([&] { return P().session->VideoVisible().Get(); }, 60))
        << "the session's first picture was never reported";
    EXPECT_TRUE(P().manager->CurrentStatus().videoVisible);
    EXPECT_TRUE(RunUntil([&] { return shared->record->LinesOf("frameAck").size() > acks; }, 30));
    P().manager->Disconnect();
    ASSERT_TRUE(RunUntil([&] { return !P().session->VideoVisible().Get(); }, 30));
  }
}

// The shell comes up once the stored session is read; its stream methods are what the
// in-stream panel calls, and each reaches the machine as the command it names.
TEST_F(ProgramGraphLab, PanelControlsThroughTheShellReachTheMachine) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  Connect();
  std::optional<Shell::BridgeResult> answer;
  P().shell->Handle("stream.setQuality", Shell::Json::array({55}),
                    [&](Shell::BridgeResult result) { answer = std::move(result); });
  ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }, 30));
  EXPECT_TRUE(std::holds_alternative<Shell::Json>(*answer));
  constexpr int kSetQuality = 2;
  EXPECT_TRUE(RunUntil([&] { return MachineGot(kSetQuality, 55); }, 30));
}

// The full-screen command is named for what it will do, and Use all screens asked for through
// the panel's own method on a single screen is refused with the reason, not undone unsaid.
TEST_F(ProgramGraphLab, FullScreenIsNamedForItsStateAndAllScreensNeedsTwo) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  Connect();
  auto label = [] {
    for (const auto& menu : P().menus->Shown())
      for (const auto& item : menu.items)
        if (item.action == "app.fullscreen")
          return item.label;
    return std::string();
  };
  EXPECT_EQ(label(), "Enter Fullscreen");
  P().menus->Activate("fullscreen");
  EXPECT_TRUE(RunUntil([&] { return label() == "Exit Fullscreen"; }, 30)) << label();
  P().menus->Activate("fullscreen");
  EXPECT_TRUE(RunUntil([&] { return label() == "Enter Fullscreen"; }, 30)) << label();

  ASSERT_LT(P().screens.All().size(), 2u);
  std::optional<Shell::BridgeResult> answer;
  P().shell->Handle("stream.setClientOption", Shell::Json::array({"useAllScreens", true}),
                    [&](Shell::BridgeResult result) { answer = std::move(result); });
  ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }, 30));
  ASSERT_TRUE(std::holds_alternative<Shell::Json>(*answer));
  const auto& reply = std::get<Shell::Json>(*answer);
  EXPECT_EQ(reply.value("ok", true), false) << reply.dump();
  EXPECT_EQ(reply.value("code", ""), "needs_two_screens") << reply.dump();
  EXPECT_FALSE(P().features->options.UseAllScreens());
}

// The panel's state report names as unavailable exactly what this computer's decode probes
// refused.
TEST_F(ProgramGraphLab, ThePanelsHardwareNoticesFollowTheDecodeProbes) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  std::optional<Shell::BridgeResult> answer;
  P().shell->Handle("stream.getState", Shell::Json::array(),
                    [&](Shell::BridgeResult result) { answer = std::move(result); });
  ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }, 30));
  ASSERT_TRUE(std::holds_alternative<Shell::Json>(*answer));
  const auto& state = std::get<Shell::Json>(*answer);
  const auto unavailable = state.value("unavailable", Shell::Json::object());
  EXPECT_EQ(unavailable.contains("colour444"), !Video::VideoDecoder::SupportsHardware444())
      << state.dump();
  EXPECT_EQ(unavailable.contains("hdr10"), !Video::VideoDecoder::SupportsHardware10Bit())
      << state.dump();
}

// Type Clipboard from the menu types the desktop clipboard's text as key records on the machine,
// through the program's clipboard and its keyboard pipeline.
TEST_F(ProgramGraphLab, TypeClipboardTypesTheDesktopClipboardOnTheMachine) {
  Connect();
  P().clipboard->WriteText("Hi");
  ASSERT_TRUE(
      RunUntil([&] { return P().clipboard->ReadText() == std::optional<std::string>("Hi"); }, 10));
  auto keyRecords = [] {
    size_t keys = 0;
    for (const auto& line : shared->record->LinesOf("input"))
      keys += nlohmann::json::parse(line).value("records", nlohmann::json::array()).size();
    return keys;
  };
  const size_t before = keyRecords();
  P().features->typing.TypeClipboard();
  // At least a press and a release of each character.
  EXPECT_TRUE(RunUntil([&] { return keyRecords() >= before + 4; }, 30)) << keyRecords() - before;
}

// The machine's sound reaches the private PulseAudio through the program's one player.
TEST_F(ProgramGraphLab, TheMachinesSoundPlaysOnPulseAudio) {
  Connect();
  EXPECT_TRUE(RunUntil(
      [&] {
        std::string out;
        Platform::Testing::PulseAudioServer::Pactl({"list", "short", "sink-inputs"}, &out);
        return !out.empty();
      },
      30));
}

// The shell routes "terminal.<op>" to the kiosk side's terminal settings, where every gated
// operation has its work (the app update controller's and the diagnostics' among them); this
// account is not the kiosk account, so the gate refuses each name. The Bluetooth stack starts
// only on a kiosk terminal (the kiosk program test serves those two there).
TEST_F(ProgramGraphLab, TheTerminalOperationsAreServedBehindTheKioskGate) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  for (const auto& op : Kiosk::TerminalSettings::Operations()) {
    if (op == "bluetooth" || op == "bluetoothPair")
      continue;
    EXPECT_TRUE(P().kiosk->Runtime().settings->Serves(op)) << op;
  }
  for (const char* method : {"terminal.status", "terminal.unlock", "terminal.diagnostics"}) {
    std::optional<Shell::BridgeResult> answer;
    P().shell->Handle(method, Shell::Json::array(),
                      [&](Shell::BridgeResult result) { answer = std::move(result); });
    ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }, 30)) << method;
    ASSERT_TRUE(std::holds_alternative<Shell::Json>(*answer)) << method;
    EXPECT_EQ(std::get<Shell::Json>(*answer), (Shell::Json{{"ok", false}, {"error", "not_kiosk"}}))
        << method;
  }
}

// Lines logged during a session reach the remote log's ring carrying the link's session id.
TEST_F(ProgramGraphLab, TheSessionIdReachesTheRemoteLog) {
  Connect();
  auto& remote = Logging::RemoteLog::Shared();
  const std::string text = "graph test: a line of the session";
  auto sessionIdOf = [&]() -> std::optional<std::string> {
    const auto ring = remote.Snapshot().ring;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it)
      if (it->message.find(text) != std::string::npos)
        return it->sessionId;
    return std::nullopt;
  };
  std::optional<std::string> id;
  EXPECT_TRUE(RunUntil(
      [&] {
        CSLog::Shared().Write("[StreamManager] " + text, CSLevel::info);
        id = sessionIdOf();
        return id && !id->empty();
      },
      30))
      << (id ? "a line logged while connected carries no session id"
             : "the line never reached the remote log");
}

// Signed in, the program ships its log with the user's token: a burst of a session's lines fills
// the ring past its pressure mark, which brings the next shipping run forward to the next tick
// (every 30 s), and the lines reach the lab's ingest with the session's id; the log configuration
// is asked for with the same token. Signed out, the remote log's bearer gives nothing.
TEST_F(ProgramGraphLab, TheLogShipsToTheIngestWithTheSignedInToken) {
  Connect();
  Account::QuorvaneSession session;
  session.accessToken = logToken;
  session.user = {{"id", accounts->userId}, {"email", accounts->email}};
  session.obtainedAt = Platform::SystemClock::Shared().WallSeconds();
  P().accounts->Sessions().Save(session);
  const std::string text = "graph test: a line to ship";
  for (int i = 0; i < 400; ++i)
    CSLog::Shared().Write("[StreamManager] " + text + " " + std::to_string(i), CSLevel::info);
  std::optional<nlohmann::json> shipped;
  EXPECT_TRUE(RunUntil(
      [&] {
        for (const auto& line : ingest->AcceptedLines()) {
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object() && j.value("short_message", "").rfind(text, 0) == 0) {
            shipped = j;
            return true;
          }
        }
        return false;
      },
      120))
      << "the ingest took no line of the session; requests: " << ingest->IngestRequests().size();
  if (shipped)
    EXPECT_FALSE(shipped->value("_session_id", "").empty()) << shipped->dump();
  for (const auto& r : ingest->IngestRequests())
    EXPECT_EQ(r.authorization, "Bearer " + logToken);
  EXPECT_TRUE(RunUntil([&] { return !ingest->ConfigRequests().empty(); }, 60))
      << "the log configuration was never asked for";
  for (const auto& r : ingest->ConfigRequests())
    EXPECT_EQ(r.authorization, "Bearer " + logToken);
  // The sign-out cancels the signed-in stretch the remote log's requests carry: one in flight
  // then stops, and none begun with the person's token leaves.
  auto held = P().logBearer->Token();
  ASSERT_TRUE(held);
  P().accounts->Sessions().Clear();
  EXPECT_EQ(P().logBearer->Token(), std::nullopt);
  EXPECT_TRUE(held->stretch->IsCancelled()) << "the sign-out left the remote log's requests going";
}

// What the HUD and the statistics say of monitor 0's decoder is what the decoder did: software
// decoding is not told as hardware, and the failures are the decoder's own count.
TEST_F(ProgramGraphLab, TheHudAndStatisticsTellWhatTheDecoderDid) {
  Connect();
  auto& media = P().features->media;
  std::shared_ptr<Stream::MonitorDecoder> decoder;
  ASSERT_TRUE(RunUntil(
      [&] {
        Platform::MutexLock lock(media.lanes.lock);
        auto it = media.lanes.decoders.find(0);
        if (it != media.lanes.decoders.end() && it->second->totalDecoded > 2)
          decoder = it->second;
        return decoder != nullptr;
      },
      60));
  // The HUD's own text, as its developer view shows it, names the decoder's kind.
  const std::string kind = decoder->IsHardware() ? "Hardware" : "Software";
  std::string row;
  EXPECT_TRUE(RunUntil(
      [&] {
        const auto text = DevHudText(*P().programWindows);
        const auto at = text.find("  Decoder  ");
        row = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
        return row.find(kind) != std::string::npos;
      },
      10))
      << "the decoder decodes in " << kind << "; the HUD's row: " << row;
  // The statistics count what the decoders counted. With the video stopped the totals hold
  // still, so a second's statistics must equal them: the frames decoded (never none here) and the
  // failures.
  shared->script->StopVideo(true);
  auto decoderTotals = [&] {
    std::pair<uint64_t, uint64_t> sum;
    Platform::MutexLock lock(media.lanes.lock);
    for (const auto& [monitor, d] : media.lanes.decoders) {
      sum.first += d->totalDecoded.load();
      sum.second += d->totalFailed.load();
    }
    return sum;
  };
  std::pair<uint64_t, uint64_t> seen, counted;
  EXPECT_TRUE(RunUntil(
      [&] {
        seen = decoderTotals();
        const auto& metrics = P().features->statistics.Metrics();
        counted = {metrics.framesReceived, metrics.framesDropped};
        return seen.first > 0 && counted == seen;
      },
      15))
      << "decoded " << seen.first << " failed " << seen.second << "; the statistics say decoded "
      << counted.first << " failed " << counted.second;
  shared->script->StopVideo(false);
}

// The graph makes the one frame trace and hands it to the session controller, whose pipeline writes
// it from the ingest and decode lanes; the graph keeps it until the controller has gone.
TEST_F(ProgramGraphLab, TheSessionControllerTracesIntoTheGraphsFrameTrace) {
  ASSERT_NE(P().frameTrace, nullptr);
  EXPECT_EQ(Stream::Testing::StreamManagerPeer::Trace(*P().manager), P().frameTrace.get());
}

// The machine damages some of its pictures: the stream goes on, and the statistics and the HUD's
// totals count every picture the decoder failed.
TEST_F(ProgramGraphLab, DamagedPicturesAreCountedAndTheStreamGoesOn) {
  Connect();
  auto& media = P().features->media;
  auto decoderTotals = [&] {
    std::pair<uint64_t, uint64_t> sum; // decoded, failed
    Platform::MutexLock lock(media.lanes.lock);
    for (const auto& [monitor, d] : media.lanes.decoders) {
      sum.first += d->totalDecoded.load();
      sum.second += d->totalFailed.load();
    }
    return sum;
  };
  ASSERT_TRUE(RunUntil([&] { return decoderTotals().first > 2; }, 60));
  const auto before = decoderTotals();
  const uint64_t damagedBefore = shared->script->DamagedFrames();
  shared->script->DamageVideo(true);
  // Three damaged pictures: one of each kind of damage, and at least one decode failure.
  EXPECT_TRUE(RunUntil(
      [&] {
        return shared->script->DamagedFrames() >= damagedBefore + 3 &&
               decoderTotals().second > before.second;
      },
      45))
      << "damaged " << shared->script->DamagedFrames() - damagedBefore << ", decoder failures "
      << decoderTotals().second - before.second;
  // Between the damaged pictures the others are decoded, and the session stays up.
  const uint64_t decodedMark = decoderTotals().first;
  EXPECT_TRUE(RunUntil([&] { return decoderTotals().first >= decodedMark + 60; }, 30));
  shared->script->DamageVideo(false);
  EXPECT_EQ(P().manager->GetConnectionState().kind, Kind::connected);
  // With the video stopped the totals hold still: the statistics and the HUD's totals must come
  // to the decoders' own count.
  shared->script->StopVideo(true);
  auto hudTotal = [&] {
    const auto text = DevHudText(*P().programWindows);
    const auto totals = text.find("TOTALS");
    const auto at = totals == std::string::npos ? totals : text.find("Decode fail", totals);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  std::pair<uint64_t, uint64_t> seen;
  uint32_t counted = 0;
  std::string row;
  EXPECT_TRUE(RunUntil(
      [&] {
        seen = decoderTotals();
        counted = P().features->statistics.Metrics().framesDropped;
        row = hudTotal();
        const auto figure = std::to_string(seen.second);
        return counted == seen.second && row.size() >= figure.size() &&
               row.compare(row.size() - figure.size(), figure.size(), figure) == 0 &&
               !std::isdigit(static_cast<unsigned char>(row[row.size() - figure.size() - 1]));
      },
      15))
      << "the decoders failed " << seen.second << "; the statistics say " << counted
      << "; the HUD's row: " << row;
  shared->script->StopVideo(false);
}

// A session's first sound is played, none of it dropped: the packets that wait behind the
// output's start, and those that come while the sound server has not yet begun to read the new
// stream (an idle null sink finishes its long block first), used to fill the 200 ms the player may
// hold ahead and overflow it at every connect.
TEST_F(ProgramGraphLab, ASessionsFirstSoundIsPlayedNotDropped) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    if (P().manager->GetConnectionState().kind != Kind::disconnected) {
      P().manager->Disconnect();
      ASSERT_TRUE(RunUntil(
          [&] { return P().manager->GetConnectionState().kind == Kind::disconnected; }, 30));
    }
    auto counters = [] {
      auto player = std::dynamic_pointer_cast<Channels::AudioPlayer>(
          Stream::SharedAudioPlayer::Shared().Existing());
      return player ? player->GetCounters() : Channels::AudioPlayer::Counters{};
    };
    const auto before = counters();
    Connect();
    // Half a second of sound played: the start, and whatever came while it was under way.
    ASSERT_TRUE(RunUntil([&] { return counters().played >= before.played + 25; }, 60))
        << "played " << counters().played - before.played;
    // A loaded machine may trim a little surplus later on, as the player always has; what must
    // not happen is sound overflowing the queue while the output starts.
    EXPECT_EQ(counters().droppedAtCap, before.droppedAtCap)
        << "packets dropped at the session's start";
  }
}

// The HUD's totals are the session's, as its "Since" says: a session that follows one which
// showed pictures counts none of them. The machine sends no picture in the second session, so
// every picture count there must read zero (the key-frame request the session opens with may be
// counted).
TEST_F(ProgramGraphLab, TheHudsTotalsBeginAgainWithEachSession) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  // Each row of the HUD's TOTALS (its label, then the figure across the column), read from one
  // build of its text: building it is slow under the sanitizers, and a wait judges it often.
  auto hudTotals = [&] {
    std::map<std::string, std::string> figures;
    const auto text = DevHudText(*P().programWindows);
    const auto totals = text.find("TOTALS\n");
    if (totals == std::string::npos)
      return figures;
    std::istringstream rows(text.substr(totals));
    std::string row;
    std::getline(rows, row); // the heading
    while (std::getline(rows, row) && !row.empty()) {
      const auto label = row.find_first_not_of(' ');
      const auto gap = label == std::string::npos ? label : row.find("  ", label);
      const auto figure = gap == std::string::npos ? gap : row.find_first_not_of(' ', gap);
      if (figure != std::string::npos)
        figures[row.substr(label, gap - label)] = row.substr(figure);
    }
    return figures;
  };
  auto positive = [](const std::string& figure) {
    return !figure.empty() && figure != "0" && std::isdigit(static_cast<unsigned char>(figure[0]));
  };
  Connect();
  std::map<std::string, std::string> first;
  ASSERT_TRUE(RunUntil(
      [&] {
        first = hudTotals();
        return positive(first["Arrived"]) && positive(first["Decoded"]) && positive(first["Drawn"]);
      },
      60))
      << "the first session's totals: arrived " << first["Arrived"] << ", decoded "
      << first["Decoded"] << ", drawn " << first["Drawn"];
  const auto firstEpoch = P().programWindows->HudSampler()->EpochStart();
  shared->script->StopVideo(true);
  P().manager->Disconnect();
  ASSERT_TRUE(RunUntil([&] { return !P().session->VideoVisible().Get(); }, 30));
  Connect();
  // The second session's own sample: the epoch is set by the first push after its start.
  ASSERT_TRUE(RunUntil(
      [&] {
        const auto epoch = P().programWindows->HudSampler()->EpochStart();
        return epoch && epoch != firstEpoch && hudTotals().count("Arrived");
      },
      30));
  auto second = hudTotals();
  for (const char* label : {"Arrived", "Decoded", "Drawn", "Discarded", "No IDR", "Decode fail",
                            "Superseded", "No drawable"})
    EXPECT_EQ(second[label], "0") << label << " in the second session's TOTALS";
  P().manager->Disconnect();
  ASSERT_TRUE(RunUntil([&] { return !P().session->VideoVisible().Get(); }, 30));
  shared->script->StopVideo(false);
}

// A signed-in session's end (the person signing out, the service refusing its token, the token's
// expiry, another user signing in over it) closes the kept-alive connections the program's HTTPS
// clients held: the account service sees every connection that was open at the end close, with
// no request to prompt it, and the next session's requests, its connect's session request (which
// rides a kept connection) among them, come on connections made after it.
TEST_F(ProgramGraphLab, ASignedInSessionsEndLeavesNoConnectionToTheNext) {
  ASSERT_TRUE(RunUntil([&] { return P().shell != nullptr; }, 60));
  if (P().manager->GetConnectionState().kind != Kind::disconnected) {
    P().manager->Disconnect();
    ASSERT_TRUE(
        RunUntil([&] { return P().manager->GetConnectionState().kind == Kind::disconnected; }, 30));
  }
  auto& service = accounts->service->Https();
  auto& signIns = *accounts->signIn;
  // The page's calls, answered through the shell as the page is.
  auto call = [&](const char* method, Shell::Json args, double seconds = 30) {
    std::optional<Shell::BridgeResult> answer;
    P().shell->Handle(method, args,
                      [&](Shell::BridgeResult result) { answer = std::move(result); });
    EXPECT_TRUE(RunUntil([&] { return answer.has_value(); }, seconds)) << method;
    const auto* reply = answer ? std::get_if<Shell::Json>(&*answer) : nullptr;
    return reply ? *reply : Shell::Json();
  };
  auto signIn = [&](const std::string& email, double tokenLifetime = 3600) {
    signIns.SetTokenLifetime(tokenLifetime);
    const auto asked = call("auth.requestMagicLink", Shell::Json::array({email}));
    ASSERT_EQ(asked.value("ok", false), true) << asked.dump();
    ASSERT_TRUE(signIns.OpenNewestLink(email));
    const auto polled =
        call("auth.pollMagicLink", Shell::Json::array({asked.value("requestToken", "")}));
    signIns.SetTokenLifetime(3600);
    ASSERT_EQ(polled.value("status", ""), "authenticated") << polled.dump();
    const auto listed = call("machines.list", Shell::Json::array());
    ASSERT_EQ(listed.value("ok", false), true) << listed.dump();
  };
  auto signedOut = [&] { return !P().accounts->SignedIn(); };
  // The machine's connect through the page: the session request that opens it, then the end.
  auto connectAndLeave = [&](int* requestConnection) {
    const size_t asked = service.Requests(Lab::LabAccounts::kBrokerPath).size();
    const auto answer =
        call("session.connect", Shell::Json::array({world->MachineId()}), /*seconds=*/120);
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    const auto sent = service.Requests(Lab::LabAccounts::kBrokerPath);
    ASSERT_GT(sent.size(), asked) << "the connect asked the service for no session";
    *requestConnection = sent[asked].connection;
    call("session.disconnect", Shell::Json::array());
    ASSERT_TRUE(
        RunUntil([&] { return P().manager->GetConnectionState().kind == Kind::disconnected; }, 30));
  };
  // Another user of the tenant, given the same machine, for the sign-in over the first.
  const std::string otherEmail = "other-user@lab.invalid";
  accounts->service->AddUser("other-user", otherEmail);
  signIns.AddUser(otherEmail, "other-user");
  accounts->service->AddMachine("other-user", {{"machineUuid", world->MachineId()},
                                               {"name", "Lab machine"},
                                               {"amStatus", "assigned"},
                                               {"tenantId", world->TenantId()}});
  accounts->service->SetPowerState(world->MachineId(), "running");
  constexpr double kShortLifetime = 10;

  struct End {
    const char* what;
    double tokenLifetime;
    std::function<void()> end;
    bool signsOut = true;
  } ends[] = {
      {"signed out", 3600, [&] { call("auth.signOut", Shell::Json::array()); }},
      {"refused by the service", 3600,
       [&] {
         service.Script(Lab::LabAccounts::kMachinesPath,
                        {Lab::HttpsReply::Json(
                            401, Lab::LabRefusal("token_invalid", "The sign-in was revoked."))});
         call("machines.list", Shell::Json::array());
       }},
      {"expired", kShortLifetime,
       [&] {
         // The token's own end: the next look at the session (the page's list here) finds it.
         const auto expiry = Account::TokenExpiry(P().accounts->AccessToken().View());
         ASSERT_TRUE(expiry);
         ASSERT_TRUE(
             RunUntil([&] { return Platform::SystemClock::Shared().WallSeconds() >= *expiry; },
                      kShortLifetime + 30));
         call("machines.list", Shell::Json::array());
       }},
      {"another user signed in", 3600, [&] { signIn(otherEmail); }, false},
  };
  for (const End& e : ends) {
    SCOPED_TRACE(e.what);
    if (!signedOut()) {
      call("auth.signOut", Shell::Json::array());
      ASSERT_TRUE(RunUntil(signedOut, 30));
    }
    ASSERT_NO_FATAL_FAILURE(signIn(accounts->email, e.tokenLifetime));
    const std::set<int> held = service.OpenConnections();
    ASSERT_FALSE(held.empty()) << "the session's requests left no connection open";
    ASSERT_NO_FATAL_FAILURE(e.end());
    if (e.signsOut)
      ASSERT_TRUE(RunUntil(signedOut, 30)) << "the session did not end";
    std::set<int> open;
    EXPECT_TRUE(RunUntil(
        [&] {
          open.clear();
          for (int connection : service.OpenConnections())
            if (held.count(connection))
              open.insert(connection);
          return open.empty();
        },
        30))
        << open.size() << " of the " << held.size()
        << " connections open at the session's end are still kept";
    // Whatever those connections carried has come by now: what comes next is the next session's.
    const size_t mark = service.RequestCount();

    if (e.signsOut)
      ASSERT_NO_FATAL_FAILURE(signIn(accounts->email));
    int sessionRequest = 0;
    ASSERT_NO_FATAL_FAILURE(connectAndLeave(&sessionRequest));
    EXPECT_FALSE(held.count(sessionRequest))
        << "the next session's connect asked on a connection of the last session";
    const auto requests = service.Requests();
    for (size_t i = mark; i < requests.size(); ++i)
      EXPECT_FALSE(held.count(requests[i].connection))
          << requests[i].method << " " << requests[i].path
          << " of the next session came on a connection of the last";
  }
  call("auth.signOut", Shell::Json::array());
}
} // namespace
} // namespace Quorvane::Entry
