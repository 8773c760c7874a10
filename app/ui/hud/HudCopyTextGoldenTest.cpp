// Whole copy texts of the HUD against files under testdata/, for the frames whose texts are long
// (developer mode): every line, its padding and its order count, since users paste these into
// bug reports and support reads them side by side. QV_UPDATE_GOLDEN=1 rewrites the files from
// the current output (read the diff before committing it).
#include "app/ui/hud/HudSampler.h"
#include "app/ui/hud/HudTestFeed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Quorvane::Hud {
namespace {

using Testing::Feed;

std::string GoldenPath(const std::string& name) {
  const char* root = std::getenv("QV_SOURCE_DIR");
  return std::string(root ? root : ".") + "/app/ui/hud/testdata/" + name;
}

void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = GoldenPath(name);
  if (const char* update = std::getenv("QV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << name;
}

class HudCopyTextGolden : public ::testing::Test {
protected:
  void SetUp() override { Testing::UseUtc(); }
  // Widths as the Xvfb tests' DejaVu gives them would vary by font version; a fixed measure keeps
  // the decisions the texts depend on stable.
  HudSampler sampler{
      {[](const std::string& t, uint8_t, double) { return 5.0 * t.size(); }, nullptr}};
};

TEST_F(HudCopyTextGolden, DeveloperWithOneStream) {
  Feed feed;
  feed.input.host = "desk-7.example";
  feed.input.modeText = "Adaptive";
  feed.input.transport = "Direct QUIC";
  feed.input.tls = "TLS 1.3 fp:ab12";
  feed.input.serverQuality = 80;
  feed.input.reqW = 1920;
  feed.input.reqH = 1080;
  feed.input.displayHz = 60;
  feed.input.rendererName = "llvmpipe (LLVM 15.0.6, 256 bits)";
  feed.input.hardwareDecode = false;
  feed.Steps(sampler, 3);
  const HudFrame f = sampler.Frame(HudMode::dev, std::nullopt);
  ExpectGolden("copy-dev-one-stream.txt", f.CopyText(sampler.EventLogLines(200)));
}

TEST_F(HudCopyTextGolden, StaleHostStatistics) {
  Feed feed;
  feed.freshStats = false;
  feed.each = [](HudInput& in) { in.hostStatsDate = in.wall - 4; };
  feed.input.hostEncodeBps = 8'000'000;
  feed.input.abrScalePct = 100;
  feed.Steps(sampler, 3);
  const HudFrame f = sampler.Frame(HudMode::dev, std::nullopt);
  ExpectGolden("copy-stale-host-statistics.txt", f.CopyText(sampler.EventLogLines(200)));
}

TEST_F(HudCopyTextGolden, TwoHundredTwelveEvents) {
  Feed feed;
  feed.Steps(sampler, 3);
  for (int i = 0; i < 211; ++i)
    sampler.RecordEvent("K" + std::to_string(i), "TOK", "e" + std::to_string(i), HudGrade::ok,
                        Testing::kStartWall);
  const HudFrame f = sampler.Frame(HudMode::dev, std::nullopt);
  ExpectGolden("copy-212-events.txt", f.CopyText(sampler.EventLogLines(200)));
}

} // namespace
} // namespace Quorvane::Hud
