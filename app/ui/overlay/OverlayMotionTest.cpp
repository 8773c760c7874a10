#include "app/ui/overlay/OverlayMotion.h"

#include "app/ui/overlay/OverlayLayers.h"
#include "app/ui/overlay/OverlayTestSupport.h"

#include <gtest/gtest.h>

namespace Quorvane::Overlay {
namespace OverlayMotionTestLocal {
namespace {

WindowFacts Window() {
  WindowFacts facts;
  facts.width = 1280;
  facts.height = 800;
  facts.isFullscreen = true;
  return facts;
}

TEST(OverlayMotion, TabFadesEaseOutOverTheStylesDuration) {
  OverlayMotion motion(MenuHintStyle::Standard().fadeDuration);
  motion.tabHover.Retarget(0, 10.0); // first sight: no fade
  EXPECT_FALSE(motion.Moving(10.0));
  motion.tabHover.Retarget(1, 10.0);
  struct Case {
    double t, value;
  } cases[] = {{10.0, 0}, {10.075, 0.75}, {10.12, 0.96}, {10.15, 1}, {11.0, 1}};
  for (const auto& c : cases)
    EXPECT_NEAR(motion.tabHover.At(c.t), c.value, 1e-9) << c.t;
  EXPECT_TRUE(motion.Moving(10.149));
  EXPECT_FALSE(motion.Moving(10.15));
  // Turned back halfway: from where it stands, not from the end.
  motion.tabHover.Retarget(0, 12.0);
  EXPECT_NEAR(motion.tabHover.At(12.075), 0.25, 1e-9);
  motion.tabHover.Retarget(1, 12.075);
  EXPECT_NEAR(motion.tabHover.At(12.15), 0.25 + 0.75 * 0.75, 1e-9);
  EXPECT_NEAR(motion.tabHover.At(12.225), 1, 1e-9);
}

TEST(OverlayMotion, ReconfiguringChangeEasesInAndOutOverNineTenths) {
  OverlayMotion motion;
  motion.reconfigure.Retarget(0, 0);
  motion.reconfigure.Retarget(1, 5);
  struct Case {
    double t, value;
  } cases[] = {{5, 0}, {5.225, 0.125}, {5.45, 0.5}, {5.675, 0.875}, {5.9, 1}};
  for (const auto& c : cases)
    EXPECT_NEAR(motion.reconfigure.At(c.t), c.value, 1e-9) << c.t;
  EXPECT_TRUE(motion.Moving(5.89));
  EXPECT_FALSE(motion.Moving(5.9));
}

TEST(OverlayMotion, ScenesFollowTheMixes) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.signingIn = true;
  in.desktopReconfiguring = true;
  WindowFacts facts = Window();
  struct Case {
    double mix, signingTop, pillOpacity;
  } cases[] = {{0, 12, 0}, {0.5, 32, 0.5}, {1, 52, 1}};
  for (const auto& c : cases) {
    facts.reconfigureMix = c.mix;
    Scene scene = MainWindowScene(in, facts, measure);
    EXPECT_DOUBLE_EQ(scene.Find("signingIn")->nodes.front().frame.y, c.signingTop) << c.mix;
    EXPECT_DOUBLE_EQ(scene.Find("reconfiguring")->nodes.front().opacity, c.pillOpacity) << c.mix;
  }
  // Moving back up once the change is over, and never while the host reboots.
  in.desktopReconfiguring = false;
  facts.reconfigureMix = 0.5;
  EXPECT_DOUBLE_EQ(MainWindowScene(in, facts, measure).Find("signingIn")->nodes.front().frame.y,
                   32);
  in.hostRebooting = true;
  EXPECT_DOUBLE_EQ(MainWindowScene(in, facts, measure).Find("signingIn")->nodes.front().frame.y,
                   12);

  // The tab halfway from light to dark, hovered halfway.
  OverlayInputs idle;
  facts = Window();
  facts.tabHoverMix = 0.5;
  facts.tabDarkMix = 0.5;
  Scene halfway = MainWindowScene(idle, facts, measure);
  const Node& tab = halfway.Find("menuTab")->nodes.front();
  // Fill: light 0.15..0.30 black, dark 0.22..0.36 white; each halfway, then mixed.
  EXPECT_NEAR(tab.fill.r, 0.5, 1e-9);
  EXPECT_NEAR(tab.fill.a, (0.225 + 0.29) / 2, 1e-9);
  facts.tabHoverMix = 0;
  facts.tabDarkMix = 1;
  EXPECT_EQ(MainWindowScene(idle, facts, measure).Find("menuTab")->nodes.front().fill,
            (Rgba{1, 1, 1, 0.22}));
}

// The pills, banners and notices come and go with an opacity transition; the rest of the scene
// (the HUD here) does not, and a leaving banner takes no clicks while it fades.
TEST(OverlayMotion, PillsAndBannersFadeInAndOut) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.pictureStale = true;
  in.pictureStaleSeconds = 3;
  in.audioNoticeMask = 1;
  WindowFacts facts = Window();
  facts.isFullscreen = false;
  LayerFades fades;
  auto at = [&](double now) {
    Scene scene = MainWindowScene(in, facts, measure);
    fades.Apply(scene, now);
    return scene;
  };
  auto opacity = [](const Scene& scene, const char* layer) -> std::optional<double> {
    const Layer* found = scene.Find(layer);
    if (!found)
      return std::nullopt;
    return found->nodes.front().opacity;
  };
  const double full =
      MainWindowScene(in, facts, measure).Find("stalePicture")->nodes.front().opacity;
  struct Case {
    double t, mix;
  } entering[] = {{0, 0}, {0.225, 0.125}, {0.45, 0.5}, {0.675, 0.875}, {0.9, 1}}; // ease-in-out
  for (const auto& c : entering) {
    Scene scene = at(c.t);
    EXPECT_NEAR(*opacity(scene, "stalePicture"), full * c.mix, 1e-9) << c.t;
    EXPECT_NEAR(*opacity(scene, "audioDefaultsBanner"), c.mix, 1e-9) << c.t;
    EXPECT_EQ(fades.Moving(c.t), c.mix < 1) << c.t;
  }
  // The banner goes: it stays where it stood, fading, with no hit area and no hover owner.
  in.audioNoticeMask.reset();
  const double gone = 20;
  at(gone);
  Scene leaving = at(gone + LayerFades::kSeconds / 2);
  const Layer* banner = leaving.Find("audioDefaultsBanner");
  ASSERT_NE(banner, nullptr);
  EXPECT_NEAR(banner->nodes.front().opacity, 0.5, 1e-9);
  EXPECT_TRUE(banner->hits.empty());
  EXPECT_TRUE(banner->hoverOwner.empty());
  EXPECT_FALSE(
      HitTest(leaving, banner->nodes.front().frame.x + 20, banner->nodes.front().frame.y + 4)
          .has_value());
  EXPECT_NEAR(*opacity(leaving, "stalePicture"), full, 1e-9);
  EXPECT_EQ(leaving.layers.back().name, "audioDefaultsBanner"); // still drawn on top
  const double over = gone + LayerFades::kSeconds + 1e-9;
  EXPECT_FALSE(opacity(at(over), "audioDefaultsBanner").has_value());
  EXPECT_FALSE(fades.Moving(over));
  // Back while fading out: it turns from where it stands.
  in.audioNoticeMask = 1;
  at(30);
  in.audioNoticeMask.reset();
  at(30 + LayerFades::kSeconds + 1e-9);
  at(30 + LayerFades::kSeconds * 1.5); // half gone
  in.audioNoticeMask = 1;
  Scene back = at(30 + LayerFades::kSeconds * 1.5);
  EXPECT_NEAR(*opacity(back, "audioDefaultsBanner"), 0.5, 1e-6);
  EXPECT_FALSE(back.Find("audioDefaultsBanner")->hits.empty());

  // The HUD and the watermark are not among the fading layers.
  EXPECT_TRUE(LayerFades::Fades("signingIn"));
  EXPECT_TRUE(LayerFades::Fades("usbPlugBanner"));
  EXPECT_TRUE(LayerFades::Fades("notices"));
  EXPECT_TRUE(LayerFades::Fades("clipboardStatus"));
  EXPECT_TRUE(LayerFades::Fades("reconnect"));
  EXPECT_FALSE(LayerFades::Fades("hud"));
  EXPECT_FALSE(LayerFades::Fades("watermark"));
  EXPECT_FALSE(LayerFades::Fades("reconfiguring")); // it has its own 0.9 s change
}

} // namespace
} // namespace OverlayMotionTestLocal
} // namespace Quorvane::Overlay
