#include "lab/stream/ClientDisplays.h"

#include <gtest/gtest.h>

namespace Quorvane::Lab {
namespace {

using Stream::QuorvaneMonitorDesc;

TEST(ClientDisplays, LayoutProblems) {
  struct Case {
    const char* name;
    std::vector<QuorvaneMonitorDesc> layout;
    std::vector<std::string> problems;
  } cases[] = {
      {"side by side", {{0, 1, 3024, 1964, 0, 0, 60}, {1, 0, 1920, 1080, 3024, 0, 60}}, {}},
      {"scaled origin overlap",
       {{0, 1, 3024, 1964, 0, 0, 60}, {1, 0, 1920, 1080, 1512, 0, 60}},
       {"monitor 1 overlaps monitor 0"}},
      {"odd and empty",
       {{0, 1, 1365, 767, 0, 0, 60}, {1, 0, 0, 1080, 5000, 0, 60}},
       {"monitor 0 has an odd width 1365", "monitor 0 has an odd height 767",
        "monitor 1 is empty"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LayoutProblems(c.layout), c.problems) << c.name;
}

TEST(ClientDisplays, KeepsTheLastLayoutDpiAndFrameRates) {
  ClientDisplays displays;
  std::vector<std::string> printed;
  displays.print = [&printed](const std::string& l) { printed.push_back(l); };
  displays.Layout({{0, 1, 1920, 1080, 0, 0, 60}, {1, 0, 1920, 1080, 1000, 0, 60}});
  displays.Layout({{0, 1, 1920, 1080, 0, 0, 60}, {1, 0, 1920, 1080, 1920, 0, 60}});
  displays.Command(9, 200, 0, 0);
  displays.Command(9, 100, 2, 0);
  displays.Command(3, 60, 0, 5);
  displays.Command(4, 0, 0, 0);
  EXPECT_EQ(displays.LastLayout().at(1).left, 1920);
  EXPECT_EQ(displays.DpiAllMonitors(), 200);
  EXPECT_EQ(displays.DpiByMonitor(), (std::map<uint8_t, uint16_t>{{1, 100}}));
  EXPECT_EQ(displays.FpsValues(), (std::vector<std::array<uint16_t, 2>>{{60, 5}}));
  EXPECT_EQ(displays.Problems(), std::vector<std::string>{"monitor 1 overlaps monitor 0"});
  EXPECT_EQ(printed.front(),
            "client layout [2]: 0:1920x1080@(0,0) 60Hz flags 1 1:1920x1080@(1000,0) 60Hz flags 0");
  EXPECT_EQ(printed[1], "client layout problem: monitor 1 overlaps monitor 0");
  EXPECT_EQ(printed.back(), "client frame rate 60 flags 5");
}

// The rate the machine paces at: the newest one asked above 0, until a new session forgets it.
TEST(ClientDisplays, TheRequestedRateIsTheNewestAboveZero) {
  ClientDisplays displays;
  EXPECT_EQ(displays.RequestedFps(), std::nullopt);
  displays.Command(3, 60, 0, 5);
  displays.Command(3, 15, 0, 2);
  displays.Command(3, 0, 0, 4);
  EXPECT_EQ(displays.RequestedFps(), 15);
  displays.ForgetRequestedFps();
  EXPECT_EQ(displays.RequestedFps(), std::nullopt);
  EXPECT_EQ(displays.FpsValues().size(), 3u) << "the record keeps every request";
}

// A client that keeps sending must not grow the machine without bound, and a SET_DPI for a
// monitor id past 255 must not land on another monitor's entry.
TEST(ClientDisplays, HistoriesStayBoundedAndOutOfRangeMonitorsAreRefused) {
  ClientDisplays displays;
  for (uint16_t i = 0; i < 5000; ++i) {
    displays.Command(3, i, 0, 0);
    displays.Layout({{0, 1, 1921, 1080, 0, 0, 60}});
  }
  const auto fps = displays.FpsValues();
  ASSERT_EQ(fps.size(), ClientDisplays::kKept);
  EXPECT_EQ(fps.back(), (std::array<uint16_t, 2>{4999, 0}));
  EXPECT_EQ(fps.front()[0], 5000 - ClientDisplays::kKept);
  EXPECT_EQ(displays.Problems().size(), ClientDisplays::kKept);

  displays.Command(9, 200, 1, 0);
  displays.Command(9, 100, 257, 0);
  EXPECT_EQ(displays.DpiByMonitor(), (std::map<uint8_t, uint16_t>{{0, 200}}));
  EXPECT_EQ(displays.Problems().back(), "SET_DPI for monitor 256, past the last monitor id 255");
}

} // namespace
} // namespace Quorvane::Lab
