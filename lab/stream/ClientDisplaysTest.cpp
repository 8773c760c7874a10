/*
 * Tests the display records and layout functions on layouts written by hand. The pointer test
 * turns pixels into wire values with Sent and expects PlaceOnLayout to bring them back; the later
 * tests send a series of calls to one ClientDisplays and read the result through its getters. The
 * monitor initializers give id, flags, width, height, left, top and refresh rate, in that order.
 */
#include "lab/stream/ClientDisplays.h"

#include <gtest/gtest.h>

namespace Quorvane::Lab {
namespace {

using Stream::QuorvaneMonitorDesc;

TEST(ClientDisplays, LayoutProblems) {
  // In the overlap case the second monitor starts at 1512, half the first one's width of 3024, and
  // so inside it; at 3024 the two only touch. The empty monitor sits at 5000, clear of the other,
  // so that being empty is its only problem.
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

// What the client sends for a desktop pixel: the floor of its share of the box, in 0..65535.
uint16_t Sent(int64_t pixel, int64_t origin, int64_t span) {
  // A pixel inside the box never gives 65535: the last of 3200 is sent as 65514. The far edge case
  // below therefore passes 65535 directly.
  return static_cast<uint16_t>((pixel - origin) * 65535 / span);
}

TEST(ClientDisplays, APointerRecordLandsOnTheMonitorAndPixelTheClientMeant) {
  // A 1920 x 1200 monitor and a 1280 x 1024 one right of it: the box is 3200 x 1200.
  const std::vector<QuorvaneMonitorDesc> mixed{{0, 1, 1920, 1200, 0, 0, 60},
                                               {1, 0, 1280, 1024, 1920, 0, 60}};
  // The second monitor left of the first: the box starts at -1920.
  const std::vector<QuorvaneMonitorDesc> leftOf{{0, 1, 1920, 1080, 0, 0, 60},
                                                {1, 0, 1920, 1080, -1920, 0, 60}};
  // Pixel 0 in leftOf checks the rounding at a border: it is sent as 32767, which plain division
  // would turn into offset 1919, the last column of the other monitor. Rounding gives 1920, and
  // -1920 + 1920 = 0. In mixed, row 1100 is inside the box of 1200 but below the second monitor's
  // 1024 rows, so no monitor holds it.
  struct Case {
    const char* name;
    const std::vector<QuorvaneMonitorDesc>* layout;
    uint16_t x, y;
    std::optional<DesktopPoint> want;
  } cases[] = {
      {"first's top left", &mixed, 0, 0, DesktopPoint{0, 0, 0}},
      {"first's bottom right", &mixed, Sent(1919, 0, 3200), Sent(1199, 0, 1200),
       DesktopPoint{0, 1919, 1199}},
      {"second's top left", &mixed, Sent(1920, 0, 3200), 0, DesktopPoint{1, 0, 0}},
      {"second's centre", &mixed, Sent(2560, 0, 3200), Sent(512, 0, 1200),
       DesktopPoint{1, 640, 512}},
      {"second's bottom right", &mixed, Sent(3199, 0, 3200), Sent(1023, 0, 1200),
       DesktopPoint{1, 1279, 1023}},
      {"the box's far edge is its last pixel", &mixed, 65535, 0, DesktopPoint{1, 1279, 0}},
      {"below the shorter monitor", &mixed, Sent(2560, 0, 3200), Sent(1100, 0, 1200), std::nullopt},
      {"left of the origin", &leftOf, Sent(-1920, -1920, 3840), 0, DesktopPoint{1, 0, 0}},
      {"the origin monitor's left edge", &leftOf, Sent(0, -1920, 3840), Sent(1079, 0, 1080),
       DesktopPoint{0, 0, 1079}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlaceOnLayout(*c.layout, c.x, c.y), c.want) << c.name;
  EXPECT_EQ(PlaceOnLayout({}, 100, 100), std::nullopt);
}

TEST(ClientDisplays, KeepsTheLastLayoutDpiAndFrameRates) {
  ClientDisplays displays;
  std::vector<std::string> printed;
  displays.print = [&printed](const std::string& l) { printed.push_back(l); };
  // The second monitor starts at 1000, inside the first one's 1920 columns. The corrected layout
  // that follows replaces this one, but the problem stays on record.
  displays.Layout({{0, 1, 1920, 1080, 0, 0, 60}, {1, 0, 1920, 1080, 1000, 0, 60}});
  displays.Layout({{0, 1, 1920, 1080, 0, 0, 60}, {1, 0, 1920, 1080, 1920, 0, 60}});
  // The value for all monitors comes first because it clears the single entries. The next
  // command's p2 of 2 means monitor 1.
  displays.Command(9, 200, 0, 0);
  displays.Command(9, 100, 2, 0);
  displays.Command(3, 60, 0, 5);
  // Command 4 is neither kept nor printed, so the frame rate line is still the last one printed.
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
  // 15 must survive this 0 and also win over the higher 60 before it: the newest rate counts, not
  // the largest.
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
  // The odd width 1921 adds one problem per round, so both histories are offered 5000 entries. The
  // newest 256 rates are 4744 to 4999.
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
  // 257 means monitor 256, which would wrap to 0 in eight bits and replace the 200 just set for
  // monitor 0.
  displays.Command(9, 100, 257, 0);
  EXPECT_EQ(displays.DpiByMonitor(), (std::map<uint8_t, uint16_t>{{0, 200}}));
  EXPECT_EQ(displays.Problems().back(), "SET_DPI for monitor 256, past the last monitor id 255");
}

} // namespace
} // namespace Quorvane::Lab
