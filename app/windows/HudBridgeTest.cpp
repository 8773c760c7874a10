// The controller's HUD input reaches the HUD model whole: the same session fed through the bridge
// gives the texts the model's own tests fix, and the controller's sample reads back.
#include "app/windows/HudBridge.h"
#include "app/ui/hud/HudTestFeed.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Quorvane::Windows {
namespace {

// Hud::Testing::Feed's steady session, as the controller fills it.
struct ControllerFeed {
  Stream::HudInput input;
  ControllerFeed() {
    input.connected = true;
    input.wall = Hud::Testing::kStartWall;
    input.now = 100;
    input.displayHz = 60; // the controller always says the display's refresh rate
    input.hostEncFps = 60;
    input.linkRttMs = 20;
    input.pathRttMs = 20;
    input.pathMinRttMs = 20;
    input.serverW = 1920;
    input.serverH = 1080;
    input.monitorCount = 1;
    input.transport = "Direct";
    input.receivedBps = 8'000'000;
    input.clientTargetFps = 60;
    input.backlogMax = 8;
    input.serverQuality = 80;
    input.streams[0].decodeTimeMs = 5;
  }
  void Steps(Stream::HudSampler& sampler, int count) {
    for (int i = 0; i < count; ++i) {
      for (auto& [id, c] : input.streams) {
        c.arrived += 60;
        c.decoded += 60;
        c.drawn += 60;
        c.arrivedBytes += 1'000'000;
      }
      input.now += 1;
      input.wall += 1;
      input.hostStatsDate = input.wall;
      sampler.Push(input);
    }
  }
};

class HudBridgeTest : public ::testing::Test {
protected:
  void SetUp() override { Hud::Testing::UseUtc(); }
  // What an open HUD shows of the bridge's model, as the stream windows draw it.
  static std::string Text(HudSamplerBridge& bridge, Hud::HudMode mode,
                          const std::optional<Hud::HudMonitorFacts>& monitor) {
    return bridge.Model()
        .Frame(mode, monitor)
        .CopyText(bridge.Model().EventLogLines(HudSamplerBridge::kEventLines));
  }
};

TEST_F(HudBridgeTest, TheControllersSessionShowsAsTheModelsOwnFeedDoes) {
  HudSamplerBridge bridge;
  ControllerFeed feed;
  feed.Steps(bridge, 3);
  EXPECT_EQ(
      Text(bridge, Hud::HudMode::simple, std::nullopt),
      "Good\n60.0 fps   8.0 Mbps   20 ms\n1920 \u00d7 1080  \u00b7  H.264 4:2:0  \u00b7  Q80  "
      "\u00b7  60 Hz");
  // The controller always says the display's refresh rate (the model's own feed leaves it out);
  // seen from one monitor's window, the line is that monitor's.
  EXPECT_EQ(
      Text(bridge, Hud::HudMode::simple, Stream::HudMonitorFacts{0, 1920, 1080, 1920, 1080, 60}),
      "Good\n60.0 fps   8.0 Mbps   20 ms\n1920 \u00d7 1080  \u00b7  H.264 4:2:0  \u00b7  Q80  "
      "\u00b7  60 Hz");

  auto sample = bridge.Newest();
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->valid);
  ASSERT_EQ(sample->streams.count(0), 1u);
  EXPECT_FLOAT_EQ(sample->streams.at(0).arrivedFps, 60);
  EXPECT_FLOAT_EQ(sample->streams.at(0).shownFps, 60);
  EXPECT_TRUE(bridge.EpochStart());

  bridge.Reset();
  EXPECT_FALSE(bridge.Newest());
}

TEST_F(HudBridgeTest, TheCountdownComesFromTheOwnerNotTheControllersDefault) {
  struct Row {
    const char* name;
    std::function<std::optional<double>()> closesIn;
    const char* tail; // what the detail line ends with
  };
  const std::vector<Row> rows = {
      {"no hook", nullptr, "60 Hz"},
      {"no deadline", [] { return std::optional<double>(); }, "60 Hz"},
      {"nine seconds", [] { return std::optional<double>(9); }, "60 Hz  \u00b7  closes in 0:09"},
      {"past", [] { return std::optional<double>(-3); }, "60 Hz  \u00b7  closes in 0:00"},
      {"not a number", [] { return std::optional<double>(std::nan("")); }, "60 Hz"},
  };
  for (const auto& row : rows) {
    HudSamplerBridge bridge;
    bridge.closesIn = row.closesIn;
    ControllerFeed feed;
    feed.input.hudCloseInS = 30; // the controller's own figure, never the one shown
    feed.Steps(bridge, 3);
    const std::string text = Text(bridge, Hud::HudMode::simple, std::nullopt);
    const std::string tail = row.tail;
    ASSERT_GE(text.size(), tail.size()) << row.name;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << row.name << ": " << text;
  }
}

} // namespace
} // namespace Quorvane::Windows
