#include "app/ui/overlay/StreamContentState.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/NotificationBus.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Overlay {
namespace {

struct Recorder {
  std::vector<std::string> calls;
  // The lambdas fill Hooks by position and hold `this`, so the recorder must be declared before
  // the state and outlive it.
  StreamContentState::Hooks Hooks() {
    return {[this](bool on) { calls.push_back(on ? "renderer on" : "renderer off"); },
            [this] { calls.push_back("keyframe"); }, [this] { calls.push_back("changed"); }};
  }
};

TEST(StreamContentState, FullScreenAndMenuReveal) {
  Recorder r;
  StreamContentState state(r.Hooks());
  EXPECT_FALSE(state.TabShown());
  state.Appeared(true); // already in kiosk full screen: the tab at once
  EXPECT_TRUE(state.TabShown());
  // The steps run in order on one state, so each expected pair builds on the step before. The two
  // malformed objects come after a reveal to prove that they leave it standing, where a fallback
  // to false would show.
  struct Step {
    const char* what;
    std::function<void()> act;
    bool fullscreen, revealed;
  } steps[] = {
      {"revealed", [&] { state.MenuRevealChanged(std::any(true)); }, true, true},
      {"not a bool", [&] { state.MenuRevealChanged(std::any(std::string("yes"))); }, true, true},
      {"empty object", [&] { state.MenuRevealChanged(std::any()); }, true, true},
      {"hidden again", [&] { state.MenuRevealChanged(std::any(false)); }, true, false},
      {"revealed, then exit",
       [&] {
         state.MenuRevealChanged(std::any(true));
         // The exit follows a reveal with no hide between them, so the false expected for
         // `revealed` can only come from the exit itself.
         state.FullscreenDidExit();
       },
       false, false},
      {"enter", [&] { state.FullscreenDidEnter(); }, true, false},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(state.IsFullscreen(), s.fullscreen) << s.what;
    EXPECT_EQ(state.MenuRevealed(), s.revealed) << s.what;
  }
  // Each enter and exit told the renderer and asked for key frames.
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "keyframe"), 2);
  // One and not two: Appeared also set full screen at the start, but it does not call the renderer
  // hook.
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "renderer on"), 1);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "renderer off"), 1);
}

TEST(KioskMenuRevealStandIn, RevealsAndLetsGoOfThePointer) {
  Recorder r;
  StreamContentState state(r.Hooks());
  state.FullscreenDidEnter();
  Platform::NotificationBus bus;
  int posted = 0;
  auto token = bus.Observe(KioskMenuRevealStandIn::kNotification, [&] { ++posted; });
  Platform::LocalInputHold hold;
  OverlayHover hover(hold);
  // Sets a hover first, so that the last check proves the reveal let go of it.
  hover.Set("menuTab@main", true);
  // No executor is passed, so nothing hides the menu again and one post is all there is.
  KioskMenuRevealStandIn reveal(
      &bus, hover, [&state](const std::any& object) { state.MenuRevealChanged(object); });
  reveal.RevealUnderPointer();
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(state.MenuRevealed());
  EXPECT_FALSE(state.TabShown());
  EXPECT_FALSE(hold.OverlayHover());
}

// The stand-in has no strip to hold the pointer: once the reveal may hide, it does, and the tab
// comes back; a second click restarts the wait.
TEST(KioskMenuRevealStandIn, HidesAgainOnceTheHoldHasPassed) {
  Recorder r;
  StreamContentState state(r.Hooks());
  state.FullscreenDidEnter();
  Platform::NotificationBus bus;
  int posted = 0;
  auto token = bus.Observe(KioskMenuRevealStandIn::kNotification, [&] { ++posted; });
  Platform::LocalInputHold hold;
  OverlayHover hover(hold);
  Platform::FakeClock clock;
  // The hold runs on the fake clock, so the test does not wait in real time.
  Platform::ManualExecutor main(clock);
  KioskMenuRevealStandIn reveal(
      &bus, hover, [&state](const std::any& object) { state.MenuRevealChanged(object); }, &main);
  reveal.RevealUnderPointer();
  EXPECT_FALSE(state.TabShown());
  main.Advance(std::chrono::milliseconds(2000));
  EXPECT_FALSE(state.TabShown()) << "hidden before the hold was over";
  reveal.RevealUnderPointer();
  // This is 4000 ms after the first click, past its 2500, but only 2000 after the second. A first
  // timer still running would have hidden the menu by now.
  main.Advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(state.MenuRevealed()) << "the second click did not restart the hold";
  // Brings the second click's wait to exactly 2500 ms, at which the hide is due.
  main.Advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(state.MenuRevealed());
  EXPECT_TRUE(state.TabShown());
  EXPECT_FALSE(reveal.Revealed());
  EXPECT_EQ(posted, 3); // two reveals and one hide
  // Revealed again after hiding: it hides again.
  reveal.RevealUnderPointer();
  EXPECT_FALSE(state.TabShown());
  // Checks that a timer which has already fired does not keep a later reveal from getting its own.
  main.Advance(KioskMenuRevealStandIn::kHoldRevealed);
  EXPECT_TRUE(state.TabShown());
}

} // namespace
} // namespace Quorvane::Overlay
