// The session controller over the real transport against the lab machine in stream mode.

#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/testing/ControllerRelease.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/stream/testing/StreamManagerPeer.h"
#include "lab/up/LabWorld.h"

#include "app/stream/session/SessionSleepHold.h"
#include "app/stream/session/StreamManager.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/power/SleepInhibitor.h"
#include "platform/power/testing/FakeSleepInhibitor.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace Quorvane::Stream {
namespace {

using namespace std::chrono_literals;
using Kind = ConnectionState::Kind;
using Lab::StreamScript;

std::string HexOf(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class StreamManagerLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-manager-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    exec_.RunPending(); // this thread is the main one
  }
  void TearDown() override {
    if (manager_)
      manager_->Disconnect();
    // A link lane may still hold the controller; the stand-ins must outlive its end.
    EXPECT_TRUE(release_.Release(manager_, exec_))
        << "the session controller was still alive 30 s after the test let go of it";
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataHome_, ec);
  }

  void Start(uint16_t caps = 0x3000, uint16_t caps2 = 0x0003, bool impaired = false) {
    stream_ = std::make_shared<Lab::StreamMachineShared>();
    stream_->options.capabilities = caps;
    stream_->options.capabilities2 = caps2;
    Lab::LabWorldOptions options;
    options.impaired = impaired;
    options.stream = stream_;
    world_ = std::make_unique<Lab::LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
    BrokerEnvironment broker{.main = &exec_,
                             .optionalSettings = &settings_,
                             .clock = &Platform::SystemClock::Shared(),
                             .pool = &WorkerPool::Shared(),
                             .log = Sink()};
    auto env = standIns_.Environment(exec_, clock_, settings_);
    services_.AnswerEvery(env);
    env.platform.log = Sink();
    auto links = standIns_.LinkParts();
    links.links = MakeBrokerLinkFactory(broker);
    links.makeIdentityMessage = [] {
      std::array<uint8_t, 16> id;
      id.fill(0xAB);
      return MakeIdentityMessage(id, "lab-desk");
    };
    env.links = Testing::SessionStandIns::LinkSide(std::move(links));
    release_.Watch(env);
    auto made = MakeStreamSession(std::move(env));
    manager_ = std::move(made.manager);
    features_.emplace(made.features);
    sleepHold_ = std::make_unique<SessionSleepHold>(inhibitor_, manager_->ConnectionStateValue());
    features_->reconnect.SetMintSessionToken([this](const std::string&, auto done) {
      ++minted_;
      // The same tenant as the first token, told apart by its last segment.
      std::string token = world_->SessionToken();
      token = token.substr(0, token.rfind('.') + 1) + "minted" + std::to_string(minted_);
      done(token);
    });
  }

  // Decode lanes of the shared pool may still log after the fixture is gone: the sink outlives it.
  struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  std::function<void(std::string_view)> Sink() {
    return [lines = lines_](std::string_view line) {
      std::lock_guard<std::mutex> lock(lines->lock);
      lines->lines.emplace_back(line);
    };
  }
  // The session's log, for a failure's message.
  std::string LogText() {
    std::lock_guard<std::mutex> lock(lines_->lock);
    std::string text;
    for (const auto& l : lines_->lines)
      text += l + "\n";
    return text;
  }
  bool Logged(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(lines_->lock);
    for (const auto& l : lines_->lines)
      if (l.rfind(prefix, 0) == 0)
        return true;
    return false;
  }
  bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      exec_.RunPending();
      if (pred())
        return true;
      std::this_thread::sleep_for(5ms);
    }
    exec_.RunPending();
    return pred();
  }
  void ConnectUp() {
    manager_->ConnectViaBroker(world_->MachineId(), world_->SessionToken(),
                               {world_->RendezvousUrl()}, "trace-1");
    ASSERT_TRUE(Pump([&] { return manager_->GetConnectionState().kind != Kind::connecting; }, 60s));
    ASSERT_EQ(manager_->GetConnectionState().kind, Kind::connected);
  }
  std::vector<nlohmann::json> Recorded(const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& line : stream_->record->LinesOf(kind))
      out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // The session tokens of the client hellos the rendezvous received, in order.
  std::vector<std::string> HelloTokens() {
    std::vector<std::string> out;
    for (const auto& r : world_->Rendezvous().Received()) {
      std::string token;
      if (r.type == Transport::Rendezvous::RendezvousMessageType::client_hello &&
          Transport::Rendezvous::CborFindText(r.payload, "token", token))
        out.push_back(token);
    }
    return out;
  }

  std::string dataHome_;
  // One clock and executor for the program: decode lanes of the shared pool may still hand work
  // to the executor after a test's controller has gone.
  static Platform::FakeClock& SharedClock() {
    static auto* clock = new Platform::FakeClock();
    return *clock;
  }
  static Platform::ManualExecutor& SharedExec() {
    static auto* exec = new Platform::ManualExecutor(SharedClock());
    return *exec;
  }
  Platform::FakeClock& clock_ = SharedClock();
  Platform::ManualExecutor& exec_ = SharedExec();
  Platform::MemorySettings settings_;
  Testing::RecordingServices services_;
  Platform::FakeSleepInhibitor inhibitor_;
  std::shared_ptr<Lab::StreamMachineShared> stream_;
  std::unique_ptr<Lab::LabWorld> world_;
  Testing::SessionStandIns standIns_{exec_, clock_};
  std::shared_ptr<StreamManager> manager_;
  std::optional<SessionFeatures> features_;
  std::unique_ptr<SessionSleepHold> sleepHold_;
  Testing::ControllerRelease release_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  int minted_ = 0;
};

TEST_F(StreamManagerLabTest, HandshakeGivesTuningRepairUsbAndTheIdentityMessage) {
  Start(0x3000, 0x0003);
  ConnectUp();
  ASSERT_TRUE(Pump([&] { return !Recorded("peerName").empty(); }, 60s));
  EXPECT_TRUE(manager_->CurrentStatus().hostAllowsTuning);
  {
    Platform::MutexLock lock(features_->media.sequences.lock);
    EXPECT_TRUE(features_->media.sequences.hostFrameRepair);
  }
  EXPECT_TRUE(services_.Has("usb.negotiate 3"));
  EXPECT_TRUE(Logged("[StreamManager] Server handshake: v7, codec=H.264, caps=0x3000, "
                     "tuning=true, repair=true"));
  std::array<uint8_t, 16> id;
  id.fill(0xAB);
  auto expected = MakeIdentityMessage(id, "lab-desk", 0);
  const std::vector<uint8_t> body(expected.begin() + StreamMessageHeader::kSize, expected.end());
  EXPECT_EQ(Recorded("peerName")[0]["hex"], HexOf(body));
  EXPECT_TRUE(inhibitor_.Held());
}

TEST_F(StreamManagerLabTest, SessionStartCommandsInOrder) {
  Start();
  clock_.SetWallSeconds(1767225600.123);
  ConnectUp();
  ASSERT_TRUE(Pump([&] { return Recorded("command").size() >= 6; }, 60s));
  const uint64_t ms = 1767225600123ull;
  const std::vector<std::array<int, 4>> expected = {
      {7, 0, 0, 1},
      {2, 80, 0, 1},
      {3, 60, 0, 5},
      {28, 0xFFF9, 2, 1},
      {36, int(ms & 0xFFFF), int((ms >> 16) & 0xFFFF), int((ms >> 32) & 0xFFFF)},
      {4, 0, 0, 0},
  };
  const auto commands = Recorded("command");
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(commands[i]["len"], 8) << i;
    EXPECT_EQ((std::array<int, 4>{commands[i]["command"], commands[i]["p1"], commands[i]["p2"],
                                  commands[i]["p3"]}),
              expected[i])
        << i;
  }
}

// The direct path goes silent and the session moves to its standby relay, losing what was in
// flight both ways: the controller asks the machine for a key frame again and tells it the
// settings again, over the relay.
TEST_F(StreamManagerLabTest, AFailoverAsksForAKeyFrameAndAnnouncesTheSettingsAgain) {
  Start(0x3000, 0x0003, true);
  ConnectUp();
  auto count = [&](int command) {
    size_t n = 0;
    for (const auto& c : Recorded("command"))
      n += c["command"] == command ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Pump([&] { return count(4) >= 1 && count(7) >= 1; }, 60s));
  const size_t keyFrames = count(4), modes = count(7);
  world_->DirectLink(0)->Cut();
  ASSERT_TRUE(Pump([&] { return Logged("[StreamManager] the session moved to its standby"); }, 30s))
      << LogText();
  EXPECT_TRUE(Pump([&] { return count(4) > keyFrames && count(7) > modes; }, 60s)) << LogText();
  EXPECT_TRUE(services_.Has("usb.reattach")) << "the shared USB devices were not served again";
  EXPECT_EQ(manager_->GetConnectionState().kind, Kind::connected);
}

TEST_F(StreamManagerLabTest, ChosenStatsGiveTheRateAndOneNoGpuNotice) {
  Start();
  QuorvaneStats stats;
  stats.encodeFps = 599;
  stats.encoderType = 4;
  std::vector<uint8_t> body;
  stats.AppendTo(body);
  stream_->script->SetStatsBody(body);
  ConnectUp();
  ASSERT_TRUE(Pump([&] { return features_->statistics.Metrics().serverEncodeFPS > 59; }, 60s));
  EXPECT_DOUBLE_EQ(features_->statistics.Metrics().serverEncodeFPS, 59.9);
  // Two more messages from the software encoder, each known to be handled by its own rate.
  for (uint32_t fps : {598u, 597u}) {
    stats.encodeFps = fps;
    body.clear();
    stats.AppendTo(body);
    stream_->script->SetStatsBody(body);
    ASSERT_TRUE(
        Pump([&] { return features_->statistics.Metrics().serverEncodeFPS == fps / 10.0; }, 60s));
  }
  EXPECT_TRUE(manager_->CurrentStatus().showNoGpuNotice);
  size_t notices = 0;
  {
    std::lock_guard<std::mutex> lock(lines_->lock);
    for (const auto& l : lines_->lines)
      notices += l == "[StreamManager] host has no GPU (software encoder), showing notice";
  }
  EXPECT_EQ(notices, 1u);
}

// The machine's own reports: its frame rate in tenths, its encoder's rate over the last
// report's interval, and its path's round trip. A running total of the bytes sent would outgrow
// what the client receives in a second within two seconds, and the HUD would grade a loopback link
// as losing packets.
TEST_F(StreamManagerLabTest, TheMachinesOwnStatsGiveItsFrameRateAndARateNotATotal) {
  Start();
  ConnectUp();
  ASSERT_TRUE(Pump([&] { return features_->statistics.HostEncodeBps() > 0; }, 60s));
  EXPECT_DOUBLE_EQ(features_->statistics.Metrics().serverEncodeFPS, stream_->options.fps);
  // Three more reports, each seen as the figure moving: a rate then stays near a second's worth of
  // the session's bytes, while a total has grown with them. Judged before then, in the second
  // after the first report, a total of that one second would still be below the share.
  uint32_t lastFigure = features_->statistics.HostEncodeBps();
  int moves = 0;
  ASSERT_TRUE(Pump(
      [&] {
        const uint32_t figure = features_->statistics.HostEncodeBps();
        moves += figure != lastFigure;
        lastFigure = figure;
        return moves >= 3;
      },
      60s))
      << "the machine's figure moved " << moves << " times";
  // A total never falls below what had arrived by its report, so from here on it stays above the
  // share of what arrives however unevenly a loaded machine sends; a rate falls under it as soon as
  // the session has carried more than about two of its seconds' worth, which is waited for rather
  // than judged at one moment (a stream that started slowly carries most of its bytes late).
  uint64_t receivedBits = 0;
  EXPECT_TRUE(Pump(
      [&] {
        receivedBits = Testing::StreamManagerPeer::WireBytesTotal(*manager_) * 8;
        return receivedBits > 0 && features_->statistics.HostEncodeBps() < receivedBits * 6 / 10;
      },
      60s))
      << "the machine's figure " << features_->statistics.HostEncodeBps()
      << " stayed above the share of the " << receivedBits << " bits received";
  EXPECT_GT(features_->statistics.HostEncodeBps(), 0u);
  // Its path's round trip too, measured on loopback below a millisecond: a round trip of 0 is
  // "none measured", and a path the statistics never sample is shown as unknown all session.
  EXPECT_TRUE(Pump([&] { return manager_->CurrentStatus().pathMinRttMs >= 1; }, 60s));
  EXPECT_GE(manager_->CurrentStatus().pathRttMs, manager_->CurrentStatus().pathMinRttMs);
  manager_->PathVerdict();
  EXPECT_EQ(features_->pathHealth.State().sessionSamples, 1);
  // Graded from the sampled delay. Loopback on a loaded machine queues for tens of milliseconds
  // and may rightly read as strained or congested; the sample taken is what this test is about.
  const std::string verdict = features_->pathHealth.State().verdict;
  EXPECT_TRUE(verdict == "OK" || verdict == "NETWORK-STRAINED" || verdict == "NETWORK-CONGESTED")
      << verdict;
}

TEST_F(StreamManagerLabTest, ACommandResponseToThePingSetsTheLatency) {
  Start();
  stream_->script->SetPingAnswer(StreamScript::PingAnswer::response);
  ConnectUp();
  clock_.AdvanceSeconds(0.5);
  manager_->SendPing();
  clock_.AdvanceSeconds(0.025);
  ASSERT_TRUE(
      Pump([&] { return Testing::StreamManagerPeer::Liveness(*manager_).lastPingTime == 0; }, 60s));
  exec_.RunPending();
  EXPECT_NEAR(features_->statistics.Metrics().networkLatencyMs, 25, 0.5);
  EXPECT_TRUE(Logged("[StreamManager] OnCommand: cmd=0x8 answered"));
}

TEST_F(StreamManagerLabTest, ForceDisconnectTwoEndsTakenOver) {
  Start();
  ConnectUp();
  stream_->script->SendCommand(16, 2, 0, 0);
  ASSERT_TRUE(Pump([&] { return manager_->GetConnectionState().kind == Kind::disconnected; }, 60s));
  EXPECT_EQ(manager_->CurrentStatus().sessionEndCode.value_or(""), "taken_over");
  exec_.RunPending(); // the state's delivery to the sleep hold
  EXPECT_FALSE(inhibitor_.Held());
}

TEST_F(StreamManagerLabTest, DroppedSessionReconnectsWithAFreshToken) {
  Start();
  ConnectUp();
  ASSERT_TRUE(Pump([&] { return !Recorded("hello").empty(); }, 60s));
  stream_->script->DropSessions();
  // The next send finds the session closed; the ping timer makes one.
  ASSERT_TRUE(Pump(
      [&] {
        exec_.Advance(100ms);
        return manager_->GetConnectionState().kind == Kind::reconnecting;
      },
      15s));
  stream_->script->ResumeSessions();
  ASSERT_TRUE(Pump(
      [&] {
        exec_.Advance(100ms);
        return manager_->GetConnectionState().kind == Kind::connected;
      },
      30s));
  EXPECT_EQ(minted_, 1);
  EXPECT_TRUE(Logged("[StreamManager] Reconnected on attempt 1 (broker)"));
  // The rendezvous saw the first token, then the freshly minted one.
  const auto tokens = HelloTokens();
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens.front(), world_->SessionToken());
  EXPECT_EQ(tokens.back().substr(tokens.back().rfind('.')), ".minted1");
  // The machine served a second session after the first one closed.
  EXPECT_TRUE(Pump([&] { return Recorded("hello").size() == 2; }, 60s));
  EXPECT_EQ(Recorded("closed").size(), 1u);
}

TEST_F(StreamManagerLabTest, CancelDuringAHeldBackAttemptNeverBringsTheSessionBack) {
  Start();
  ConnectUp();
  ASSERT_FALSE(features_->capture.ToggleMic());
  ASSERT_FALSE(features_->capture.ToggleWebcam());
  ASSERT_TRUE(features_->capture.MicEnabled() && features_->capture.WebcamEnabled());
  Lab::LabScript script;
  script.holdReplies = true;
  world_->Rendezvous().SetScript(script);
  ASSERT_TRUE(Pump([&] { return !Recorded("hello").empty(); }, 60s));
  const size_t hellos = Recorded("hello").size();
  manager_->ConnectionLost("test loss");
  exec_.Advance(1000ms); // attempt 1 starts
  ASSERT_EQ(manager_->GetConnectionState(), ConnectionState::Reconnecting(1));
  // The attempt is held back at the rendezvous, which has its request and keeps the answer.
  ASSERT_TRUE(Pump([&] { return world_->Rendezvous().HeldReplies() > 0; }, 60s)) << LogText();
  features_->reconnect.Cancel();
  // The held-back answer comes after the cancel (its connection may be gone by then).
  world_->Rendezvous().ReleaseHeldReply();
  // The cancelled attempt winds down on its own threads; then nothing is left to bring it back.
  auto settled = [&] {
    return manager_->GetConnectionState().kind == Kind::disconnected &&
           !manager_->TimersRunning() && exec_.TimerCount() == 0 &&
           manager_->CurrentLink() == nullptr && Recorded("closed").size() == hellos;
  };
  Pump(settled, 60s);
  EXPECT_EQ(manager_->GetConnectionState().kind, Kind::disconnected);
  EXPECT_FALSE(manager_->TimersRunning());
  EXPECT_EQ(exec_.TimerCount(), 0u) << LogText();
  EXPECT_TRUE(Logged("[StreamManager] mic stopped on disconnect"));
  EXPECT_TRUE(Logged("[StreamManager] webcam stopped on disconnect"));
  EXPECT_FALSE(features_->capture.MicEnabled() || features_->capture.WebcamEnabled());
  EXPECT_EQ(manager_->CurrentLink(), nullptr);
  // The machine saw the session's connection closed and no session after it.
  EXPECT_EQ(Recorded("closed").size(), hellos);
  EXPECT_EQ(Recorded("hello").size(), hellos);
}

} // namespace
} // namespace Quorvane::Stream

namespace Quorvane::Stream {
namespace {

class StreamManagerLabJoinTest : public StreamManagerLabTest {
protected:
  std::vector<nlohmann::json> Answers() {
    std::vector<nlohmann::json> out;
    for (auto& c : Recorded("command"))
      if (c["command"] == 25)
        out.push_back(c);
    return out;
  }
  bool Gate() const { return features_->join.AnyCardOpen(); }
};

TEST_F(StreamManagerLabJoinTest, MachineInUseChoiceWithThePeerNameAndTheAnswers) {
  Start();
  ConnectUp();
  stream_->script->SendCommand(27, 30, 7, 0);
  stream_->script->SendPeerName("Ada's laptop");
  ASSERT_TRUE(Pump(
      [&] {
        return features_->join.Choice() && features_->join.Choice()->deviceName == "Ada's laptop";
      },
      10s));
  EXPECT_EQ(features_->join.Choice()->requestId, 7);
  EXPECT_TRUE(Gate());
  features_->join.RequestJoin(true);
  ASSERT_TRUE(Pump([&] { return !Answers().empty(); }, 60s));
  EXPECT_EQ(Answers()[0]["hex"], "1900040007000000");

  stream_->script->SendCommand(24, 20, 9, 0);
  ASSERT_TRUE(Pump([&] { return features_->join.Wait().has_value(); }, 60s));
  EXPECT_TRUE(Gate());
  stream_->script->SendCommand(24, 0, 9, 0);
  ASSERT_TRUE(Pump([&] { return !features_->join.Wait(); }, 60s));
  EXPECT_FALSE(Gate());
  EXPECT_TRUE(Logged("[SessionJoin] admitted request=9"));
}

TEST_F(StreamManagerLabJoinTest, StopWaitingReachesTheMachineBeforeTheSessionCloses) {
  Start();
  ConnectUp();
  stream_->script->SendCommand(24, 20, 11, 0);
  ASSERT_TRUE(Pump([&] { return features_->join.Wait().has_value(); }, 60s));
  features_->join.StopWaitingForJoin();
  EXPECT_EQ(manager_->GetConnectionState().kind, Kind::disconnected);
  ASSERT_TRUE(Pump([&] { return !Answers().empty(); }, 60s));
  EXPECT_EQ(Answers()[0]["hex"], "190003000b000000");
}

TEST_F(StreamManagerLabJoinTest, WebcamFrameAndMicPacketFromCaptureThreads) {
  Start();
  ConnectUp();
  std::vector<uint8_t> frame(1200, 0x5A);
  const uint8_t opus[40] = {0xF8};
  std::thread([&] {
    features_->capture.SendWebcamFrame(EncodedWebcamFrame{7, 640, 480, true, frame});
    features_->capture.SendMicAudio(opus, 1, 10);
  }).join();
  ASSERT_TRUE(
      Pump([&] { return !Recorded("webcamFrame").empty() && !Recorded("micAudio").empty(); }, 60s));
  const auto cam = Recorded("webcamFrame")[0];
  EXPECT_EQ(cam["len"], 1216);
  EXPECT_EQ(cam["hex"], "070000008002e00101000000b0040000");
  const auto mic = Recorded("micAudio")[0];
  EXPECT_EQ(mic["len"], 56);
  EXPECT_EQ(mic["sampleRate"], 48000);
  EXPECT_EQ(mic["channels"], 1);
  EXPECT_EQ(mic["frameMs"], 10);
  EXPECT_TRUE(Recorded("violation").empty());
}

} // namespace
} // namespace Quorvane::Stream
