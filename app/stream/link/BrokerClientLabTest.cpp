// The stream link through the real transport against the lab machine in stream mode.

#include "app/stream/testing/StreamHarness.h"
#include "lab/fixtures/FixtureStreams.h"
#include "lab/up/LabWorld.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "transport/api/quorvane_transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

namespace Quorvane::Stream {
namespace {

using namespace std::chrono_literals;
using Lab::LabWorld;
using Lab::LabWorldOptions;
using Lab::StreamMachineShared;
using Testing::TestSession;

nlohmann::json Json(const std::string& line) {
  return nlohmann::json::parse(line);
}

// The link's own work that was under way when it closed (a connect or a head's attach the
// transport still holds, a message being received) has returned, and what it posted to the main
// thread has run: each such task holds the link while it runs, so once `client` is its only holder
// nothing of the link is left to report.
// A reference kept by mistake would hold the link for ever: the wait is bounded and says so.
::testing::AssertionResult LinkWorkDone(TestSession& session,
                                        const std::shared_ptr<BrokerClient>& client) {
  if (!session.PumpUntil([&] { return client.use_count() == 1; }, 30s))
    return ::testing::AssertionFailure()
           << "the link still has " << client.use_count() - 1
           << " holder(s) besides the test after 30 s: work of the closed link never ended, or "
              "something kept a reference to it";
  session.main.RunPending();
  return ::testing::AssertionSuccess();
}

class BrokerClientLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-stream-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
  }
  void TearDown() override {
    if (session_ && session_->client)
      session_->client->Close();
    session_.reset();
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataHome_, ec);
  }

  void StartWorld(std::shared_ptr<StreamMachineShared> stream, LabWorldOptions options = {}) {
    stream_ = std::move(stream);
    options.stream = stream_;
    world_ = std::make_unique<LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
  }

  void Connect(TestSession::Options options = {}) {
    session_ = TestSession::Make(options);
    session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                      world_->SessionToken());
    ASSERT_TRUE(session_->PumpUntil(
        [&] { return session_->establishedPath.has_value() || session_->failure.has_value(); },
        20s));
    ASSERT_TRUE(session_->establishedPath.has_value()) << session_->failure->second;
  }

  // A link's own environment over the test session's executor and settings, logging nothing.
  BrokerEnvironment SessionEnvironment() const {
    BrokerEnvironment env;
    env.pool = &WorkerPool::Shared();
    env.main = &session_->main;
    env.clock = &Platform::SystemClock::Shared();
    env.optionalSettings = &session_->settings;
    env.log = [](std::string_view) {};
    return env;
  }

  size_t Pictures(uint8_t monitor) { return session_->sinks.at(monitor)->Count(); }
  bool LogHas(const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : session_->LogLines())
      if (std::regex_search(line, re))
        return true;
    return false;
  }
  std::string LogText() {
    std::string out;
    for (const auto& line : session_->LogLines())
      out += line + "\n";
    return out;
  }

  std::string dataHome_;
  std::shared_ptr<StreamMachineShared> stream_;
  std::unique_ptr<LabWorld> world_;
  std::shared_ptr<TestSession> session_;
};

std::shared_ptr<StreamMachineShared> Machine(std::vector<std::string> fixtures,
                                             uint16_t caps2 = 0x0001) {
  auto shared = std::make_shared<StreamMachineShared>();
  shared->options.monitors.clear();
  for (auto& f : fixtures)
    shared->options.monitors.push_back({f});
  shared->options.capabilities2 = caps2;
  return shared;
}

TEST_F(BrokerClientLabTest, HelloFirstThenLayoutVideoAudioStatsAndPong) {
  auto machine = Machine({"h264-420-8.h264", "hevc-420-8.h265"});
  machine->options.shortLayoutEntries = true;
  // Monitor 1 counts from 100000, so its ids cannot be mistaken for monitor 0's in the acks.
  machine->script->JumpFrameIds(1, 100000);
  StartWorld(machine);
  Connect({.monitorsWithSinks = 2});
  EXPECT_TRUE(*session_->establishedPath == "direct" || *session_->establishedPath == "relay-udp")
      << *session_->establishedPath;
  EXPECT_NE(session_->client->TransportDescription().find("TLS1.3 (broker "), std::string::npos);

  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        return Pictures(0) >= 20 && Pictures(1) >= 20 && session_->stats >= 1 &&
               session_->player->Packets() >= 50;
      },
      20s))
      << LogText();
  // The hello is the first thing the client sent, with the golden words (the machine's own note
  // of the session the rendezvous bound may come before it).
  auto lines = machine->record->Lines();
  std::erase_if(lines,
                [](const std::string& line) { return Json(line)["kind"] == "sessionBound"; });
  ASSERT_FALSE(lines.empty());
  const auto hello = Json(lines.front());
  EXPECT_EQ(hello["kind"], "hello");
  EXPECT_EQ(hello["hex"], "07009f2b00000100");
  EXPECT_TRUE(machine->record->LinesOf("violation").empty());

  ASSERT_EQ(session_->handshakes.size(), 1u);
  EXPECT_EQ(session_->handshakes[0].capabilities2, 0x0001);
  ASSERT_EQ(session_->layouts.size(), 1u);
  ASSERT_EQ(session_->layouts[0].size(), 2u);
  EXPECT_EQ(session_->layouts[0][1].width, 64);
  EXPECT_EQ(session_->layouts[0][1].refreshHz, 0) << "10-byte entries carry no refresh rate";

  // Acks: monitor 0's frames with their decode times; monitor 1's never.
  ASSERT_TRUE(
      session_->PumpUntil([&] { return machine->record->LinesOf("frameAck").size() >= 10; }, 10s));
  bool someDecodeTime = false;
  for (const auto& line : machine->record->LinesOf("frameAck")) {
    const auto ack = Json(line);
    EXPECT_LT(ack["frameId"].get<uint32_t>(), 100000u) << line;
    someDecodeTime |= ack["decodeUs"].get<uint32_t>() > 0;
  }
  EXPECT_TRUE(someDecodeTime);
  for (auto& [monitor, hardware] : session_->firstPictures)
    EXPECT_FALSE(hardware);

  // Audio reaches the player, not through the main thread, and decodes to the machine's 440 Hz
  // tone; reported once.
  EXPECT_EQ(session_->audioPacketsOnMain.load(), 0u);
  EXPECT_EQ(session_->audioTransports, std::vector<std::string>{"Broker"});
  EXPECT_EQ(session_->player->Starts(), 1u);
  EXPECT_EQ(session_->adoptedPlayer, session_->player);
  EXPECT_NEAR(Testing::ToneFrequency(session_->player->Samples()), 440.0, 10.0);

  // A ping (command 8) is answered with a pong.
  EXPECT_EQ(session_->client->Send(MakeCommandMessage({8, 1, 2, 3})), SendResult::queued);
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->pongs >= 1; }, 5s));
  EXPECT_GT(session_->client->RecvBytesTotal(), session_->client->VideoBytesTotal());
  EXPECT_GT(session_->client->VideoBytesTotal(), 0u);
}

// Every committed fixture kind decodes, through the link, to pictures of the right size, format
// and colour tags in its monitor's sink.
TEST_F(BrokerClientLabTest, EveryFixtureKindDecodesThroughTheLink) {
  std::vector<const Lab::FixtureStream*> all;
  for (const auto& f : Lab::FixtureStreams())
    all.push_back(&f);
  for (size_t from = 0; from < all.size(); from += 4) {
    std::vector<const Lab::FixtureStream*> group(
        all.begin() + static_cast<ptrdiff_t>(from),
        all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), from + 4)));
    std::vector<std::string> files;
    for (auto* f : group)
      files.push_back(f->file);
    StartWorld(Machine(files));
    Connect({.monitorsWithSinks = static_cast<int>(group.size())});
    ASSERT_TRUE(session_->PumpUntil(
        [&] {
          for (size_t m = 0; m < group.size(); ++m)
            if (Pictures(static_cast<uint8_t>(m)) < 6)
              return false;
          return true;
        },
        20s))
        << LogText();
    for (size_t m = 0; m < group.size(); ++m) {
      const auto& fx = *group[m];
      const auto want = fx.bitDepth == 10      ? Video::PixelFormat::yuv420p10
                        : fx.chromaFormat == 3 ? Video::PixelFormat::yuv444p8
                                               : Video::PixelFormat::yuv420p8;
      Video::ColourTags tags;
      tags.range = fx.fullRange ? Video::ColourRange::full : Video::ColourRange::video;
      if (fx.file == std::string_view("h264-420-8.h264"))
        tags = {1, 1, 1, Video::ColourRange::full};
      if (fx.hdr10Tagged)
        tags = Video::kHdr10Tags;
      if (!fx.hevc && !fx.fullRange)
        tags.range = Video::ColourRange::unspecified;
      for (const auto& p : session_->sinks.at(static_cast<uint8_t>(m))->Pictures()) {
        EXPECT_EQ(p.width, static_cast<uint32_t>(fx.width)) << fx.file;
        EXPECT_EQ(p.height, static_cast<uint32_t>(fx.height)) << fx.file;
        EXPECT_EQ(p.format, want) << fx.file;
        EXPECT_EQ(p.colour, tags) << fx.file;
      }
    }
    session_->client->Close();
    session_.reset();
    world_.reset();
  }
}

// Datagram video over a link with 1% loss and reordering: frames complete, losses are counted
// and key frames (or repairs) bring the picture back.
TEST_F(BrokerClientLabTest, DatagramVideoUnderLossAndReordering) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.capabilities |= Capabilities::datagramVideo;
  machine->options.datagramPayload = 120; // several fragments per frame
  machine->options.fps = 60;
  machine->options.audio = false;
  LabWorldOptions options;
  options.impaired = true;
  options.noRelay = true;
  options.directProfile.lossPercent = 1;
  options.directProfile.reorderPercent = 2;
  options.directProfile.seed = 7;
  StartWorld(machine, options);
  Connect({.advertiseDatagramVideo = true});
  EXPECT_TRUE(session_->PumpUntil([&] { return session_->client->DatagramVideoOk(); }, 5s));
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        const auto s = session_->client->DatagramStats();
        return Pictures(0) >= 200 && s.framesLost >= 1;
      },
      40s))
      << LogText();
  const auto stats = session_->client->DatagramStats();
  EXPECT_GT(stats.framesDone, 200u);
  EXPECT_GT(stats.fragsMissing, 0u);
  EXPECT_GT(stats.fragsRecv, stats.framesDone);
  EXPECT_EQ(session_->client->VideoBytesTotal(), 0u) << "no video message on the stream";
  // Reassembled frames are ingested on the video lane, as stream frames are: never the main
  // thread, so the ingest runs on one sequence.
  EXPECT_GT(session_->videoFrames.load(), 0u);
  EXPECT_EQ(session_->videoFramesOnMain.load(), 0u);
  // Losses were answered with requests, and pictures kept coming after them.
  const size_t requests = machine->record->LinesOf("command").size();
  EXPECT_GT(requests, 0u);
  const size_t before = Pictures(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 60; }, 20s));
}

// Parses "expected X, got Y — repairing from B" out of the gap line.
std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> RepairLine(const std::string& line) {
  static const std::regex re("expected ([0-9]+), got ([0-9]+) .* repairing from ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(line, m, re))
    return std::nullopt;
  return std::make_tuple(static_cast<uint32_t>(std::stoul(m[1])),
                         static_cast<uint32_t>(std::stoul(m[2])),
                         static_cast<uint32_t>(std::stoul(m[3])));
}

TEST_F(BrokerClientLabTest, SkippedFrameIsRepairedFromTheLastDecodedFrame) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.audio = false;
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 10; }, 20s));
  machine->script->SkipFrame(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("resumed on a patch frame"); }, 10s))
      << LogText();
  std::optional<std::tuple<uint32_t, uint32_t, uint32_t>> gap;
  for (const auto& line : session_->LogLines())
    if (!gap)
      gap = RepairLine(line);
  ASSERT_TRUE(gap) << LogText();
  auto [expected, got, base] = *gap;
  EXPECT_EQ(got, expected + 1);
  EXPECT_LT(base, expected);
  EXPECT_GE(base + 3, expected) << "the base is the newest decoded picture";
  bool sent = false;
  for (const auto& line : machine->record->LinesOf("command")) {
    const auto c = Json(line);
    if (c["command"] == 32) {
      sent = true;
      EXPECT_EQ(c["p1"], 1);
      EXPECT_EQ(c["p2"].get<uint32_t>() | (c["p3"].get<uint32_t>() << 16), base);
    }
  }
  EXPECT_TRUE(sent);
  const size_t before = Pictures(0);
  EXPECT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 10; }, 10s));
}

TEST_F(BrokerClientLabTest, WithoutRepairASkippedFrameForcesAKeyFrameRequest) {
  auto machine = Machine({"h264-420-8.h264"}, /*caps2=*/0);
  machine->options.audio = false;
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 10; }, 20s));
  machine->script->SkipFrame(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("resumed on a keyframe"); }, 10s))
      << LogText();
  EXPECT_TRUE(LogHas("frame gap on mon 0: expected [0-9]+, got [0-9]+ .* waiting for keyframe"));
  bool keyRequest = false;
  for (const auto& line : machine->record->LinesOf("command")) {
    const auto c = Json(line);
    EXPECT_NE(c["command"], 32);
    keyRequest |= c["command"] == 4 && c["p1"] == 1;
  }
  EXPECT_TRUE(keyRequest);
}

// After the machine restarts its frame ids (5 after 3,000), a repair names a frame of the new
// sequence, never one of the old.
TEST_F(BrokerClientLabTest, RepairBaseAfterASequenceRestartIsFromTheNewSequence) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.audio = false;
  machine->script->JumpFrameIds(0, 2990);
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        Platform::MutexLock lock(session_->pipeline->State().sequences.lock);
        return session_->pipeline->State().sequences.lastDecodedByMon[0] >= 3000;
      },
      20s));
  machine->script->JumpFrameIds(0, 5);
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        Platform::MutexLock lock(session_->pipeline->State().sequences.lock);
        auto& m = session_->pipeline->State().sequences.lastDecodedByMon;
        return m.count(0) != 0 && m[0] >= 10 && m[0] < 1000;
      },
      10s))
      << LogText();
  machine->script->SkipFrame(0);
  // On a slow machine the stream's own next key frame can come before the patch frame and heal
  // the gap first; the repair was asked for all the same, and its base is what is checked.
  ASSERT_TRUE(
      session_->PumpUntil([&] { return LogHas("mon 0 resumed on a (patch frame|keyframe)"); }, 10s))
      << LogText();
  const auto repairs = [&] {
    size_t n = 0;
    for (const auto& line : machine->record->LinesOf("command"))
      n += Json(line)["command"] == 32;
    return n;
  };
  ASSERT_TRUE(session_->PumpUntil([&] { return repairs() > 0; }, 10s)) << LogText();
  for (const auto& line : machine->record->LinesOf("command")) {
    const auto c = Json(line);
    if (c["command"] == 32) {
      EXPECT_LT(c["p2"].get<uint32_t>() | (c["p3"].get<uint32_t>() << 16), 1000u) << line;
    }
  }
  EXPECT_FALSE(LogHas("frame gap on mon 0: expected 30[0-9][0-9]"));
}

TEST_F(BrokerClientLabTest, EpochChangeWithAKeyFrameIsAdoptedWithoutOneRefused) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.audio = false;
  machine->options.epoch = 5;
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 5; }, 20s));
  machine->script->ChangeEpoch(6, true);
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("mon 0: encoder epoch 5 -> 6"); }, 10s))
      << LogText();
  const size_t before = Pictures(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 5; }, 10s));
  machine->script->ChangeEpoch(7, false);
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        return LogHas("mon 0: refused a frame from encoder epoch 7 \\(this head decodes "
                      "epoch 6; 1 refused\\)");
      },
      10s))
      << LogText();
}

TEST_F(BrokerClientLabTest, HeadSessionsCarryTheirMonitorAndCloseWhenDropped) {
  auto machine = Machine({"h264-420-8.h264", "hevc-420-8.h265"});
  machine->options.audio = false;
  StartWorld(machine);
  Connect({.headConnections = true, .monitorsWithSinks = 2});
  QuorvaneMonitorDesc m0{0, 0, 64, 36, 0, 0, 60}, m1{1, 0, 64, 36, 64, 0, 60};
  session_->client->SendMonitorLayout({m0, m1});
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        // The head is stored before its line is logged, on the attaching thread: wait for both.
        return session_->client->HeadIndexes().size() == 2 && machine->heads->Attached(0) &&
               machine->heads->Attached(1) && LogHas("head 1 has a session of its own via ");
      },
      20s))
      << LogText();
  const size_t before = Pictures(1);
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(1) >= before + 10; }, 10s));
  EXPECT_TRUE(machine->heads->Attached(1));

  session_->client->SendMonitorLayout({m0});
  EXPECT_EQ(session_->client->HeadIndexes(), std::vector<uint8_t>{0}) << "closed at once";
  // The head's own connection and the layout message travel apart: the machine may see the head
  // go before it has read the new layout, so wait for both.
  EXPECT_TRUE(session_->PumpUntil(
      [&] {
        return !machine->heads->Attached(1) && machine->record->LinesOf("layout").size() >= 2;
      },
      10s));
  const auto layouts = machine->record->LinesOf("layout");
  ASSERT_EQ(layouts.size(), 2u);
  EXPECT_EQ(Json(layouts[1])["monitors"], nlohmann::json::array({0}));
}

TEST_F(BrokerClientLabTest, CloseWhileTheLabHoldsTheConnectReturnsAtOnceAndReportsNothing) {
  StartWorld(Machine({"h264-420-8.h264"}));
  Lab::LabScript script;
  script.replyDelaysMs = std::vector<uint32_t>(8, 1500);
  world_->Rendezvous().SetScript(script);
  session_ = TestSession::Make({});
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                    world_->SessionToken());
  // The connect is in the transport now: the lab holds its answer to the hello.
  ASSERT_TRUE(world_->Rendezvous().WaitForReceived(Lab::Rdv::RendezvousMessageType::client_hello, 1,
                                                   20000));
  const auto start = std::chrono::steady_clock::now();
  session_->client->Close();
  // Not a speed check: the rendezvous holds its reply 1.5 s, and close must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client)) << "the connect never returned";
  EXPECT_FALSE(session_->establishedPath.has_value());
  EXPECT_FALSE(session_->failure.has_value());
  EXPECT_FALSE(session_->client->Established());
  EXPECT_EQ(session_->client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
}

TEST_F(BrokerClientLabTest, CloseDuringAHeadAttachReturnsAtOnceAndUndoesTheHead) {
  auto machine = Machine({"h264-420-8.h264", "h264-420-8.h264"});
  StartWorld(machine);
  Connect({.headConnections = true, .monitorsWithSinks = 2});
  Lab::LabScript script;
  script.replyDelaysMs = std::vector<uint32_t>(64, 1500);
  world_->Rendezvous().SetScript(script);
  QuorvaneMonitorDesc m1{1, 0, 64, 36, 64, 0, 60};
  session_->client->SendMonitorLayout({m1});
  // The head's attach is in the transport now: the lab holds its answer.
  ASSERT_TRUE(world_->Rendezvous().WaitForReceived(Lab::Rdv::RendezvousMessageType::session_attach,
                                                   1, 20000));
  const auto start = std::chrono::steady_clock::now();
  session_->client->Close();
  // Not a speed check: the rendezvous holds its reply 1.5 s, and close must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client)) << "the head's attach never returned";
  EXPECT_TRUE(session_->client->HeadIndexes().empty());
  EXPECT_FALSE(LogHas("head 1 has a session of its own"));
  EXPECT_FALSE(LogHas("did not attach")) << "a closed link reports nothing";
}

// Settings that run a hook when a key is removed: a way into the steps after a connect succeeded
// and before the link counts as established.
class HookedSettings final : public Platform::Settings {
public:
  std::function<void(const std::string&)> onRemove;
  std::optional<nlohmann::json> Get(const std::string& key) const override {
    return inner.Get(key);
  }
  bool Set(const std::string& key, nlohmann::json value) override {
    return inner.Set(key, std::move(value));
  }
  bool Remove(const std::string& key) override {
    if (onRemove)
      onRemove(key);
    return inner.Remove(key);
  }
  Platform::MemorySettings inner;
};

// close() while the connect's thread is finishing the session's set-up (after the session was
// stored): the link stays closed, sends nothing and reports nothing.
TEST_F(BrokerClientLabTest, CloseAsTheSessionComesUpLeavesTheLinkClosed) {
  auto machine = Machine({"h264-420-8.h264"});
  StartWorld(machine);
  session_ = TestSession::Make({});
  HookedSettings settings;
  BrokerEnvironment env;
  env.pool = &WorkerPool::Shared();
  env.main = &session_->main;
  env.clock = &Platform::SystemClock::Shared();
  env.optionalSettings = &settings;
  env.log = [](std::string_view) {};
  std::atomic<bool> idPublished{false};
  env.optionalPublishSessionId = [&](const std::string&) -> std::function<void()> {
    idPublished = true;
    return [] {};
  };
  auto client = BrokerClient::Create(env, {world_->RendezvousUrl()}, world_->StunEndpoint(), 15000);
  std::atomic<bool> closedIt{false};
  settings.onRemove = [&](const std::string& key) {
    if (key != "quorvane.ui.lastPreferenceOutcome")
      return;
    client->Close();
    closedIt = true;
  };
  client->SetDelegate(session_);
  client->SetRecvDelegate(session_);
  client->Connect(world_->MachineId(), world_->SessionToken(), "");
  ASSERT_TRUE(session_->PumpUntil([&] { return closedIt.load(); }, 20s));
  ASSERT_TRUE(LinkWorkDone(*session_, client)) << "the connect never returned";
  EXPECT_FALSE(client->Established());
  EXPECT_EQ(client->TransportDescription(), "\u2014");
  EXPECT_EQ(client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
  EXPECT_FALSE(session_->establishedPath.has_value());
  EXPECT_FALSE(session_->failure.has_value());
  EXPECT_TRUE(machine->record->LinesOf("hello").empty());
  EXPECT_FALSE(idPublished.load()) << "the remote log never hears of a closed link's session";
  settings.onRemove = nullptr;
}

// Messages already queued for the main thread when close() runs no longer reach the controller:
// a replaced link's stats, audio or layout must not land in the next session. Sound does not
// wait for the main thread: it plays on while that is held up, and stops with the close.
TEST_F(BrokerClientLabTest, NothingQueuedReachesTheControllerAfterClose) {
  StartWorld(Machine({"h264-420-8.h264"}));
  Connect();
  ASSERT_TRUE(session_->PumpUntil(
      [&] { return session_->stats >= 1 && session_->player->Packets() >= 5; }, 20s));
  // Let stats pile up on the main executor without running it.
  const size_t packetsBefore = session_->player->Packets();
  std::this_thread::sleep_for(1500ms);
  EXPECT_GE(session_->player->Packets(), packetsBefore + 25)
      << "sound went on while the main thread was held up";
  const int stats = session_->stats;
  const int pongs = session_->pongs;
  session_->client->Close();
  // What the audio lane was handed before the close still plays; nothing after it.
  std::promise<void> laneDone;
  session_->sharedPlayer->Lane().Post([&] { laneDone.set_value(); });
  laneDone.get_future().wait();
  const size_t packets = session_->player->Packets();
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client));
  EXPECT_EQ(session_->stats, stats);
  EXPECT_EQ(session_->player->Packets(), packets);
  EXPECT_EQ(session_->pongs, pongs);
}

// Send() says what happened: queue full while the machine stops reading, logged at most once a
// second.
TEST_F(BrokerClientLabTest, SendReportsQueueFullWhileTheMachineStopsReading) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.audio = false;
  StartWorld(machine);
  session_ = TestSession::Make({});
  EXPECT_EQ(session_->settings.Get("quorvane.ui.lastPreferenceOutcome"), std::nullopt);
  session_->settings.Set("quorvane.ui.lastPreferenceOutcome", "stale");
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                    world_->SessionToken());
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->establishedPath.has_value(); }, 20s));
  EXPECT_EQ(session_->settings.Get("quorvane.ui.lastPreferenceOutcome"), std::nullopt)
      << "no preference: always met";
  EXPECT_EQ(session_->settings.GetString("broker.stunEndpoint"), world_->StunEndpoint());
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 10s));

  machine->script->StopReading(true);
  std::vector<uint8_t> big =
      MakeStreamMessage(StreamMessageType::input, std::vector<uint8_t>(256 * 1024, 0));
  SendResult r = SendResult::queued;
  for (int i = 0; i < 400 && r == SendResult::queued; ++i)
    r = session_->client->Send(big);
  EXPECT_EQ(r, SendResult::queueFull);
  EXPECT_EQ(session_->client->Send(big), SendResult::queueFull);
  EXPECT_EQ(session_->client->Send({}), SendResult::badMessage);
  const auto counts = session_->client->SendCounts();
  EXPECT_EQ(counts[static_cast<size_t>(SendResult::queueFull)], 2u);
  size_t lines = 0;
  for (const auto& l : session_->LogLines())
    lines += l.find("[BrokerClient] send failed: ") == 0;
  EXPECT_EQ(lines, 1u) << "at most one line a second";
}

// The machine leaves: sends from several threads find the session closed, the loss is reported
// once, and every later send is refused as not established.
TEST_F(BrokerClientLabTest, ManySendsAfterTheMachineLeftGiveOneDisconnectReport) {
  auto machine = Machine({"h264-420-8.h264"});
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 10s));
  machine->script->DropSessions();
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("event peer_closed"); }, 10s)) << LogText();

  constexpr int kThreads = 4, kSends = 100;
  std::vector<std::vector<SendResult>> results(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i)
        results[static_cast<size_t>(t)].push_back(
            session_->client->Send(MakeCommandMessage({8, 0, 0, 0})));
    });
  for (auto& t : senders)
    t.join();
  // The report hops to the main thread: wait for it however loaded the machine is.
  EXPECT_TRUE(session_->PumpUntil([&] { return session_->disconnects >= 1; }, 10s));

  // The first send to find the session closed may be the link's own (a frame acknowledgement
  // from the decode lane); every later one is refused as not established.
  size_t closed = 0;
  for (const auto& perThread : results)
    for (SendResult r : perThread) {
      EXPECT_TRUE(r == SendResult::closed || r == SendResult::notEstablished) << SendResultName(r);
      closed += r == SendResult::closed;
    }
  EXPECT_EQ(session_->client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
  EXPECT_FALSE(session_->client->Established());
  EXPECT_EQ(session_->client->TransportDescription(), "\u2014");
  const auto counts = session_->client->SendCounts();
  EXPECT_GE(counts[static_cast<size_t>(SendResult::closed)], std::max<size_t>(closed, 1));
  EXPECT_GE(counts[static_cast<size_t>(SendResult::notEstablished)],
            size_t{kThreads * kSends} + 1 - closed);
  // A second report would come from a send of the link's own lanes still under way: closed, the
  // link starts none that could find the session closed, and those running have returned once
  // the link is left to this test alone.
  session_->client->Close();
  ASSERT_TRUE(LinkWorkDone(*session_, session_->client));
  EXPECT_EQ(session_->disconnects, 1);
}

// The direct path goes silent and the transport moves to its standby relay: the link re-reads
// the path names for the user interface; a failover is not a restoration. The machine carries
// the session on over the relay without a second hello: the pictures keep coming.
TEST_F(BrokerClientLabTest, FailoverRefreshesThePathAndReportsNoRestoration) {
  auto machine = Machine({"h264-420-8.h264"});
  LabWorldOptions options;
  options.impaired = true;
  StartWorld(machine, options);
  Connect();
  ASSERT_EQ(*session_->establishedPath, "direct");
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 5; }, 10s));
  world_->DirectLink(0)->Cut();
  ASSERT_TRUE(
      session_->PumpUntil([&] { return LogHas("path now relay-udp relay=lab-relay"); }, 30s))
      << LogText();
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] event failover reason=")) << LogText();
  EXPECT_EQ(session_->client->PathName(), "relay-udp");
  const std::string relay = session_->client->RelayName();
  EXPECT_EQ(relay.rfind("lab-relay", 0), 0u) << relay;
  EXPECT_EQ(session_->client->TransportDescription(), "TLS1.3 (broker relay-udp " + relay + ")");
  const size_t before = Pictures(0);
  EXPECT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 20; }, 15s)) << LogText();
  EXPECT_EQ(session_->pathsRestored, 0);
  EXPECT_EQ(session_->failovers, 1); // so that the controller asks for what went down with it
  EXPECT_EQ(session_->disconnects, 0);
  EXPECT_TRUE(session_->client->Established());
  for (const auto& line : machine->record->Lines())
    EXPECT_NE(Json(line)["kind"], "violation") << line;
}

// A machine sending garbage of every message type: its handshake opens the session once, and the
// first well-formed handshake after it ends the session as a protocol violation, reported once as
// a lost link; nothing of the machine's is handled after it.
TEST_F(BrokerClientLabTest, ASecondHandshakeOnTheSessionEndsIt) {
  auto machine = Machine({"h264-420-8.h264"});
  machine->options.hostile = Lab::HostileKind::malformed;
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->disconnects >= 1; }, 30s)) << LogText();
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] the machine broke the stream protocol \\(a second "
                     "handshake on the same session\\); closing the session$"))
      << LogText();
  const size_t handshakes = session_->handshakes.size();
  session_->PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(session_->handshakes.size(), handshakes);
  EXPECT_EQ(handshakes, 1u);
  EXPECT_EQ(session_->disconnects, 1);
  EXPECT_FALSE(session_->client->Established());
}

std::atomic<size_t> gTransportLines{0};
void CountTransportLine(const char*, const char*) {
  gTransportLines.fetch_add(1);
}

// Each way a machine can misbehave, for eight seconds: what the client logs of it (the transport
// and the link together, the lab's own machine side included) stays within 400 lines. A line per
// dropped piece of noise once wrote thousands a second.
TEST_F(BrokerClientLabTest, AHostileMachineKeepsTheLogWithinItsBound) {
  constexpr size_t kBound = 400;
  for (Lab::HostileKind kind :
       {Lab::HostileKind::keyframes, Lab::HostileKind::malformed, Lab::HostileKind::random,
        Lab::HostileKind::stall, Lab::HostileKind::drops, Lab::HostileKind::damaged}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto machine = Machine({"h264-420-8.h264"});
    machine->options.hostile = kind;
    StartWorld(machine);
    gTransportLines = 0;
    ct_log_set_sink(&CountTransportLine);
    Connect();
    session_->PumpUntil([] { return false; }, 8s);
    ct_log_set_sink(nullptr);
    const size_t lines = gTransportLines.load() + session_->LogLines().size();
    EXPECT_LE(lines, kBound) << gTransportLines.load() << " transport lines\n" << LogText();
    session_->client->Close();
    session_.reset();
    world_.reset();
  }
}

// The machine's side goes away and the transport renews the session: the controller hears of
// the restoration once, and the path names are read again.
TEST_F(BrokerClientLabTest, RenewedSessionReportsThePathRestoredOnce) {
  StartWorld(Machine({"h264-420-8.h264"}));
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 10s));
  const size_t pathLines = [&] {
    size_t n = 0;
    for (const auto& line : session_->LogLines())
      n += line.rfind("[BrokerClient] path now ", 0) == 0;
    return n;
  }();
  EXPECT_EQ(pathLines, 0u);
  world_->StopHosts();
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->pathsRestored >= 1; }, 30s)) << LogText();
  session_->PumpUntil([] { return false; }, 500ms);
  EXPECT_EQ(session_->pathsRestored, 1);
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] event restored reason="));
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] path now (direct|relay-udp)")) << LogText();
  EXPECT_EQ(session_->disconnects, 0);
  EXPECT_TRUE(session_->client->Established());
}

// Every path is cut, so no standby can carry the session and the transport renews it under a new
// session id. The client sends no new hello on a renewed session: the machine carries its side
// of the session on, answering the client's first message (a ping) and streaming again, instead
// of taking that message for a protocol violation.
TEST_F(BrokerClientLabTest, ARenewedSessionCarriesOnAtTheMachineWithoutANewHello) {
  LabWorldOptions options;
  options.impaired = true;
  StartWorld(Machine({"h264-420-8.h264"}), options);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 3; }, 10s));
  world_->CutEverything();
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->pathsRestored >= 1; }, 60s)) << LogText();
  EXPECT_TRUE(LogHas("^\\[BrokerClient\\] event silent_renewal reason=")) << LogText();
  EXPECT_GE(world_->HostsStarted(), 2u);
  const size_t pictures = Pictures(0);
  session_->client->Send(MakeCommandMessage({8, 1, 2, 3}));
  ASSERT_TRUE(
      session_->PumpUntil([&] { return session_->pongs >= 1 && Pictures(0) > pictures + 3; }, 30s))
      << LogText();
  EXPECT_EQ(stream_->record->LinesOf("hello").size(), 1u);
  EXPECT_TRUE(stream_->record->LinesOf("violation").empty())
      << stream_->record->LinesOf("violation").front();
  EXPECT_TRUE(stream_->record->LinesOf("closed").empty()) << "the machine ended the session";
  EXPECT_FALSE(LogHas("event peer_closed")) << LogText();
  EXPECT_EQ(session_->disconnects, 0);
}

// close() while the connect's thread publishes the remote log's session id: close()'s withdrawal
// never overtakes it, so the remote log does not keep the id of a closed link.
TEST_F(BrokerClientLabTest, CloseRacingTheSessionIdLeavesTheRemoteLogWithoutOne) {
  StartWorld(Machine({"h264-420-8.h264"}));
  session_ = TestSession::Make({});
  std::shared_ptr<BrokerClient> client;
  std::mutex idMutex;
  std::vector<std::string> events;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::thread closer;
  auto record = [&](const std::string& event) {
    if (inside.fetch_add(1) != 0)
      overlapped = true;
    std::lock_guard<std::mutex> lock(idMutex);
    events.push_back(event);
  };
  BrokerEnvironment env = SessionEnvironment();
  env.optionalPublishSessionId = [&](const std::string& id) -> std::function<void()> {
    record("publish " + id);
    if (!closer.joinable()) {
      closer = std::thread([&] { client->Close(); });
      // close() clears `established` first; then give it the time to run to its end.
      while (client->Established())
        std::this_thread::yield();
      std::this_thread::sleep_for(100ms);
    }
    inside.fetch_sub(1);
    return [&, id] {
      record("withdraw " + id);
      inside.fetch_sub(1);
    };
  };
  client = BrokerClient::Create(env, {world_->RendezvousUrl()}, world_->StunEndpoint(), 15000);
  client->SetDelegate(session_);
  client->SetRecvDelegate(session_);
  client->Connect(world_->MachineId(), world_->SessionToken(), "");
  ASSERT_TRUE(session_->PumpUntil(
      [&] {
        std::lock_guard<std::mutex> lock(idMutex);
        return events.size() >= 2;
      },
      20s));
  closer.join();
  ASSERT_TRUE(LinkWorkDone(*session_, client)) << "the connect never returned";
  EXPECT_FALSE(overlapped.load()) << "close() withdrew the id while the link was publishing it";
  EXPECT_FALSE(session_->establishedPath.has_value()) << "a closed link reports nothing";
  EXPECT_FALSE(client->Established());
  client.reset(); // its last close() runs here: it has nothing left to withdraw
  std::lock_guard<std::mutex> lock(idMutex);
  ASSERT_EQ(events.size(), 2u);
  const std::string id = events[0].substr(std::string("publish ").size());
  EXPECT_EQ(id.size(), 26u) << events[0];
  EXPECT_EQ(events[1], "withdraw " + id);
}

// The session controller stops a replaced link's delivery and leaves its close to a closer, so
// the next link may publish its session id before the older link's close runs: that late close
// withdraws the older link's own publication, never the newer one's.
TEST_F(BrokerClientLabTest, AnOlderLinksLateCloseWithdrawsOnlyItsOwnSessionId) {
  StartWorld(Machine({"h264-420-8.h264"}));
  session_ = TestSession::Make({});
  std::mutex idMutex;
  std::vector<std::string> published;
  std::vector<std::string> withdrawn;
  auto count = [&](const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(idMutex);
    return ids.size();
  };
  BrokerEnvironment env = SessionEnvironment();
  env.optionalPublishSessionId = [&](const std::string& id) -> std::function<void()> {
    std::lock_guard<std::mutex> lock(idMutex);
    published.push_back(id);
    return [&, id] {
      std::lock_guard<std::mutex> withdrawLock(idMutex);
      withdrawn.push_back(id);
    };
  };
  auto open = [&] {
    auto link = BrokerClient::Create(env, {world_->RendezvousUrl()}, world_->StunEndpoint(), 15000);
    link->SetDelegate(session_);
    link->SetRecvDelegate(session_);
    link->Connect(world_->MachineId(), world_->SessionToken(), "");
    return link;
  };
  auto older = open();
  ASSERT_TRUE(session_->PumpUntil([&] { return count(published) >= 1; }, 20s));
  older->StopDelivery();
  auto newer = open();
  ASSERT_TRUE(session_->PumpUntil([&] { return count(published) >= 2; }, 20s));
  older->Close();
  {
    std::lock_guard<std::mutex> lock(idMutex);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_NE(published[0], published[1]);
    EXPECT_EQ(withdrawn, std::vector<std::string>{published[0]})
        << "the older link's close touched the newer link's id";
  }
  newer->Close();
  std::lock_guard<std::mutex> lock(idMutex);
  EXPECT_EQ(withdrawn, (std::vector<std::string>{published[0], published[1]}));
}

TEST_F(BrokerClientLabTest, PreferenceOutcomeIsRecordedWhenTheWishIsNotMet) {
  LabWorldOptions options;
  options.noDirect = true;
  StartWorld(Machine({"h264-420-8.h264"}), options);
  session_ = TestSession::Make({});
  session_->settings.Set("quorvane.ui.pathPreference", "direct");
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(), world_->MachineId(),
                    world_->SessionToken());
  ASSERT_TRUE(session_->PumpUntil(
      [&] { return session_->establishedPath.has_value() || session_->failure.has_value(); }, 30s));
  if (session_->establishedPath) {
    EXPECT_EQ(*session_->establishedPath, "relay-udp");
    EXPECT_EQ(session_->settings.GetString("quorvane.ui.lastPreferenceOutcome"),
              "you asked for a direct connection, you got relay over UDP");
    EXPECT_TRUE(LogHas("session up via relay-udp endpoint=[^ ]* relay=lab-relay")) << LogText();
  } else {
    // A strict direct preference may refuse the relay instead; then nothing is recorded.
    EXPECT_EQ(session_->settings.Get("quorvane.ui.lastPreferenceOutcome"), std::nullopt);
  }
}

TEST_F(BrokerClientLabTest, FailedConnectReportsTheTransportsCodeAndFreesTheClient) {
  StartWorld(Machine({"h264-420-8.h264"}));
  session_ = TestSession::Make({});
  // A machine the service does not know.
  session_->Connect(world_->RendezvousUrl(), world_->StunEndpoint(),
                    "00000000-0000-4000-8000-000000000000", world_->SessionToken());
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->failure.has_value(); }, 20s));
  EXPECT_FALSE(session_->failure->first.empty());
  EXPECT_EQ(session_->failure->second.rfind("ct_client_connect rc=", 0), 0u)
      << session_->failure->second;
  EXPECT_NE(session_->failure->second.find(" code=" + session_->failure->first + " "),
            std::string::npos);
  EXPECT_FALSE(session_->client->Established());
  EXPECT_EQ(session_->client->TransportDescription(), "\u2014");
  session_->client->Close();
  session_->client->Close(); // harmless
}

TEST(StreamMachineTest, HasOneToFourMonitors) {
  for (size_t count : {size_t{0}, size_t{5}}) {
    LabWorldOptions options;
    options.stream = Machine(std::vector<std::string>(count, "h264-420-8.h264"));
    LabWorld world(std::move(options));
    EXPECT_FALSE(world.Start().IsOk()) << count << " monitors";
  }
}

TEST(BrokerClientTest, BeforeAndAfterCloseNothingIsSentOrReported) {
  auto session = TestSession::Make({});
  session->Connect("wss://127.0.0.1:1/none", "", "00000000-0000-4000-8000-000000000000", "t");
  session->client->Close(); // at once: whatever the connect finds, it reports nothing
  EXPECT_EQ(session->client->Send(MakeCommandMessage({8, 0, 0, 0})), SendResult::notEstablished);
  EXPECT_EQ(session->client->SendFrameAck(1, 2), SendResult::notEstablished);
  EXPECT_EQ(session->client->SendCounts()[static_cast<size_t>(SendResult::notEstablished)], 2u);
  EXPECT_EQ(session->client->TransportDescription(), "\u2014");
  ASSERT_TRUE(LinkWorkDone(*session, session->client)) << "the connect never returned";
  EXPECT_FALSE(session->establishedPath.has_value());
  EXPECT_FALSE(session->failure.has_value());
  session->client->Close();

  // No rendezvous address: the connect fails at once with the documented message.
  auto empty = TestSession::Make({});
  BrokerEnvironment env;
  env.pool = &WorkerPool::Shared();
  env.main = &empty->main;
  env.clock = &Platform::SystemClock::Shared();
  env.log = [](std::string_view) {};
  auto bare = BrokerClient::Create(env, {}, std::nullopt, 1000);
  bare->SetDelegate(empty);
  bare->Connect("m", "t", "");
  ASSERT_TRUE(empty->PumpUntil([&] { return empty->failure.has_value(); }, 5s));
  EXPECT_EQ(empty->failure->second, "ct_client_create failed");
  EXPECT_EQ(empty->failure->first, "");
}

// A link made without its worker pool would have nowhere to run its connect: it refuses at once,
// naming it.
TEST(BrokerClientDeathTest, AClientWithoutItsPoolIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Platform::FakeClock clock;
  Platform::ManualExecutor main(clock);
  BrokerEnvironment env;
  env.main = &main;
  env.clock = &clock;
  EXPECT_DEATH(BrokerClient::Create(env, {"https://127.0.0.1:1"}, std::nullopt, 1000),
               "link made without: pool");
}

} // namespace
} // namespace Quorvane::Stream
