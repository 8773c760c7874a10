/*
 * Checks the placement arithmetic with hand-made screens and no display. Most layout cases are
 * compared as signature strings, which show ids, sizes and positions at once; flags and refresh
 * rates are missing from that string and so have tests of their own. Describe runs the whole chain
 * from ordering to normalisation, while other tests call a single stage to pin down its behaviour
 * alone.
 */
#include "app/windows/MonitorPlacement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Quorvane::Windows {
namespace {

using Platform::Screen;

// The defaults, scale 1 and 60 Hz, leave the pixel geometry equal to the logical one, so a case
// spells out only what it varies.
Screen S(double x, double y, double w, double h, double scale = 1, int hz = 60) {
  Screen s;
  s.frame = {x, y, w, h};
  s.workArea = s.frame;
  s.scale = scale;
  s.refreshHz = hz;
  return s;
}

// Normalising comes after describing because it works on final pixel sizes, and the signature is
// taken last so that it shows grown sizes and shifted positions.
std::string Describe(const std::vector<Screen>& screens, std::optional<uint16_t> fixed = {}) {
  auto list = DescribeScreens(OrderScreens(screens), fixed);
  NormaliseDescriptors(list);
  return LayoutSignature(list);
}

TEST(MonitorPlacement, LayoutsOfScreens) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    const char* signature;
  } cases[] = {
      {"one screen", {S(0, 0, 2560, 1440)}, "0:2560x1440@(0,0)"},
      {"small primary grows and pushes its right neighbour",
       {S(0, 0, 1024, 768), S(1024, 0, 1920, 1080)},
       "0:1280x768@(0,0) 1:1920x1080@(1280,0)"},
      {"equal scales give scale times position",
       {S(0, 0, 1440, 900, 2), S(1440, 0, 1440, 900, 2)},
       "0:2880x1800@(0,0) 1:2880x1800@(2880,0)"},
      {"2x beside 1x: the right screen starts after the pixels of the left",
       {S(0, 0, 1512, 982, 2), S(1512, 0, 1920, 1080, 1)},
       "0:3024x1964@(0,0) 1:1920x1080@(3024,0)"},
      {"1x beside 2x",
       {S(0, 0, 1920, 1080, 1), S(1920, 0, 1512, 982, 2)},
       "0:1920x1080@(0,0) 1:3024x1964@(1920,0)"},
      {"2x stacked over 1x",
       {S(0, 0, 1512, 982, 2), S(0, 982, 1920, 1080, 1)},
       "0:3024x1964@(0,0) 1:1920x1080@(0,1964)"},
      {"screen above the origin one",
       {S(0, 0, 1920, 1080), S(0, -1080, 1920, 1080)},
       "0:1920x1080@(0,0) 1:1920x1080@(0,-1080)"},
      {"origin screen moves to the front",
       {S(1920, 0, 1920, 1080), S(0, 0, 1920, 1080), S(3840, 0, 1280, 1024)},
       "0:1920x1080@(0,0) 1:1920x1080@(1920,0) 2:1280x1024@(3840,0)"},
      {"no screen at the origin keeps the platform's order",
       {S(100, 50, 1920, 1080), S(2020, 50, 1920, 1080)},
       "0:1920x1080@(100,0) 1:1920x1080@(2020,0)"},
      {"five screens give four monitors",
       {S(0, 0, 1920, 1080), S(1920, 0, 1920, 1080), S(3840, 0, 1920, 1080), S(5760, 0, 1920, 1080),
        S(7680, 0, 1920, 1080)},
       "0:1920x1080@(0,0) 1:1920x1080@(1920,0) 2:1920x1080@(3840,0) 3:1920x1080@(5760,0)"},
      {"odd sizes round up to even", {S(0, 0, 1365, 767)}, "0:1366x768@(0,0)"},
      {"positions far out clamp to the i16 range",
       {S(0, 0, 1920, 1080), S(40000, 0, 1920, 1080)},
       "0:1920x1080@(0,0) 1:1920x1080@(32767,0)"},
  };
  // In the case without an origin screen, x keeps its 100 while y is counted from the first
  // screen's top, so 50 becomes 0. In the far-out case 40000 exceeds the i16 range and ends at
  // 32767.
  for (const auto& c : cases)
    EXPECT_EQ(Describe(c.screens), c.signature) << c.name;
}

TEST(MonitorPlacement, MixedScalesNeverOverlap) {
  // A row of mixed scales and a screen below spanning two of them.
  std::vector<Screen> screens{S(0, 0, 1512, 982, 2), S(1512, 0, 1920, 1080, 1),
                              S(3432, 0, 1280, 800, 1.5), S(500, 1080, 1920, 1080, 1)};
  // The fourth screen starts at x 500 inside the scale 2 span, so its left is 1000. Vertically,
  // 982 units count at 2 and the next 98 at 1, which puts its top at 2062, below the first
  // screen's 1964 pixels.
  auto list = DescribeScreens(screens, {});
  for (size_t a = 0; a < list.size(); ++a)
    for (size_t b = a + 1; b < list.size(); ++b) {
      const auto& p = list[a];
      const auto& q = list[b];
      const bool apart = p.left + p.width <= q.left || q.left + q.width <= p.left ||
                         p.top + p.height <= q.top || q.top + q.height <= p.top;
      EXPECT_TRUE(apart) << LayoutSignature(list);
    }
}

TEST(MonitorPlacement, FlagsMarkThePrimaryOnly) {
  // The origin screen is passed second, so the flag on entry 0 also depends on OrderScreens having
  // moved it to the front.
  auto list = DescribeScreens(OrderScreens({S(1920, 0, 1920, 1080), S(0, 0, 1920, 1080)}), {});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].flags, 1);
  EXPECT_EQ(list[1].flags, 0);
}

TEST(MonitorPlacement, RefreshRates) {
  struct Case {
    std::optional<uint16_t> fixed;
    std::optional<int64_t> screen;
    uint16_t expected;
  } cases[] = {
      {{}, 120, 60},   {120, 120, 120}, {{}, 0, 60},  {{}, -5, 0},
      {{}, 65536, 60}, {{}, 50, 50},    {{}, {}, 60}, {30, {}, 30},
  };
  // A fixed 120 is kept although a screen's own 120 is capped to 60. The value_or defaults serve
  // only the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(AnnouncedRefresh(c.fixed, c.screen), c.expected)
        << c.screen.value_or(-1) << " fixed " << c.fixed.value_or(0);
}

TEST(MonitorPlacement, SingleWindowMinimum) {
  // Only the width is below the minimum, so 1024 becomes 1280 while 768 stays. The screen's 144 Hz
  // is capped at 60.
  const auto d = SingleWindowDescriptor(1024, 768, {}, S(0, 0, 1024, 768, 1, 144));
  EXPECT_EQ(LayoutSignature({d}), "0:1280x768@(0,0)");
  EXPECT_EQ(d.flags, 1);
  EXPECT_EQ(d.refreshHz, 60);
  EXPECT_EQ(SingleWindowDescriptor(800, 600, {}, std::nullopt).refreshHz, 60);
}

TEST(MonitorPlacement, NormalisationKeepsThePrimaryInPlace) {
  // The primary (flags 1) is second; the small first monitor grows and pushes the primary, which
  // is then pulled back to where it was and the small one moves left instead.
  std::vector<QuorvaneMonitorDesc> list{{0, 0, 1000, 700, 0, 0, 60},
                                        {1, 1, 1920, 1080, 1000, 0, 60}};
  // The first monitor grows by 280, which shifts the second from 1000 to 1280; taking the
  // primary's 280 off both gives -280 and 1000. Its 20 rows of growth move nothing, as neither
  // monitor lies below the other.
  NormaliseDescriptors(list);
  EXPECT_EQ(LayoutSignature(list), "0:1280x720@(-280,0) 1:1920x1080@(1000,0)");
}

TEST(MonitorPlacement, NonFiniteInputIsHarmless) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(RoundHalfAway(nan), 0);
  EXPECT_EQ(RoundHalfAway(inf), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(RoundHalfAway(-2.5), -3);
  EXPECT_EQ(RoundHalfAway(2.5), 3);
  EXPECT_EQ(RoundUpEven(70000), 65534);
  EXPECT_EQ(RoundUpEven(-4), 0);
  // The first screen has a NaN position and scale and an infinite width. It must still yield a
  // descriptor, so that ids keep matching the list.
  auto list = DescribeScreens({S(nan, 0, inf, 1080, nan), S(0, 0, 1920, 1080)}, {});
  EXPECT_EQ(list.size(), 2u);
}

} // namespace
} // namespace Quorvane::Windows
