#include "app/ui/hud/HudViewport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Quorvane::Hud {
namespace {

TEST(HudViewport, PanelHeightAndLogging) {
  struct Case {
    double h, panel;
  } cases[] = {{220, 200}, {300, 246}, {600, 546}, {1000, 720}};
  for (const auto& c : cases)
    EXPECT_EQ(HudViewport::DeveloperPanelHeight(c.h), c.panel) << c.h;

  std::optional<double> height;
  std::vector<std::string> lines;
  HudViewport viewport(
      {[&height] { return height; }, [&lines](std::string_view l) { lines.emplace_back(l); }});
  viewport.Start(); // no window yet
  EXPECT_EQ(viewport.ContentH(), 0);
  height = 600.7;
  viewport.Start(); // once only
  EXPECT_EQ(viewport.ContentH(), 0);
  viewport.Measure();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[HUD] viewport content height = 600 \u2192 developer panel 546"});
  height = 601.2; // less than a point
  viewport.Measure();
  height = -5;
  viewport.Measure();
  EXPECT_EQ(viewport.ContentH(), 600.7);
  EXPECT_EQ(lines.size(), 1u);
}

// Without its measure the developer panel would keep a height of 0; without its log the
// measured height would go unrecorded: the viewport cannot be made without either.
using Height = std::function<std::optional<double>()>;
using Log = std::function<void(std::string_view)>;
template <class E> constexpr bool kMadeWith = requires(Height h, Log l) {
  E{h, l};
};
template <class E> constexpr bool kMadeWithoutLog = requires(Height h) {
  E{h};
};
template <class E> constexpr bool kMadeFromNothing = requires {
  E{};
};
static_assert(kMadeWith<HudViewport::Environment>);
static_assert(!kMadeWithoutLog<HudViewport::Environment>);
static_assert(!kMadeFromNothing<HudViewport::Environment>);

TEST(Brand, AdaptiveColourPicksByAppearance) {
  EXPECT_EQ(AdaptiveColour(true, 0xFFFFFF, 0x1A1A1A), (BrandColour{1, 1, 1, 1}));
  EXPECT_EQ(AdaptiveColour(false, 0xFFFFFF, 0x1A1A1A),
            (BrandColour{0x1A / 255.0, 0x1A / 255.0, 0x1A / 255.0, 1}));
  EXPECT_EQ(AdaptiveColour(false, 0, 0xFF8000), (BrandColour{1, 0x80 / 255.0, 0, 1}));
}

} // namespace
} // namespace Quorvane::Hud
