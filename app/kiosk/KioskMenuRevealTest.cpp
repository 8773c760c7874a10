// The menu reveal's timing and window levels on an in-memory window system and a fake clock, and
// the black desktop's repaint rules on scripted screens.
#include "app/kiosk/KioskMenuReveal.h"
#include "app/kiosk/KioskDesktop.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;

namespace {

struct RecordedOptions : PresentationOptions {
  std::vector<int> applied;
  void Apply(int options) override { applied.push_back(options); }
};

// The queries look an id up with count first, so asking about a closed window does not add it to
// wins. SetAbove indexes directly and would add a missing id.
struct FakeRevealWindows : RevealWindows {
  struct Win {
    RevealRect screen;
    bool kiosk = true;
    bool above = true;
  };
  std::map<RevealWindow, Win> wins;
  double px = 0, py = 0;
  bool tracking = false;
  bool Exists(RevealWindow w) override { return wins.count(w) != 0; }
  bool IsKioskFullscreen(RevealWindow w) override { return wins.count(w) && wins[w].kiosk; }
  std::optional<RevealRect> ScreenFrame(RevealWindow w) override {
    if (!wins.count(w))
      return std::nullopt;
    return wins[w].screen;
  }
  double MenuBand(RevealWindow) override { return 24; }
  std::pair<double, double> Pointer() override { return {px, py}; }
  void SetAbove(RevealWindow w, bool above) override { wins[w].above = above; }
  bool MenuTracking() override { return tracking; }
};

// Two screens side by side with one kiosk window each; x 1920 already belongs to window 2. Members
// initialise in declaration order, and reveal stands last because it is given pointers to those
// above it.
struct RevealRig {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  FakeRevealWindows windows;
  RecordedOptions options;
  // Kept apart from options, so what the lockdown applies itself is not mistaken for what the
  // reveal applies.
  RecordedOptions lockOptions;
  KioskLockdown lockdown{lockOptions, {}};
  bool overlay = false;
  std::vector<bool> changes;
  std::vector<std::string> lines;
  KioskMenuReveal reveal{
      {&windows, &main, &clock, &options, &lockdown, [this] { return overlay; },
       [this] { overlay = false; }, [this](bool r) { changes.push_back(r); },
       [this](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); }}};
  RevealRig() {
    windows.wins[1] = {{0, 0, 1920, 1080}};
    windows.wins[2] = {{1920, 0, 1920, 1080}};
    // Window 1 goes first and so becomes the fallback for a click outside both screens. Each call
    // hides the menu once, so options and changes already hold two entries when a test begins.
    reveal.Register(1);
    reveal.Register(2);
  }
  void Point(double x, double y) {
    windows.px = x;
    windows.py = y;
  }
  void Run(std::chrono::milliseconds by) { main.Advance(by); }
};

TEST(KioskMenuRevealTest, ClickRevealsForAtLeastTheGuardThenHidesAfterTheDelayAway) {
  RevealRig rig;
  rig.Point(100, 10);
  rig.reveal.RevealUnderPointer();
  ASSERT_EQ(rig.reveal.Revealed(), RevealWindow{1});
  EXPECT_FALSE(rig.windows.wins[1].above);
  EXPECT_FALSE(rig.windows.wins[2].above);
  EXPECT_EQ(rig.options.applied.back(), kPresentationRevealed);
  rig.Point(100, 600); // away at once
  rig.Run(2400ms);
  EXPECT_EQ(rig.reveal.Revealed(), RevealWindow{1}) << "the click keeps it for 2.5 s";
  // The tick at 2520 ms is the first past the guard, so the delay ends at 3420: this run stops at
  // 3340, the next at 3460.
  rig.Run(100ms + 840ms); // guard over at 2.5 s; the away clock starts at the next tick
  EXPECT_EQ(rig.reveal.Revealed(), RevealWindow{1});
  rig.Run(120ms);
  EXPECT_FALSE(rig.reveal.Revealed());
  EXPECT_TRUE(rig.windows.wins[1].above);
  EXPECT_EQ(rig.options.applied.back(), kPresentationHidden);
  EXPECT_EQ(rig.changes.back(), false);
}

TEST(KioskMenuRevealTest, ComingBackIntoTheBandCancelsAndLeavingAgainStartsANewDelay) {
  RevealRig rig;
  rig.Point(100, 10);
  rig.reveal.RevealUnderPointer();
  rig.Run(2600ms);
  // The limit is 24 + 18 = 42, so 43 is away, first seen by the tick at 2640 ms.
  rig.Point(100, 24 + 18 + 1); // just outside the band
  rig.Run(600ms);
  // Exactly 42 still counts as inside, and the tick at 3240 ms clears the away time.
  rig.Point(100, 24 + 18); // back at the edge of the band
  rig.Run(120ms);
  rig.Point(100, 500);
  // Counted from 2640 ms the menu would be gone by 3540. The second departure is first seen at
  // 3360, so it hides at 4260, between the ends of these two runs at 4100 and 4340.
  rig.Run(780ms); // 0.9 s since the first departure, but not since the second
  EXPECT_TRUE(rig.reveal.Revealed());
  rig.Run(240ms);
  EXPECT_FALSE(rig.reveal.Revealed());
}

TEST(KioskMenuRevealTest, OpenMenusAndTheInStreamMenuKeepItAndAClosedMenuGivesMoreTime) {
  RevealRig rig;
  rig.Point(100, 10);
  rig.reveal.RevealUnderPointer();
  rig.Point(100, 700);
  rig.windows.tracking = true;
  // Ten seconds is far past the click guard, so only the tracking flag keeps the menu here.
  rig.Run(10s);
  EXPECT_TRUE(rig.reveal.Revealed());
  rig.windows.tracking = false;
  rig.reveal.MenuClosed();
  // The guard ends at 10600 ms, the tick at 10620 starts the delay and the one at 11520 hides; the
  // checks fall at 11400 and 11600.
  rig.Run(1400ms); // 0.6 s guard, then 0.9 s away
  EXPECT_TRUE(rig.reveal.Revealed());
  rig.Run(200ms);
  EXPECT_FALSE(rig.reveal.Revealed());

  rig.Point(100, 10);
  rig.reveal.RevealUnderPointer();
  EXPECT_FALSE(rig.overlay);
  rig.Point(100, 700);
  // Set after the click, because ShowMenu clears this flag.
  rig.overlay = true; // the settings panel opened
  rig.Run(10s);
  EXPECT_TRUE(rig.reveal.Revealed());
}

TEST(KioskMenuRevealTest, RevealFollowsThePointerToAnotherScreenAndNoneCountsAsAway) {
  RevealRig rig;
  rig.Point(100, 10);
  rig.reveal.RevealUnderPointer();
  rig.Run(2600ms);
  // This point is far below window 2's strip, yet the menu moves there on the next tick, since a
  // change of window is handled before the distance.
  rig.Point(2000, 300);
  rig.Run(60ms);
  EXPECT_EQ(rig.reveal.Revealed(), RevealWindow{2});
  EXPECT_FALSE(rig.windows.wins[2].above);
  // First seen off both screens at 2700 ms, so the menu hides at 3600, before this run ends at
  // 3760.
  rig.Point(5000, 300); // no kiosk window there
  rig.Run(1100ms);
  EXPECT_FALSE(rig.reveal.Revealed());
}

TEST(KioskMenuRevealTest, TabClickWithNoWindowUnderPointerUsesTheFirstAndLockKeepsTheLockedSet) {
  RevealRig rig;
  rig.lockdown.SetEnabled(true);
  rig.Point(9000, 9000);
  rig.reveal.RevealUnderPointer();
  EXPECT_EQ(rig.reveal.Revealed(), RevealWindow{1});
  EXPECT_FALSE(rig.windows.wins[1].above) << "the windows still drop below the menu strip";
  EXPECT_EQ(rig.options.applied.back(), kPresentationLocked);
  rig.reveal.AppDidResignActive();
  EXPECT_TRUE(rig.lines.empty()) << "locked: inactive changes nothing";
}

TEST(KioskMenuRevealTest, InactiveLowersEveryWindowAndTheTimerStopsWithTheLastWindow) {
  RevealRig rig;
  rig.reveal.AppDidResignActive();
  EXPECT_FALSE(rig.windows.wins[1].above);
  EXPECT_FALSE(rig.windows.wins[2].above);
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0], "[Kiosk] app inactive — 2 full-screen window(s) at normal level");
  rig.reveal.AppDidBecomeActive();
  EXPECT_TRUE(rig.windows.wins[1].above);
  EXPECT_TRUE(rig.windows.wins[2].above);

  rig.reveal.Unregister(1);
  EXPECT_TRUE(rig.reveal.TimerRunning());
  // The next tick drops the dead window, finds the list empty and cancels the timer.
  rig.windows.wins.erase(2); // closed without unregistering
  rig.Run(60ms);
  EXPECT_FALSE(rig.reveal.TimerRunning());
  EXPECT_EQ(NotchSurveyLine(2), "[NotchCache] notched displays: 0/2");
}

// A name not yet in black reads as false, so a new screen starts unpainted, and a refusal leaves
// it so. The test fires the stored change callback itself.
struct ScriptedScreens : DesktopScreens {
  std::vector<std::string> names{"left", "right"};
  std::map<std::string, bool> black;
  std::set<std::string> refusing;
  std::function<void()> changed;
  int registrations = 0;
  std::vector<std::string> Screens() override { return names; }
  bool IsBlack(const std::string& s) override { return black[s]; }
  std::optional<std::string> SetBlack(const std::string& s) override {
    if (refusing.count(s))
      return "refused";
    black[s] = true;
    return std::nullopt;
  }
  void OnChanged(std::function<void()> c) override {
    ++registrations;
    changed = std::move(c);
  }
};

TEST(KioskDesktopTest, PaintsOnceForTheKioskShellOnlyAndAgainOnChangesAndEveryTenSeconds) {
  // Both flags are needed: with either one alone there must be no timer and no log line.
  struct Case {
    bool user, shell, runs;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    Platform::ManualExecutor main;
    ScriptedScreens screens;
    std::vector<std::string> lines;
    KioskDesktop desktop(
        {&screens, &main, c.user, c.shell,
         [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); }});
    desktop.Start();
    desktop.Start();
    EXPECT_EQ(desktop.Running(), c.runs);
    if (!c.runs) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(main.TimerCount(), 0u);
      continue;
    }
    EXPECT_EQ(screens.registrations, 1) << "a second start adds nothing";
    EXPECT_EQ(main.TimerCount(), 1u);
    EXPECT_EQ(lines, (std::vector<std::string>{"[Kiosk] desktop set to black on left",
                                               "[Kiosk] desktop set to black on right"}));
    main.Advance(30s);
    EXPECT_EQ(lines.size(), 2u) << "black screens are left alone and write nothing";
    // The clock stands still here, so the change callback alone must paint the new screen.
    screens.names.push_back("new");
    screens.changed();
    EXPECT_EQ(lines.back(), "[Kiosk] desktop set to black on new");
    // No change callback follows, so only the periodic repaint can find this.
    screens.black["left"] = false; // someone set a picture
    main.Advance(10s);
    EXPECT_EQ(lines.back(), "[Kiosk] desktop set to black on left");
  }
}

TEST(KioskDesktopTest, AScreenThatRefusesDoesNotStopTheOthers) {
  Platform::ManualExecutor main;
  ScriptedScreens screens;
  // The refusing screen is the first in names, so the other one is painted only if the loop goes
  // on after a failure.
  screens.refusing = {"left"};
  std::vector<std::pair<std::string, std::optional<CSLevel>>> lines;
  KioskDesktop desktop(
      {&screens, &main, true, true, [&](std::string_view t, std::optional<CSLevel> l) {
         lines.emplace_back(std::string(t), l);
       }});
  desktop.Start();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "[Kiosk] desktop picture on left: refused");
  EXPECT_EQ(lines[0].second, CSLevel::warning);
  EXPECT_EQ(lines[1].first, "[Kiosk] desktop set to black on right");
  EXPECT_FALSE(lines[1].second);
  // The right screen is black by now and writes nothing, so the third line comes from the left
  // one.
  main.Advance(10s);
  EXPECT_EQ(lines.size(), 3u) << "tried again at the next repaint";
}

} // namespace
