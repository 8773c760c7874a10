#include "kioskhelper/KioskLogLimit.h"
#include "kioskhelper/KioskLog.h"
#include "platform/core/testing/FakeClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace Quorvane::Kiosk {
namespace {

// A caller connecting without end costs the burst and one summary per window, per kind; another
// kind keeps its own burst.
TEST(KioskLogLimit, ACallersFloodIsSummarisedOncePerWindow) {
  std::vector<std::string> lines;
  auto previous = SetLogSink([&](LogLevel, const std::string& text) { lines.push_back(text); });
  Platform::FakeClock clock;
  KioskLogLimit limit(clock, {std::chrono::milliseconds(5000), 2});
  for (int i = 0; i < 500; ++i)
    limit.Error("rejected", Format("pid %d: not the kiosk account; rejected", i));
  limit.Error("too many connections", "uid 7: too many connections; closing the newest");
  clock.AdvanceSeconds(5);
  limit.Error("rejected", "pid 9999: not the kiosk account; rejected");
  SetLogSink(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "pid 0: not the kiosk account; rejected",
                       "pid 1: not the kiosk account; rejected",
                       "uid 7: too many connections; closing the newest",
                       "498 more like this (rejected) in the last 5 s",
                       "pid 9999: not the kiosk account; rejected",
                   }));
}

// A flood that stopped has no later line of its kind to carry its count: the flush at the
// server's end tells it, once.
TEST(KioskLogLimit, TheCountOfAFloodThatStoppedIsToldAtTheFlush) {
  std::vector<std::string> lines;
  auto previous = SetLogSink([&](LogLevel, const std::string& text) { lines.push_back(text); });
  Platform::FakeClock clock;
  KioskLogLimit limit(clock, {std::chrono::milliseconds(5000), 1});
  for (int i = 0; i < 4; ++i)
    limit.Error("rejected", Format("pid %d: rejected", i));
  clock.AdvanceSeconds(2);
  limit.Flush();
  limit.Flush();
  SetLogSink(previous);
  EXPECT_EQ(lines, (std::vector<std::string>{"pid 0: rejected",
                                             "3 more like this (rejected) in the last 2 s"}));
}

} // namespace
} // namespace Quorvane::Kiosk
