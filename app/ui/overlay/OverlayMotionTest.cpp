#include "app/ui/overlay/OverlayMotion.h"

#include "app/ui/overlay/OverlayLayers.h"
#include "app/ui/overlay/OverlayTestSupport.h"

#include <gtest/gtest.h>

namespace Quorvane::Overlay {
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
  motion.tabHover.retarget(0, 10.0); // first sight: no fade
  EXPECT_FALSE(motion.moving(10.0));
  motion.tabHover.retarget(1, 10.0);
  struct Case {
    double t, value;
  } cases[] = {{10.0, 0}, {10.075, 0.75}, {10.12, 0.96}, {10.15, 1}, {11.0, 1}};
  for (const auto& c : cases)
    EXPECT_NEAR(motion.tabHover.at(c.t), c.value, 1e-9) << c.t;
  EXPECT_TRUE(motion.moving(10.149));
  EXPECT_FALSE(motion.moving(10.15));
  // Turned back halfway: from where it stands, not from the end.
  motion.tabHover.retarget(0, 12.0);
  EXPECT_NEAR(motion.tabHover.at(12.075), 0.25, 1e-9);
  motion.tabHover.retarget(1, 12.075);
  EXPECT_NEAR(motion.tabHover.at(12.15), 0.25 + 0.75 * 0.75, 1e-9);
  EXPECT_NEAR(motion.tabHover.at(12.225), 1, 1e-9);
}

TEST(OverlayMotion, ReconfiguringChangeEasesInAndOutOverNineTenths) {
  OverlayMotion motion;
  motion.reconfigure.retarget(0, 0);
  motion.reconfigure.retarget(1, 5);
  struct Case {
    double t, value;
  } cases[] = {{5, 0}, {5.225, 0.125}, {5.45, 0.5}, {5.675, 0.875}, {5.9, 1}};
  for (const auto& c : cases)
    EXPECT_NEAR(motion.reconfigure.at(c.t), c.value, 1e-9) << c.t;
  EXPECT_TRUE(motion.moving(5.89));
  EXPECT_FALSE(motion.moving(5.9));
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
    EXPECT_DOUBLE_EQ(scene.find("signingIn")->nodes.front().frame.y, c.signingTop) << c.mix;
    EXPECT_DOUBLE_EQ(scene.find("reconfiguring")->nodes.front().opacity, c.pillOpacity) << c.mix;
  }
  // Moving back up once the change is over, and never while the host reboots.
  in.desktopReconfiguring = false;
  facts.reconfigureMix = 0.5;
  EXPECT_DOUBLE_EQ(MainWindowScene(in, facts, measure).find("signingIn")->nodes.front().frame.y,
                   32);
  in.hostRebooting = true;
  EXPECT_DOUBLE_EQ(MainWindowScene(in, facts, measure).find("signingIn")->nodes.front().frame.y,
                   12);

  // The tab halfway from light to dark, hovered halfway.
  OverlayInputs idle;
  facts = Window();
  facts.tabHoverMix = 0.5;
  facts.tabDarkMix = 0.5;
  Scene halfway = MainWindowScene(idle, facts, measure);
  const Node& tab = halfway.find("menuTab")->nodes.front();
  // Fill: light 0.15..0.30 black, dark 0.22..0.36 white; each halfway, then mixed.
  EXPECT_NEAR(tab.fill.r, 0.5, 1e-9);
  EXPECT_NEAR(tab.fill.a, (0.225 + 0.29) / 2, 1e-9);
  facts.tabHoverMix = 0;
  facts.tabDarkMix = 1;
  EXPECT_EQ(MainWindowScene(idle, facts, measure).find("menuTab")->nodes.front().fill,
            (Rgba{1, 1, 1, 0.22}));
}

} // namespace
} // namespace Quorvane::Overlay
