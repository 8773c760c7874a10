#include "app/logging/LogRateLimit.h"
#include "platform/core/testing/FakeClock.h"

#include <gtest/gtest.h>

namespace Quorvane::Logging {
namespace {

struct Rig {
  explicit Rig(LogRateLimit::Options options = {std::chrono::milliseconds(5000), 3, 4, 80})
      : limit(clock, options) {}
  Platform::FakeClock clock;
  LogRateLimit limit;
  std::vector<std::string> out;
  void Line(const std::string& line) {
    auto decision = limit.Admit(line);
    for (auto& s : decision.summaries)
      out.push_back(std::move(s));
    if (decision.write)
      out.push_back(line);
  }
};

// A flood of one kind costs `burst` lines and one summary per window; the summary comes once the
// window has passed, ahead of the next line, and counts exactly what was held back.
TEST(LogRateLimit, AFloodIsSummarisedOncePerWindow) {
  Rig rig;
  for (int i = 0; i < 1000; ++i)
    rig.Line("[Transport] stream bytes dropped n=" + std::to_string(i));
  ASSERT_EQ(rig.out.size(), 3u);
  EXPECT_EQ(rig.out[2], "[Transport] stream bytes dropped n=2");
  rig.clock.AdvanceSeconds(4.9);
  rig.Line("[Transport] stream bytes dropped n=5000");
  EXPECT_EQ(rig.out.size(), 3u); // still the same window
  rig.clock.AdvanceSeconds(0.1);
  rig.Line("[Other] a line of another kind");
  EXPECT_EQ(rig.out,
            (std::vector<std::string>{
                "[Transport] stream bytes dropped n=0", "[Transport] stream bytes dropped n=1",
                "[Transport] stream bytes dropped n=2",
                "[LogLimit] 998 more like this in the last 5 s: [Transport] stream bytes "
                "dropped n=#",
                "[Other] a line of another kind"}));
  // The kind starts afresh: its burst passes again.
  rig.Line("[Transport] stream bytes dropped n=7");
  EXPECT_EQ(rig.out.back(), "[Transport] stream bytes dropped n=7");
}

// Lines that differ only in numbers are one kind; a different word is another. Kinds are
// bounded: past the limit, new kinds share one, so a peer varying its words gains nothing.
TEST(LogRateLimit, KindsIgnoreNumbersAndAreBounded) {
  EXPECT_EQ(LogRateLimit::KindOf("[X] id=0x7fA3 at (12,-4) 1920x1080", 80), "[X] id=# at (#,-#) #");
  // Ids a peer picks afresh (hex, base64) make no new kind.
  EXPECT_EQ(LogRateLimit::KindOf("[Transport] early candidates for 3fa9c2e1 (b64 Zm9vYmFy9)", 80),
            "[Transport] early candidates for # (# #)");
  EXPECT_EQ(LogRateLimit::KindOf(std::string(200, 'a'), 80), std::string(80, 'a'));
  Rig rig;
  for (int word = 0; word < 50; ++word)
    for (int i = 0; i < 10; ++i)
      rig.Line("[Peer] word " + std::string(1, static_cast<char>('A' + word % 26)) +
               std::string(1, static_cast<char>('a' + word / 26)) + " " + std::to_string(i));
  // Four kinds of three lines each, then one shared kind of three lines.
  EXPECT_EQ(rig.out.size(), 4u * 3 + 3);
  const auto summaries = rig.limit.TakeAll();
  ASSERT_EQ(summaries.size(), 5u);
  EXPECT_NE(summaries[0].find(LogRateLimit::kOtherKind), std::string::npos);
  EXPECT_EQ(summaries[0].rfind("[LogLimit] 457 more like this", 0), 0u) << summaries[0];
  EXPECT_TRUE(rig.limit.TakeAll().empty());
}

// A peer that repeats a sequence of many kinds, each too seldom for its own limit (every reconnect
// to a machine that breaks each session logs a connect's worth of lines): without a hold each
// round is written whole; once a hold begins, kinds already written are held back, a new kind
// still passes once, one line every repeatSummaryEvery counts exactly what was held, and the hold
// ends by itself.
TEST(LogRateLimit, AHoldKeepsARepeatedSequenceBack) {
  Rig rig({std::chrono::milliseconds(5000), 3, 64, 80, std::chrono::milliseconds(30000)});
  auto round = [&rig](int n) {
    for (char step = 'A'; step < 'A' + 10; ++step)
      rig.Line(std::string("[Link] step ") + step + " of attempt " + std::to_string(n));
    rig.clock.AdvanceSeconds(2);
  };
  round(1);
  round(2);
  ASSERT_EQ(rig.out.size(), 20u) << "each kind is far under its own limit";

  rig.limit.HoldRepeatsFor(std::chrono::seconds(60));
  rig.out.clear();
  for (int n = 3; n < 18; ++n) // 30 s of rounds
    round(n);
  rig.Line("[Link] a new kind of line");
  rig.Line("[Link] a new kind of line");
  EXPECT_EQ(rig.out, (std::vector<std::string>{
                         "[LogLimit] 150 more lines of kinds already written in the last 30 s, "
                         "held back while a peer repeats itself",
                         "[Link] a new kind of line"}));

  rig.out.clear();
  rig.clock.AdvanceSeconds(30); // the hold is over
  round(40);
  ASSERT_EQ(rig.out.size(), 11u);
  EXPECT_EQ(rig.out[0], "[LogLimit] 1 more lines of kinds already written in the last 30 s, held "
                        "back while a peer repeats itself");
  EXPECT_EQ(rig.out[1], "[Link] step A of attempt 40");
  EXPECT_TRUE(rig.limit.TakeAll().empty());
}

} // namespace
} // namespace Quorvane::Logging
