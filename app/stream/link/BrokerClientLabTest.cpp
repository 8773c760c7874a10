// The stream link through the real transport against the lab machine in stream mode: the
// handshake and the media that follow it, video under loss, repairs of skipped frames, and the
// sessions of the machine's further heads.

#include "app/stream/testing/BrokerClientLabFixture.h"
#include "transport/api/quorvane_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace Quorvane::Stream::Testing {
namespace BrokerClientLabTestLocal {
namespace {

using namespace std::chrono_literals;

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
      session_->PumpUntil([&] { return machine->record->LinesOf("frameAck").size() >= 10; }, 60s));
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
  ASSERT_TRUE(session_->PumpUntil([&] { return session_->pongs >= 1; }, 60s));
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
  EXPECT_TRUE(session_->PumpUntil([&] { return session_->client->DatagramVideoOk(); }, 60s));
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
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 60; }, 60s));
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
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 10; }, 60s));
  machine->script->SkipFrame(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("resumed on a patch frame"); }, 60s))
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
  EXPECT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 10; }, 60s));
}

TEST_F(BrokerClientLabTest, WithoutRepairASkippedFrameForcesAKeyFrameRequest) {
  auto machine = Machine({"h264-420-8.h264"}, /*caps2=*/0);
  machine->options.audio = false;
  StartWorld(machine);
  Connect();
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 10; }, 60s));
  machine->script->SkipFrame(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("resumed on a keyframe"); }, 60s))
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
      session_->PumpUntil([&] { return LogHas("mon 0 resumed on a (patch frame|keyframe)"); }, 60s))
      << LogText();
  const auto repairs = [&] {
    size_t n = 0;
    for (const auto& line : machine->record->LinesOf("command"))
      n += Json(line)["command"] == 32;
    return n;
  };
  ASSERT_TRUE(session_->PumpUntil([&] { return repairs() > 0; }, 60s)) << LogText();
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
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= 5; }, 60s));
  machine->script->ChangeEpoch(6, true);
  ASSERT_TRUE(session_->PumpUntil([&] { return LogHas("mon 0: encoder epoch 5 -> 6"); }, 60s))
      << LogText();
  const size_t before = Pictures(0);
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(0) >= before + 5; }, 60s));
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
  ASSERT_TRUE(session_->PumpUntil([&] { return Pictures(1) >= before + 10; }, 60s));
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

} // namespace
} // namespace BrokerClientLabTestLocal
} // namespace Quorvane::Stream::Testing
