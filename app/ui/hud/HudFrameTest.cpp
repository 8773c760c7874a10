/*
 * Checks the HUD from pushed input to finished text. Most tests make a HudSampler with fake
 * services, let a Feed alter and push HudInput snapshots, and compare the resulting HudFrame with
 * literal strings and grades. Rates need two pushes and the sampler's medians look at three, so
 * the tests step the feed before they ask for a frame. The last two tests build HudFrame values by
 * hand and cover only the text layout and the comparison.
 */
#include "app/ui/hud/HudSampler.h"
#include "app/ui/hud/HudTestFeed.h"

#include <gtest/gtest.h>

namespace Quorvane::Hud {
namespace {

using Testing::Feed;

// Measures 4 points a byte: enough to decide the 248-point column without fonts.
double FakeWidth(const std::string& text, uint8_t, double) {
  return 4.0 * text.size();
}

class HudFrameTest : public ::testing::Test {
protected:
  // Event times are compared as text such as "00:00:00", which would shift with the machine's time
  // zone.
  void SetUp() override { Testing::UseUtc(); }
  // The height is captured by value, so the returned sampler doesn't depend on this call's
  // argument. The default of 0 gives the same geometry as a tall window, as PanelGeometry shows.
  HudSampler Make(double contentH = 0) {
    return HudSampler({FakeWidth, [contentH] { return contentH; }});
  }
};

TEST_F(HudFrameTest, NotConnectedFrame) {
  // A sampler that was never pushed to and one whose newest input is disconnected must give the
  // same frame.
  for (bool pushed : {false, true}) {
    auto sampler = Make(500);
    if (pushed)
      sampler.Push(HudInput{}); // not connected
    const HudFrame f = sampler.Frame(HudMode::dev, std::nullopt);
    EXPECT_TRUE(f.noSession);
    EXPECT_EQ(f.simple, (HudSimple{"Not connected", HudGrade::none, "\u2014", HudGrade::none,
                                   "\u2014", HudGrade::none, "\u2014", HudGrade::none, ""}));
    // The generation keeps its default of -1 from HudEventLog.
    EXPECT_EQ(f.events.generation, -1);
    EXPECT_EQ(f.devH, 446);
    // The line passed in must not appear, because CopyText returns before it looks at the event
    // lines.
    EXPECT_EQ(f.CopyText({"x"}), "\u2014 not connected \u2014");
  }
}

// From 300 to 600 points the developer panel is the content height less 54, for example 500 gives
// 446. It stops growing at 720 and shrinking at 200; once it is at 200 the top pad gives way
// instead, to 26 at a height of 240 and to 8 at 220. A height of 0 yields the full 40 and 720.
TEST_F(HudFrameTest, PanelGeometry) {
  struct Case {
    double contentH, simpleTop, devTop, devH;
  } cases[] = {{900, 40, 40, 720}, {500, 40, 40, 446},  {240, 40, 26, 200},
               {180, 36, 8, 200},  {220, 40, 8, 200},   {300, 40, 40, 246},
               {600, 40, 40, 546}, {1000, 40, 40, 720}, {0, 40, 40, 720}};
  for (const auto& c : cases) {
    // Nothing is pushed, so the geometry has to hold without a session too.
    auto sampler = Make(c.contentH);
    EXPECT_EQ(sampler.Frame(HudMode::simple, std::nullopt).topPad, c.simpleTop) << c.contentH;
    EXPECT_EQ(sampler.Frame(HudMode::dev, std::nullopt).topPad, c.devTop) << c.contentH;
    EXPECT_EQ(sampler.Frame(HudMode::dev, std::nullopt).devH, c.devH) << c.contentH;
  }
}

TEST_F(HudFrameTest, StatusPrecedence) {
  struct Case {
    const char* name;
    // Applied to the feed before the first push. The decode failure case hooks into the feed's
    // steps instead, since a total that stays the same between pushes has a rate of zero.
    std::function<void(Feed&)> change;
    const char* status;
    HudGrade grade;
  } cases[] = {
      {"steady", [](Feed&) {}, "Good", HudGrade::ok},
      {"network delay wins over a stall",
       [](Feed& f) {
         // Both conditions hold at once, so the expected text shows which one is tested first.
         f.input.networkDelayed = true;
         f.input.lastFrameS = 3;
       },
       "Network delay", HudGrade::alert},
      {"stall", [](Feed& f) { f.input.lastFrameS = 2; }, "Waiting for the host", HudGrade::alert},
      {"decode failures",
       [](Feed& f) { f.each = [](HudInput& in) { in.streams[0].decodeFail += 2; }; },
       "Heavy packet loss", HudGrade::alert},
      {"poor delivery",
       [](Feed& f) {
         // Only 60% of what the host encodes arrives, with no decode failures.
         f.input.receivedBps = 600'000;
         f.input.hostEncodeBps = 1'000'000;
       },
       "Heavy packet loss", HudGrade::warn},
      {"backlog", [](Feed& f) { f.input.streams[0].backlog = 5; }, "Catching up", HudGrade::warn},
      {"bandwidth",
       [](Feed& f) {
         // The path offers less than the host encodes, yet everything encoded still arrives, which
         // keeps this apart from poor delivery.
         f.input.availBps = 900'000;
         f.input.hostEncodeBps = 1'000'000;
         f.input.receivedBps = 1'000'000;
       },
       "Limited bandwidth", HudGrade::warn},
      {"bandwidth and backlog",
       [](Feed& f) {
         f.input.availBps = 900'000;
         f.input.hostEncodeBps = 1'000'000;
         f.input.receivedBps = 1'000'000;
         // The same bandwidth figures as the case above; the backlog alone changes the answer.
         f.input.streams[0].backlog = 5;
       },
       "Catching up", HudGrade::warn},
      {"idle", [](Feed& f) { f.input.hostEncFps = 20; }, "Idle", HudGrade::none},
      {"quiet is not idle",
       [](Feed& f) {
         f.input.hostEncFps = 20;
         // The host rate is the same 20 as in the idle case, so the two seconds of quiet decide
         // the outcome.
         f.input.quietS = 2;
       },
       "Reduced quality", HudGrade::warn},
      {"throttled", [](Feed& f) { f.input.abrScalePct = 50; }, "Reduced quality", HudGrade::warn},
  };
  for (const auto& c : cases) {
    // A new sampler for each case keeps the ring and the event log of one case out of the next.
    auto sampler = Make();
    Feed f;
    c.change(f);
    f.Steps(sampler, 3);
    const HudFrame frame = sampler.Frame(HudMode::simple, std::nullopt);
    EXPECT_EQ(frame.simple.status, c.status) << c.name;
    EXPECT_EQ(frame.simple.statusGrade, c.grade) << c.name;
  }
}

TEST_F(HudFrameTest, FiguresAndStreams) {
  auto sampler = Make();
  Feed f;
  f.SetStreams(2);
  f.input.serverTargetFps = 60;
  f.input.hostEncFps = 120;
  f.Steps(sampler, 2);
  f.input.streams[1].arrivedBytes += 4'000'000; // monitor 1 gets five times the bytes
  f.Step(sampler);
  auto frame = sampler.Frame(HudMode::simple, std::nullopt);
  EXPECT_EQ(frame.simple.bitrate, "8.0"); // monitor 0's
  frame = sampler.Frame(HudMode::simple, HudMonitorFacts{1, 2560, 1440, 2560, 1440, 60});
  EXPECT_EQ(frame.simple.bitrate, "40.0");
  EXPECT_EQ(frame.simple.fps, "60.0");
  EXPECT_EQ(frame.simple.latency, "20");
  // A stall zeroes the figures.
  f.input.lastFrameS = 2;
  // The streams carry their own last-frame age beside the session's, so both are set to the 2 s
  // that count as a stall in StatusPrecedence.
  f.input.streams[0].lastFrameS = 2;
  f.input.streams[1].lastFrameS = 2;
  f.Step(sampler);
  frame = sampler.Frame(HudMode::simple, std::nullopt);
  EXPECT_EQ(frame.simple.fps, "0");
  EXPECT_EQ(frame.simple.fpsGrade, HudGrade::alert);
  EXPECT_EQ(frame.simple.bitrate, "0");
  // Stale host statistics take the grade off the frame rate.
  auto stale = Make();
  Feed g;
  g.freshStats = false;
  g.input.hostStatsDate = g.input.wall - 1; // 4 s old at the third push
  g.Steps(stale, 3);
  EXPECT_EQ(stale.Frame(HudMode::simple, std::nullopt).simple.fpsGrade, HudGrade::none);
}

// Zeros in the facts leave out the size and the refresh rate, and a negative closeIn means no
// countdown. The first line is 49 bytes, or 196 points, and fits. In the last case all parts
// together would take 70 bytes, or 280 points, so the countdown stands alone.
TEST_F(HudFrameTest, DetailLine) {
  struct Case {
    const char* name;
    HudMonitorFacts facts;
    double closeIn;
    const char* detail;
  } cases[] = {
      {"all parts fit",
       {0, 2560, 1440, 0, 0, 60},
       -1,
       "2560 \u00d7 1440  \u00b7  H.265 4:2:0  \u00b7  Q85  \u00b7  60 Hz"},
      {"countdown fits",
       {0, 0, 0, 0, 0, 0},
       42,
       "H.265 4:2:0  \u00b7  Q85  \u00b7  closes in 0:42"},
      {"countdown alone", {0, 2560, 1440, 0, 0, 144}, 42, "Overlay closes in 0:42"},
  };
  for (const auto& c : cases) {
    auto sampler = Make();
    Feed f;
    f.input.serverCodec = 1;
    f.input.serverQuality = 85;
    f.input.hudCloseInS = c.closeIn;
    f.Steps(sampler, 3);
    EXPECT_EQ(sampler.Frame(HudMode::simple, c.facts).simple.detail, c.detail) << c.name;
  }
  // The refresh rate is left out when it would not fit the column.
  HudSampler narrow({[](const std::string& t, uint8_t, double) {
                       // Only the presence of " Hz" decides the width here, so the test doesn't
                       // depend on the length of the other parts.
                       return t.find(" Hz") != std::string::npos ? 300.0 : 10.0;
                     },
                     nullptr});
  Feed f;
  f.Steps(narrow, 3);
  EXPECT_EQ(narrow.Frame(HudMode::simple, HudMonitorFacts{0, 1920, 1080, 0, 0, 60}).simple.detail,
            "1920 \u00d7 1080  \u00b7  H.264 4:2:0");
}

TEST_F(HudFrameTest, CopyTexts) {
  auto sampler = Make();
  Feed f;
  f.input.serverQuality = 80;
  f.Steps(sampler, 3);
  EXPECT_EQ(sampler.Frame(HudMode::simple, std::nullopt).CopyText({}),
            "Good\n60.0 fps   8.0 Mbps   20 ms\n1920 \u00d7 1080  \u00b7  H.264 4:2:0  \u00b7  "
            "Q80");
  // The same sampler goes on, so the countdown has to show up from the newest input alone.
  f.input.hudCloseInS = 9;
  f.Step(sampler);
  EXPECT_EQ(
      sampler.Frame(HudMode::simple, std::nullopt).CopyText({}),
      "Good\n60.0 fps   8.0 Mbps   20 ms\n1920 \u00d7 1080  \u00b7  H.264 4:2:0  \u00b7  Q80  "
      "\u00b7  closes in 0:09");

  // Two streams seen from monitor 1.
  auto two = Make();
  Feed g;
  g.SetStreams(2);
  // Twice the rate of the single-stream case, because two streams are fed; the expected figure
  // stays at 60.0 for the monitor in view.
  g.input.hostEncFps = 120;
  g.Steps(two, 3);
  EXPECT_EQ(
      two.Frame(HudMode::simple, HudMonitorFacts{1, 1920, 1080, 1920, 1080, 60}).CopyText({}),
      "Good\n60.0 fps   8.0 Mbps   20 ms\n1920 \u00d7 1080  \u00b7  H.264 4:2:0  \u00b7  60 Hz");

  // Developer mode with 212 events.
  for (int i = 0; i < 211; ++i)
    sampler.RecordEvent("K" + std::to_string(i), "TOK", "e" + std::to_string(i), HudGrade::ok,
                        Testing::kStartWall);
  // The keys differ, so none of the 211 entries merge. The expected 212 includes one event that
  // the pushes above have logged.
  HudFrame dev = sampler.Frame(HudMode::dev, std::nullopt);
  const std::string text = dev.CopyText(sampler.EventLogLines(200));
  EXPECT_NE(text.find("\n\nEVENTS  212 this session\n  00:00:00  TOK         e210\n"),
            std::string::npos);
  // 212 entries less the limit of 200 leaves 12.
  EXPECT_NE(text.find("\n  \u2026 12 earlier entries\n\nSESSION   "), std::string::npos);
}

TEST_F(HudFrameTest, DeveloperRowsAreCutAndPadded) {
  HudFrame f;
  f.mode = HudMode::dev;
  f.simple = {"Good", HudGrade::ok, "60.0", HudGrade::ok, "8.0", HudGrade::ok,
              "20",   HudGrade::ok, ""};
  f.events.summary = "nothing yet this session";
  // The rows sit around the column widths of 26 and 22: one short by a character on both sides,
  // one with a full label and a value cut from 23 to 22, one with a cut label and a value of two
  // multi-byte characters, and an ordinary one. The empty section must still print its title.
  f.sections = {{"LINK",
                 {{std::string(25, 'a'), std::string(21, 'b'), HudGrade::ok},
                  {std::string(26, 'c'), std::string(23, 'd'), HudGrade::ok},
                  {std::string(30, 'e'), "\u00b7\u2014", HudGrade::ok},
                  {"Link RTT", "23.4 ms", HudGrade::ok}}},
                {"EMPTY", {}}};
  f.copyTail = {"tail 1", "tail 2"};
  EXPECT_EQ(f.CopyText({}),
            "Good\n60.0 fps   8.0 Mbps   20 ms\n\n\nLINK\n  " + std::string(25, 'a') + "  " +
                std::string(21, 'b') + "\n  " + std::string(26, 'c') + std::string(22, 'd') +
                "\n  " + std::string(26, 'e') + std::string(20, ' ') + "\u00b7\u2014" + "\n  " +
                "Link RTT" + std::string(18, ' ') + std::string(15, ' ') +
                "23.4 ms\n\nEMPTY\n\nEVENTS  nothing yet this session\n\ntail 1\ntail 2");
}

TEST_F(HudFrameTest, Equality) {
  HudFrame a;
  a.events = {7, "3 this session", {{"00:00:01", "X", HudGrade::ok}}};
  HudFrame b = a;
  // Summary and rows differ but the generation is still 7, so the frames count as equal. Further
  // down the rows match again and only the generation differs.
  b.events.summary = "4 this session";
  b.events.rows.clear();
  EXPECT_EQ(a, b);
  b.events.generation = 8;
  b.events.rows = a.events.rows;
  EXPECT_FALSE(a == b);
  HudFrame c = a;
  // The comparison of the doubles has no tolerance.
  c.topPad = a.topPad + 0.001;
  EXPECT_FALSE(a == c);
  HudFrame d = a;
  d.sections = {{"T", {{"l", "v", HudGrade::warn}}}};
  HudFrame e = d;
  e.sections[0].rows[0].grade = HudGrade::alert;
  EXPECT_FALSE(d == e);
}

} // namespace
} // namespace Quorvane::Hud
