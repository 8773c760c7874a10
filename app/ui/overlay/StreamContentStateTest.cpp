#include "app/ui/overlay/StreamContentState.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/NotificationBus.h"

#include <gtest/gtest.h>

#include <string>

namespace Quorvane::Overlay {
namespace {

struct Recorder {
  std::vector<std::string> calls;
  StreamContentState::Hooks hooks() {
    return {[this](bool on) { calls.push_back(on ? "renderer on" : "renderer off"); },
            [this] { calls.push_back("keyframe"); }, [this] { calls.push_back("changed"); }};
  }
};

TEST(StreamContentState, FullScreenAndMenuReveal) {
  Recorder r;
  StreamContentState state(r.hooks());
  EXPECT_FALSE(state.tabShown());
  state.appeared(true); // already in kiosk full screen: the tab at once
  EXPECT_TRUE(state.tabShown());
  struct Step {
    const char* what;
    std::function<void()> act;
    bool fullscreen, revealed;
  } steps[] = {
      {"revealed", [&] { state.menuRevealChanged(std::any(true)); }, true, true},
      {"not a bool", [&] { state.menuRevealChanged(std::any(std::string("yes"))); }, true, true},
      {"empty object", [&] { state.menuRevealChanged(std::any()); }, true, true},
      {"hidden again", [&] { state.menuRevealChanged(std::any(false)); }, true, false},
      {"revealed, then exit",
       [&] {
         state.menuRevealChanged(std::any(true));
         state.fullscreenDidExit();
       },
       false, false},
      {"enter", [&] { state.fullscreenDidEnter(); }, true, false},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(state.isFullscreen(), s.fullscreen) << s.what;
    EXPECT_EQ(state.menuRevealed(), s.revealed) << s.what;
  }
  // Each enter and exit told the renderer and asked for key frames.
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "keyframe"), 2);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "renderer on"), 1);
  EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), "renderer off"), 1);
}

TEST(KioskMenuRevealStandIn, RevealsAndLetsGoOfThePointer) {
  Recorder r;
  StreamContentState state(r.hooks());
  state.fullscreenDidEnter();
  Platform::NotificationBus bus;
  int posted = 0;
  auto token = bus.Observe(KioskMenuRevealStandIn::kNotification, [&] { ++posted; });
  std::atomic<bool> flag{false};
  OverlayHover hover(flag);
  hover.set("menuTab@main", true);
  KioskMenuRevealStandIn reveal(
      &bus, hover, [&state](const std::any& object) { state.menuRevealChanged(object); });
  reveal.revealUnderPointer();
  EXPECT_EQ(posted, 1);
  EXPECT_TRUE(state.menuRevealed());
  EXPECT_FALSE(state.tabShown());
  EXPECT_FALSE(flag);
}

// The stand-in has no strip to hold the pointer: once the reveal may hide, it does, and the tab
// comes back; a second click restarts the wait.
TEST(KioskMenuRevealStandIn, HidesAgainOnceTheHoldHasPassed) {
  Recorder r;
  StreamContentState state(r.hooks());
  state.fullscreenDidEnter();
  Platform::NotificationBus bus;
  int posted = 0;
  auto token = bus.Observe(KioskMenuRevealStandIn::kNotification, [&] { ++posted; });
  std::atomic<bool> flag{false};
  OverlayHover hover(flag);
  Platform::FakeClock clock;
  Platform::ManualExecutor main(clock);
  KioskMenuRevealStandIn reveal(
      &bus, hover, [&state](const std::any& object) { state.menuRevealChanged(object); }, &main);
  reveal.revealUnderPointer();
  EXPECT_FALSE(state.tabShown());
  main.Advance(std::chrono::milliseconds(2000));
  EXPECT_FALSE(state.tabShown()) << "hidden before the hold was over";
  reveal.revealUnderPointer();
  main.Advance(std::chrono::milliseconds(2000));
  EXPECT_TRUE(state.menuRevealed()) << "the second click did not restart the hold";
  main.Advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(state.menuRevealed());
  EXPECT_TRUE(state.tabShown());
  EXPECT_FALSE(reveal.revealed());
  EXPECT_EQ(posted, 3); // two reveals and one hide
  // Revealed again after hiding: it hides again.
  reveal.revealUnderPointer();
  EXPECT_FALSE(state.tabShown());
  main.Advance(KioskMenuRevealStandIn::kHoldRevealed);
  EXPECT_TRUE(state.tabShown());
}

} // namespace
} // namespace Quorvane::Overlay
