// Layout geometry on tables of rectangles.
#include "app/kiosk/DisplayLayout.h"

#include <gtest/gtest.h>

using namespace Quorvane::Kiosk;

TEST(DisplayLayoutTest, ResizeFollowsAndSnaps) {
  // The right-hand display follows the wider left one and already touches it.
  Layout sideBySide{{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 1920, 1080}}};
  EXPECT_EQ(ResizeLayout(sideBySide, 1, 2560, 1440),
            (Layout{{1, {0, 0, 2560, 1440}}, {2, {2560, 0, 1920, 1080}}}));
  // Corner to corner: follows to (2560, 1440), then the right-hand candidate wins the tie.
  Layout corner{{1, {0, 0, 1920, 1080}}, {6, {1920, 1080, 1920, 1080}}};
  EXPECT_EQ(ResizeLayout(corner, 1, 2560, 1440),
            (Layout{{1, {0, 0, 2560, 1440}}, {6, {2560, 1439, 1920, 1080}}}));
  EXPECT_EQ(ResizeLayout(corner, 9, 10, 10), corner);
}

TEST(DisplayLayoutTest, SnapMovesAsLittleAsPossible) {
  // A detached display 100 points right of the anchor comes back against its edge.
  Layout gap{{1, {0, 0, 100, 100}}, {2, {200, 10, 50, 50}}};
  EXPECT_EQ(SnapLayout(gap, 1), (Layout{{1, {0, 0, 100, 100}}, {2, {100, 10, 50, 50}}}));
  // No anchor: unchanged.
  EXPECT_EQ(SnapLayout(gap, 7), gap);
  // A display inside the anchor leaves by the cheapest edge; left and above tie, left first.
  Layout inside{{1, {0, 0, 100, 100}}, {2, {10, 10, 10, 10}}};
  EXPECT_EQ(SnapLayout(inside, 1).at(2), (LayoutRect{-10, 10, 10, 10}));
  // A large stray over a boxed-in anchor ends outside the group, joined to it.
  Layout boxed{{1, {0, 0, 100, 100}},
               {2, {100, 0, 100, 100}},
               {3, {-100, 0, 100, 100}},
               {4, {0, 100, 100, 100}},
               {5, {0, -100, 100, 100}}};
  Layout boxedWithStray = boxed;
  boxedWithStray[6] = {0, 0, 300, 300};
  auto snapped = SnapLayout(boxedWithStray, 1);
  EXPECT_EQ(snapped.at(6).width, 300);
  EXPECT_EQ(LayoutProblem(snapped), std::nullopt);
}

TEST(DisplayLayoutTest, ProblemsAndRelations) {
  struct Case {
    const char* name;
    Layout layout;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"single", {{1, {0, 0, 10, 10}}}, std::nullopt},
      {"one point of edge", {{1, {0, 0, 10, 10}}, {2, {10, 9, 10, 10}}}, std::nullopt},
      {"corner only", {{1, {0, 0, 10, 10}}, {2, {10, 10, 10, 10}}}, "detached"},
      {"inside", {{1, {0, 0, 10, 10}}, {2, {2, 2, 3, 3}}}, "overlap"},
      {"chain", {{1, {0, 0, 10, 10}}, {2, {10, 0, 10, 10}}, {3, {20, 5, 10, 10}}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LayoutProblem(c.layout), c.problem) << c.name;
  auto origins = RebaseLayout({{1, {100, 50, 10, 10}}, {2, {110, 40, 10, 10}}}, 1);
  EXPECT_EQ(origins.at(1), (LayoutPoint{0, 0}));
  EXPECT_EQ(origins.at(2), (LayoutPoint{10, -10}));
}
