/*
 * Checks the sampler's arithmetic and event log with small hand-worked sessions, and the text
 * helpers that go with them. Samples go in through Push, built by hand where the exact interval
 * matters or by Feed, which moves both clocks on one second a step; results are read back from the
 * newest ring sample or the history queries. The log tests call RecordEvent directly, so merging
 * and caps are tested apart from event detection. Clock texts depend on the time zone, so UTC is
 * set before they are compared.
 */
#include "app/ui/hud/HudSampler.h"
#include "app/ui/hud/HudFormat.h"
#include "app/ui/hud/HudTestFeed.h"

#include <gtest/gtest.h>

#include <limits>

namespace Quorvane::Hud {
namespace {

using Testing::Feed;

class HudSamplerTest : public ::testing::Test {
protected:
  void SetUp() override { Testing::UseUtc(); }
  HudSampler sampler;
};

// The refused values lie just outside the enums: 2 is a mode and 3 is not, 4 is a grade and 5 is
// not.
TEST(HudModelTypes, RawValues) {
  EXPECT_FALSE(HudModeFromRaw(3));
  EXPECT_FALSE(HudModeFromRaw(-1));
  EXPECT_EQ(HudModeFromRaw(2), HudMode::dev);
  EXPECT_FALSE(HudGradeFromRaw(5));
  EXPECT_EQ(HudGradeFromRaw(4), HudGrade::alert);
  EXPECT_LT(HudGrade::stale, HudGrade::warn);
}

TEST_F(HudSamplerTest, DefaultInputAndBacklogLimits) {
  sampler.Push(HudInput{});
  const HudSample& s = sampler.Ring().back();
  EXPECT_EQ(s.targetFps, 60);
  EXPECT_FALSE(s.targetFromHost);
  EXPECT_EQ(s.hostAge, 999);
  EXPECT_EQ(s.backlogMax, 8);
  EXPECT_TRUE(s.streams.empty());
  EXPECT_EQ(s.all.backlog, 255); // no stream reported one
  for (auto [given, kept] : {std::pair<int64_t, int>{300, 255}, {-4, 0}, {8, 8}}) {
    HudInput in;
    in.backlogMax = given;
    sampler.Push(in);
    EXPECT_EQ(sampler.Ring().back().backlogMax, kept) << given;
  }
}

TEST_F(HudSamplerTest, RatesComeFromGrowthOverTheInterval) {
  HudInput in;
  in.connected = true;
  in.now = 10;
  // The first four are arrived frames, arrived bytes, decoded and drawn; 450 drawn of 900 decoded
  // is the 50 percent expected below.
  in.streams[0] = {1000, 5'000'000, 900, 450, 0, 0, 0, 0, 0, 4, 2, 0.1, 0};
  sampler.Push(in);
  // First push after a reset: no interval, no rates; the share on glass is from the counts.
  EXPECT_EQ(sampler.Ring().back().streams.at(0).decodedFps, 0);
  EXPECT_EQ(sampler.Ring().back().streams.at(0).arrivedBps, 0u);
  EXPECT_FLOAT_EQ(sampler.Ring().back().streams.at(0).toGlassPct, 50);

  // The cases run in order on one sampler, each measured against the one before. 2.5 MB * 8 / 0.5
  // s is 40,000,000 bits per second, and 30 frames in that half second are 60 fps. A push that
  // yields no rates still becomes the baseline: after decoded fell from 990 to 980, the next 1010
  // reads as 30 fps.
  struct Case {
    const char* name;
    double dt;
    HudStreamCounters next;
    float decodedFps;
    uint32_t arrivedBps;
  } cases[] = {
      {"2.5 MB in half a second", 0.5, {1030, 7'500'000, 930, 480}, 60, 40'000'000},
      {"no interval", 0, {1060, 8'000'000, 960, 500}, 0, 0},
      {"clock went back", -1, {1090, 9'000'000, 990, 520}, 0, 0},
      {"a counter went back", 1, {1000, 9'000'000, 980, 520}, 0, 0},
      {"beyond u32 bits per second", 1, {1000, 9'600'000'000, 1010, 520}, 30, 4'294'967'295u},
  };
  for (const auto& c : cases) {
    in.now += c.dt;
    in.streams[0] = c.next;
    sampler.Push(in);
    EXPECT_FLOAT_EQ(sampler.Ring().back().streams.at(0).decodedFps, c.decodedFps) << c.name;
    EXPECT_EQ(sampler.Ring().back().streams.at(0).arrivedBps, c.arrivedBps) << c.name;
  }
  // A stream new in this push has no rates while the others have.
  in.now += 1;
  in.streams[0].decoded += 60;
  in.streams[1] = {500, 0, 500, 500};
  sampler.Push(in);
  EXPECT_FLOAT_EQ(sampler.Ring().back().streams.at(0).decodedFps, 60);
  EXPECT_EQ(sampler.Ring().back().streams.at(1).decodedFps, 0);
  EXPECT_FLOAT_EQ(sampler.Ring().back().all.decodedFps, 60);
}

TEST_F(HudSamplerTest, RingKeepsSixtyAndResetStartsOver) {
  Feed feed;
  for (int i = 0; i < 61; ++i) {
    feed.input.hostEncFps = i;
    feed.Step(sampler);
  }
  EXPECT_EQ(sampler.Ring().size(), 60u);
  EXPECT_EQ(sampler.Ring().front().hostEncFps, 1);
  // The newest three are 58, 59 and 60, so the low is 58; a window of 0 still looks at the newest
  // sample.
  EXPECT_EQ(sampler.RecentLowHostEncFps(3), 58);
  EXPECT_EQ(sampler.RecentLowHostEncFps(0), 60);
  EXPECT_EQ(sampler.RecentMedian(&HudSample::hostEncFps), 59);
  // Step advances the wall clock before it pushes, so the first push is at kStartWall + 1; the
  // epoch keeps that time although its sample has left the ring.
  EXPECT_EQ(sampler.EpochStart(), Testing::kStartWall + 1);
  sampler.Reset();
  EXPECT_TRUE(sampler.Ring().empty());
  EXPECT_EQ(sampler.RecentMedian(&HudSample::hostEncFps), 0);
  EXPECT_FALSE(sampler.EpochStart());
}

TEST_F(HudSamplerTest, ClientQueueingFollowsTheSessionLowestRoundTrip) {
  HudInput in;
  for (double rtt : {0.0}) {
    in.linkRttMs = rtt;
    sampler.Push(in);
    EXPECT_EQ(sampler.Ring().back().queueCliMs, 0);
  }
  // Queueing is the round trip above the lowest so far: 25 becomes the floor, so 30 gives 5 and 35
  // gives 10. The 0 between them is no measurement; taken as a floor it would make the last figure
  // 35.
  const std::pair<double, float> cases[] = {{40, 0}, {25, 0}, {30, 5}, {0, 0}, {35, 10}};
  for (auto [rtt, queue] : cases) {
    in.linkRttMs = rtt;
    sampler.Push(in);
    EXPECT_FLOAT_EQ(sampler.Ring().back().queueCliMs, queue) << rtt;
  }
}

TEST_F(HudSamplerTest, KeyframeLossOnsets) {
  Feed feed;
  feed.Step(sampler);
  EXPECT_EQ(sampler.NoIdrOnsetsPerMinute(0), 0);
  for (int i = 0; i < 5; ++i) {
    // Grows on i = 0, 2 and 4 and rests between; a rise of 3 is one onset, and the rest lets the
    // next rise count as a new one.
    feed.input.streams[0].noIdr += (i % 2) ? 0 : 3;
    feed.Step(sampler);
  }
  // Six samples; losses start at pushes 2, 4 and 6.
  EXPECT_FLOAT_EQ(sampler.NoIdrOnsetsPerMinute(0), 3 * 60 / 6.0f);
}

TEST(HudFormat, Texts) {
  struct Count {
    uint64_t in;
    const char* out;
  } counts[] = {{0, "0"},
                {999, "999"},
                {1000, "1 000"},
                {1234567, "1 234 567"},
                {12345678, "12 345 678"},
                {99999999, "99 999 999"},
                {100000000, "100.0 M"},
                {1000000000, "1.00 G"}};
  for (const auto& c : counts)
    EXPECT_EQ(hudCountText(c.in), c.out) << c.in;
  EXPECT_EQ(hudMbpsText(0), "\u2014");
  EXPECT_EQ(hudMbpsText(12'400'000), "12.4");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The countdown takes 59.5 up to a full minute, while elapsed time below drops the fraction:
  // 125.9 s is 02:05.
  EXPECT_EQ(hudCountdownText(59.5), "1:00");
  EXPECT_EQ(hudCountdownText(42), "0:42");
  EXPECT_EQ(hudCountdownText(-5), "0:00");
  EXPECT_EQ(hudCountdownText(nan), "0:00");
  EXPECT_EQ(hudElapsedText(-3), "00:00");
  EXPECT_EQ(hudElapsedText(125.9), "02:05");
  EXPECT_EQ(hudElapsedText(inf), "00:00");
  // Figures that are not numbers read as zero, never "nan" or "inf".
  EXPECT_EQ(hudFormat("%.1f", nan), "0.0");
  EXPECT_EQ(hudFormat("%.0f", -inf), "0");
  EXPECT_EQ(hudFormat("%+.1f", inf), "+0.0");
  EXPECT_EQ(hudFormat("%.1f", 2.44), "2.4");
  Testing::UseUtc();
  EXPECT_EQ(hudClockText(Testing::kStartWall + 14 * 3600 + 3 * 60 + 27), "14:03:27");
  EXPECT_EQ(hudClockText(nan), "00:00:00");
  EXPECT_EQ(SaturatingInt(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(GraphemeCount("a\u00b7\u2014e\u0301"), 4u);
  EXPECT_EQ(GraphemePrefix("e\u0301xy", 2), "e\u0301x");
}

// ASCII text is cut without the break iterator; a trailing non-ASCII letter sends the same text
// through it, so every short mix of ASCII's awkward bytes must count the same both ways.
TEST(HudFormat, AsciiGraphemesCountAsTheBreakIteratorDoes) {
  // CR followed by LF is the one ASCII pair that forms a single grapheme, so the mixes must
  // include both.
  const std::string bytes[] = {"a", "\r", "\n", "\t", " ", "\x1b", "\x7f", "~"};
  const std::string nonAscii = "\u00e9";
  for (const auto& x : bytes)
    for (const auto& y : bytes)
      for (const auto& z : bytes) {
        const std::string text = x + y + z;
        EXPECT_EQ(GraphemeCount(text) + 1, GraphemeCount(text + nonAscii))
            << testing::PrintToString(text);
        // Stops at the ASCII text's own count, so the added letter never enters the prefix.
        for (size_t n = 1; n <= GraphemeCount(text); ++n)
          EXPECT_EQ(GraphemePrefix(text, n), GraphemePrefix(text + nonAscii, n))
              << testing::PrintToString(text) << " " << n;
      }
  EXPECT_EQ(GraphemeCount("a\r\nb"), 3u);
  EXPECT_EQ(GraphemePrefix("a\r\nb", 2), "a\r\n");
}

class HudEventLogTest : public HudSamplerTest {
protected:
  void Record(const std::string& key, HudGrade grade = HudGrade::warn, double at = 0) {
    sampler.RecordEvent(key, "TOK", "text " + key, grade, Testing::kStartWall + at);
  }
};

TEST_F(HudEventLogTest, RepeatsMergeWithinTheNewestTwelve) {
  Record("A", HudGrade::warn, 60);
  Record("A", HudGrade::alert, 125);
  ASSERT_EQ(sampler.EventCount(), 1u);
  EXPECT_EQ(sampler.EventLogLines(10)[0], "  00:02:05  TOK         text A  \u00d72 since 00:01");
  EXPECT_EQ(sampler.EventLog().rows[0].grade, HudGrade::alert);

  // Eleven newer entries leave A in twelfth place, still within reach, so it merges and moves to
  // the front. Twelve C entries then push it to thirteenth, and the next A is a new entry: 12 + 12
  // + 1 = 25.
  for (int i = 0; i < 11; ++i)
    Record("B" + std::to_string(i));
  Record("A");
  EXPECT_EQ(sampler.EventCount(), 12u);
  // Two spaces, 8 characters of time, two spaces, the token padded to 10 and two more put the text
  // at offset 24.
  EXPECT_EQ(sampler.EventLogLines(1)[0].find("text A  \u00d73 since"), 24u);

  for (int i = 0; i < 12; ++i)
    Record("C" + std::to_string(i));
  Record("A");
  EXPECT_EQ(sampler.EventCount(), 25u);
  EXPECT_EQ(sampler.EventLogLines(1)[0], "  00:00:00  TOK         text A");
}

TEST_F(HudEventLogTest, CapsAndViewModel) {
  EXPECT_EQ(sampler.EventLog().summary, "nothing yet this session");
  EXPECT_TRUE(sampler.EventLog().rows.empty());
  for (int i = 0; i < 350; ++i)
    Record("K" + std::to_string(i));
  const int64_t generation = sampler.EventLog().generation;
  EXPECT_EQ(sampler.EventLog().summary, "350 this session");
  EXPECT_EQ(sampler.EventLog().rows.size(), 200u);
  EXPECT_EQ(sampler.EventLog().rows[0].text, "TOK  text K349");
  EXPECT_EQ(sampler.EventLog().generation, generation);
  Record("new");
  EXPECT_NE(sampler.EventLog().generation, generation);
  // 350 + 1 + 200 is 551, so the oldest 51, K0 to K50, are dropped and K51 is last.
  for (int i = 0; i < 200; ++i)
    Record("L" + std::to_string(i));
  EXPECT_EQ(sampler.EventCount(), 500u);
  EXPECT_EQ(sampler.EventLogLines(500).back(), "  00:00:00  TOK         text K51");
}

TEST_F(HudEventLogTest, TextLines) {
  for (int i = 0; i < 212; ++i)
    Record("K" + std::to_string(i));
  auto lines = sampler.EventLogLines(200);
  ASSERT_EQ(lines.size(), 201u);
  EXPECT_EQ(lines.back(), "  \u2026 12 earlier entries");
  sampler.Reset();
  for (int i = 0; i < 5; ++i)
    Record("K" + std::to_string(i));
  EXPECT_EQ(sampler.EventLogLines(200).size(), 5u);
  sampler.RecordEvent("2/OVER-PROD", "OVER-PROD", "host encode 71.0 fps  target 60",
                      HudGrade::alert, Testing::kStartWall + 14 * 3600 + 3 * 60 + 27);
  EXPECT_EQ(sampler.EventLogLines(1)[0], "  14:03:27  OVER-PROD   host encode 71.0 fps  target 60");
  // A token longer than 10 characters is not cut; the text shifts right instead.
  sampler.RecordEvent("LONG", "TRANSPORTER", "x", HudGrade::ok, Testing::kStartWall);
  EXPECT_EQ(sampler.EventLogLines(1)[0], "  00:00:00  TRANSPORTER  x");
}

} // namespace
} // namespace Quorvane::Hud
