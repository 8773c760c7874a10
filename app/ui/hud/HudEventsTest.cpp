/*
 * Feeds scripted samples to a sampler and compares the event log they leave behind, both texts and
 * grades. Grading starts once the sampler holds three samples, so three steps are the least that
 * can raise a graded signal. A signal is logged when it gets worse, not while it stays bad, and
 * repeats under one key merge into a single row. Tests of a change go on from the healthy session
 * SetUp leaves, while table cases use a new sampler and feed so that earlier grades cannot hide a
 * worsening.
 */
#include "app/ui/hud/HudSampler.h"
#include "app/ui/hud/HudTestFeed.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Quorvane::Hud {
namespace {

using Testing::Feed;

class HudEventsTest : public ::testing::Test {
protected:
  void SetUp() override {
    Testing::UseUtc();
    // The third step also stores the first resolution, monitor count and transport without logging
    // them, so later tests can provoke a change.
    feed.Steps(sampler, 3); // the session is live; every signal healthy
    // A failure here skips the test body, which relies on this one-row log.
    ASSERT_EQ(Rows(), std::vector<std::string>{"LINK  session live"});
  }
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const auto& r : sampler.EventLog().rows)
      out.push_back(r.text);
    return out;
  }
  // Rows newer than the session-live one, oldest first, with their grades.
  std::vector<std::pair<std::string, HudGrade>> News() {
    std::vector<std::pair<std::string, HudGrade>> out;
    // The log runs newest first, so inserting at the front turns it round.
    for (const auto& r : sampler.EventLog().rows)
      if (r.text != "LINK  session live")
        out.insert(out.begin(), {r.text, r.grade});
    return out;
  }
  HudSampler sampler;
  Feed feed;
};

TEST_F(HudEventsTest, OverProductionAndCapStop) {
  // Against a target of 60, up to 3 fps over is ok, up to 9 is a warning and more is an alert: 62
  // is 2 over, 66 is 6 and 71 is 11. Producing too little, as with 30, is not over-production.
  struct Case {
    double enc;
    std::vector<std::pair<std::string, HudGrade>> expected;
  } cases[] = {
      {62, {}},
      {30, {}},
      {66, {{"OVER-PROD  host encode 66.0 fps  target 60", HudGrade::warn}}},
      {71, {{"OVER-PROD  host encode 71.0 fps  target 60", HudGrade::alert}}},
  };
  for (const auto& c : cases) {
    HudSampler s;
    Feed f;
    f.input.hostEncFps = c.enc;
    f.Steps(s, 3);
    std::vector<std::pair<std::string, HudGrade>> got;
    for (const auto& r : s.EventLog().rows)
      if (r.text.rfind("OVER-PROD", 0) == 0)
        got.push_back({r.text, r.grade});
    EXPECT_EQ(got, c.expected) << c.enc;
  }
  // Needs the fixture's sampler: grading is skipped until something has been decoded, which a new
  // feed at 0 fps would not reach. The last frame's age stays low, so the stop is not taken for a
  // freeze.
  feed.input.hostEncFps = 0;
  feed.fps = 0;
  feed.Steps(sampler, 3);
  EXPECT_EQ(News().front(), (std::pair<std::string, HudGrade>{
                                "CAP STOP  host encode 0.0 fps  target 60", HudGrade::alert}));
}

TEST_F(HudEventsTest, WorseningLogsAndRepeatsMerge) {
  // Three of these steps are worsenings: 100 to 50, 50 to 20, and 20 again after the relief at 50.
  // They share a key and become one row with the latest text.
  for (uint16_t abr : {100, 50, 20, 50, 20}) {
    feed.input.abrScalePct = abr;
    feed.Step(sampler);
  }
  ASSERT_EQ(News().size(), 1u);
  // The first 28 characters end just before the repeat count.
  EXPECT_EQ(News()[0].first.substr(0, 28), "THROTTLE  ABR throttle 20 % ");
  EXPECT_NE(News()[0].first.find("\u00d73 since"), std::string::npos);
  EXPECT_EQ(News()[0].second, HudGrade::alert);
}

TEST_F(HudEventsTest, SampleLevelSignals) {
  // Values sit on or near the limits. A backlog of 3/8 is 0.375, still ok, and 7/8 is 0.875,
  // already an alert. An empty row means that nothing may be logged.
  struct Case {
    const char* name;
    std::function<void(Feed&)> change;
    std::string row;
    HudGrade grade;
  } cases[] = {
      {"backlog 3 of 8", [](Feed& f) { f.input.streams[0].backlog = 3; }, "", HudGrade::none},
      {"backlog 4 of 8", [](Feed& f) { f.input.streams[0].backlog = 4; }, "TRIP  backlog 4/8",
       HudGrade::warn},
      {"backlog 7 of 8", [](Feed& f) { f.input.streams[0].backlog = 7; }, "TRIP  backlog 7/8",
       HudGrade::alert},
      {"queue 30 under a floor of 60",
       [](Feed& f) {
         // 90 - 60 = 30 ms of queueing, below the alert limit of max(40, 60) = 60.
         f.input.pathRttMs = 90;
         f.input.pathMinRttMs = 60;
       },
       "QUEUE  queueing +30 ms  floor 60", HudGrade::warn},
      {"queue 70 over a floor of 20",
       [](Feed& f) {
         // 90 - 20 = 70 ms, above the limit of max(40, 20) = 40.
         f.input.pathRttMs = 90;
         f.input.pathMinRttMs = 20;
       },
       "QUEUE  queueing +70 ms  floor 20", HudGrade::alert},
      {"ABR floored", [](Feed& f) { f.input.abrScalePct = 5; }, "FLOORED  ABR throttle 5 %",
       HudGrade::alert},
      {"ABR throttled", [](Feed& f) { f.input.abrScalePct = 50; }, "THROTTLE  ABR throttle 50 %",
       HudGrade::warn},
      {"delivery 115 %",
       [](Feed& f) {
         // Above 110 % is no longer ok, but an excess stays a warning however large it is.
         f.input.receivedBps = 1'150'000;
         f.input.hostEncodeBps = 1'000'000;
       },
       "DELIVERY  115 % of host rate", HudGrade::warn},
  };
  for (const auto& c : cases) {
    HudSampler s;
    Feed f;
    c.change(f);
    f.Steps(s, 3);
    std::vector<std::pair<std::string, HudGrade>> got;
    for (const auto& r : s.EventLog().rows)
      if (r.text != "LINK  session live")
        got.push_back({r.text, r.grade});
    if (c.row.empty())
      EXPECT_TRUE(got.empty()) << c.name;
    else
      EXPECT_EQ(got, (std::vector<std::pair<std::string, HudGrade>>{{c.row, c.grade}})) << c.name;
  }
}

TEST_F(HudEventsTest, DecodeTimeAndBurstAgainstTheTarget) {
  // At 30 fps the budget is 33.3 ms, so decoding warns from 16.7 ms and alerts above 26.7. Two
  // streams at 60 expect 120 fps together: 130 is within 132, 140 warns, and 180 is past 174.
  // Grade none stands for no row.
  struct Case {
    int streams;
    uint16_t target;
    double fps, decodeMs;
    HudGrade late, burst;
  } cases[] = {
      {1, 30, 30, 16, HudGrade::none, HudGrade::none},
      {1, 30, 30, 25, HudGrade::warn, HudGrade::none},
      {1, 30, 30, 27, HudGrade::alert, HudGrade::none},
      {2, 60, 65, 5, HudGrade::none, HudGrade::none},
      {2, 60, 70, 5, HudGrade::none, HudGrade::warn},
      {2, 60, 90, 5, HudGrade::none, HudGrade::alert},
  };
  for (const auto& c : cases) {
    HudSampler s;
    Feed f;
    f.SetStreams(c.streams);
    f.input.serverTargetFps = c.target;
    // Keeps the host exactly on target for the streams together.
    f.input.hostEncFps = c.target * c.streams;
    f.fps = c.fps;
    for (auto& [id, counters] : f.input.streams)
      counters.decodeTimeMs = c.decodeMs;
    f.Steps(s, 4);
    HudGrade late = HudGrade::none, burst = HudGrade::none;
    for (const auto& r : s.EventLog().rows) {
      if (r.text.rfind("LATE", 0) == 0)
        late = r.grade;
      if (r.text.rfind("BURST", 0) == 0)
        burst = r.grade;
    }
    EXPECT_EQ(late, c.late) << c.decodeMs;
    EXPECT_EQ(burst, c.burst) << c.fps * c.streams;
  }
}

TEST_F(HudEventsTest, FreezeAndRecovery) {
  // The stall is dated back by 2.4 s when first seen. Recovery comes three one-second steps later,
  // giving 5.4 s, and has its own key, so it does not merge with the freeze.
  feed.input.lastFrameS = 2.4;
  feed.Steps(sampler, 3);
  feed.input.lastFrameS = 0.3;
  feed.Step(sampler);
  const auto got = News();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front().first, "FROZEN  no frame for 2.4s");
  EXPECT_EQ(got.back().first, "FROZEN  recovered after 5.4s");
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const auto& r) { return r.first.rfind("FROZEN  no frame", 0) == 0; }),
            1);
}

TEST_F(HudEventsTest, ResolutionMonitorsAndTransport) {
  // The first change reaches the requested size and is ok; the second leaves it and warns. The
  // merged row shows the later text and grade.
  feed.input.reqW = 2560;
  feed.input.reqH = 1440;
  feed.input.serverW = 2560;
  feed.input.serverH = 1440;
  feed.Step(sampler);
  feed.input.serverW = 1280;
  feed.input.serverH = 720;
  feed.input.monitorCount = 2;
  feed.input.transport = "Broker relay";
  feed.Step(sampler);
  // The two resolution changes share one entry: the second counts as a repeat.
  EXPECT_EQ(News(), (std::vector<std::pair<std::string, HudGrade>>{
                        {"MISMATCH  2560\u00d71440 \u2192 1280\u00d7720  \u00d72 since 00:00",
                         HudGrade::warn},
                        {"MONITORS  1 \u2192 2", HudGrade::ok},
                        {"TRANSPORT  Direct \u2192 Broker relay", HudGrade::warn}}));
  feed.input.connected = false;
  feed.Step(sampler);
  // Going down shares a key with going live, so the oldest row is updated and moves to the front.
  EXPECT_EQ(sampler.EventLog().rows.front().text, "LINK  session down  \u00d72 since 00:00");
  EXPECT_EQ(sampler.EventLog().rows.front().grade, HudGrade::alert);
}

} // namespace
} // namespace Quorvane::Hud
