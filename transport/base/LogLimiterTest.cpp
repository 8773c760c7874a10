#include "transport/base/LogLimiter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "transport/base/Log.h"

namespace Quorvane::Transport::Log {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void Capture(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back(std::string(tag) + "|" + message);
}

class LogLimiterTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_lines.clear();
    SetSink(&Capture);
  }
  void TearDown() override { SetSink(nullptr); }
};

TEST_F(LogLimiterTest, FirstLineWrittenTheRestCountedAndSummarisedAfterTheWindow) {
  LogLimiter limiter("Transport", 1, 5000);
  for (uint64_t t = 0; t < 5000; t += 5)
    limiter.Write(t, "stream bytes dropped len=%llu", static_cast<unsigned long long>(t));
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "Transport|stream bytes dropped len=0");
  EXPECT_EQ(limiter.HeldTotal(), 999u);
  limiter.Write(5000, "stream bytes dropped len=%d", 7);
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_EQ(g_lines[1], "Transport|999 more like this: stream bytes dropped len=0");
  EXPECT_EQ(g_lines[2], "Transport|stream bytes dropped len=7");
  // A quiet window leaves nothing to summarise.
  limiter.Write(20000, "stream bytes dropped len=%d", 8);
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[3], "Transport|stream bytes dropped len=8");
}

// A flood of a million lines over a minute of the caller's time: at most the burst and one
// summary per window reach the log.
TEST_F(LogLimiterTest, AFloodStaysWithinTheBurstAndOneSummaryPerWindow) {
  struct Case {
    uint32_t burst;
    uint64_t windowMs;
  };
  for (const Case c : {Case{1, 5000}, Case{16, 5000}, Case{4, 1000}}) {
    g_lines.clear();
    LogLimiter limiter("TransportRdv", c.burst, c.windowMs);
    const uint64_t spanMs = 60000;
    for (uint64_t i = 0; i < 1000000; ++i)
      limiter.Write(i * spanMs / 1000000, "peer candidate n=%llu",
                    static_cast<unsigned long long>(i));
    const uint64_t windows = (spanMs + c.windowMs - 1) / c.windowMs;
    EXPECT_LE(g_lines.size(), windows * (c.burst + 1)) << "burst " << c.burst;
    EXPECT_GE(g_lines.size(), windows) << "burst " << c.burst;
    EXPECT_EQ(limiter.HeldTotal() + g_lines.size() - (windows - 1), 1000000u)
        << "every line is written, summarised or counted";
  }
}

TEST_F(LogLimiterTest, WouldWriteLetsACallerSkipBuildingAHeldLine) {
  LogLimiter limiter("Transport", 2, 1000);
  EXPECT_TRUE(limiter.WouldWrite(0));
  limiter.Write(0, "a");
  limiter.Write(1, "b");
  EXPECT_FALSE(limiter.WouldWrite(2));
  limiter.Held();
  EXPECT_TRUE(limiter.WouldWrite(1000));
  limiter.Write(1000, "c");
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[2], "Transport|1 more like this: b");
  // A clock that steps back (another thread's reading) opens a new window rather than stalling.
  EXPECT_TRUE(limiter.WouldWrite(10));
}

// A flood that stops is still told: by the periodic flush once its window is over, and by the
// limiter's end when it goes first. A flush within the window, or with nothing held, writes
// nothing.
TEST_F(LogLimiterTest, AFloodThatStopsIsSummarisedByTheFlushOrAtTheEnd) {
  {
    LogLimiter limiter("Transport", 1, 5000);
    for (uint64_t t = 0; t < 100; ++t)
      limiter.Write(t, "peer migrated n=%llu", static_cast<unsigned long long>(t));
    limiter.Flush(4999);
    ASSERT_EQ(g_lines.size(), 1u);
    limiter.Flush(5000);
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[1], "Transport|99 more like this: peer migrated n=0");
    limiter.Flush(20000);
    EXPECT_EQ(g_lines.size(), 2u) << "nothing held since";
    limiter.Write(20001, "peer migrated n=%d", 1);
    limiter.Write(20002, "peer migrated n=%d", 2);
  }
  ASSERT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[3], "Transport|1 more like this: peer migrated n=1");
}

} // namespace
} // namespace Quorvane::Transport::Log
