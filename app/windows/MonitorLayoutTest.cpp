/*
 * Drives the layout announcer through fakes and checks what reaches the link, the log and the
 * remembered fields. Time moves only when a test advances the manual executor, so the 150 ms
 * settle and the 400 ms debounce can be checked to the millisecond. The announcer works on
 * references into the fixture's fields, which lets a test read its memory or empty it as the
 * controller would.
 */
#include "app/windows/MonitorLayout.h"

#include "app/windows/LayoutFakes.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace Quorvane::Windows {
namespace MonitorLayoutTestLocal {
namespace {

using namespace std::chrono_literals;
using Platform::Screen;

// The frame is given before scaling: a 1512x982 screen at scale 2 has 3024x1964 pixels. The work
// area equals the frame.
Screen S(double x, double y, double w, double h, double scale = 1, int hz = 60) {
  Screen s;
  s.frame = {x, y, w, h};
  s.workArea = s.frame;
  s.scale = scale;
  s.refreshHz = hz;
  return s;
}

class LayoutTest : public ::testing::Test {
protected:
  // Each test starts connected, with one 1920x1080 screen at the origin, no per-monitor windows
  // and nothing announced.
  void SetUp() override {
    screens.screens = {S(0, 0, 1920, 1080)};
    layout = MonitorLayout::Create(
        {&main, &screens, &link, &surfaces, [this](std::string_view l) { lines.emplace_back(l); }},
        fields.State());
  }
  bool Logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Gives an empty string when nothing was sent, so a failed expectation shows that instead of
  // reading back() of an empty list.
  std::string LastSig() const {
    return link.layouts.empty() ? "" : LayoutSignature(link.layouts.back());
  }

  Platform::FakeClock clock;
  // Takes the clock declared above it, so the order of these two members matters.
  Platform::ManualExecutor main{clock};
  Platform::FakeScreenProvider screens;
  RecordingLayoutLink link;
  FakeStreamSurfaces surfaces;
  LayoutFields fields;
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while the fields, fakes and log lines it refers to still
  // exist.
  std::shared_ptr<MonitorLayout> layout;
};

// Only the width is below the 1280x720 minimum, so 1024x768 goes out as 1280x768.
TEST_F(LayoutTest, SingleWindowGrowsToTheMinimumAndSkipsTheSameUnforcedSize) {
  ASSERT_TRUE(layout->ScheduleMonitorLayout("initial", true, 1024, 768));
  main.Advance(400ms);
  EXPECT_EQ(LastSig(), "0:1280x768@(0,0)");
  EXPECT_EQ(link.layouts.back()[0].flags, 1);
  EXPECT_EQ(fields.requestedResolution, (std::pair<uint16_t, uint16_t>{1280, 768}));
  EXPECT_TRUE(Logged("[StreamManager] Sent CLIENT_MONITORS [1]: 0:1280x768@(0,0) (initial)"));
  // The same raw size comes back unforced. After the settle it is raised to 1280x768, equals the
  // remembered resolution and arms nothing.
  layout->DrawableSizeChanged(1024, 768);
  main.Advance(150ms);
  EXPECT_FALSE(layout->SendPending());
}

TEST_F(LayoutTest, SizesRoundUpToEvenAndBadSizesAreRefused) {
  // Both sides are odd and go up by one.
  EXPECT_TRUE(layout->ScheduleMonitorLayout("x", true, 1919, 1079));
  main.Advance(400ms);
  EXPECT_EQ(LastSig(), "0:1920x1080@(0,0)");
  EXPECT_FALSE(layout->ScheduleMonitorLayout("x", true, 0, 1080));
  // NaN must be refused before it reaches the conversion to an integer.
  EXPECT_FALSE(layout->ScheduleMonitorLayout("x", true, std::nan(""), 1080));
  // Too large is not refused but clamped, to the largest even 16-bit size.
  EXPECT_TRUE(layout->ScheduleMonitorLayout("x", true, 1e12, 1e12));
  main.Advance(400ms);
  EXPECT_EQ(LastSig(), "0:65534x65534@(0,0)");
}

// The requests come 300 ms apart, less than the debounce, so each replaces the one before. The
// last carries 2000 + 2 * 4 = 2008.
TEST_F(LayoutTest, ABurstGivesOneSendFourHundredMsAfterTheLast) {
  for (int i = 0; i < 5; ++i) {
    layout->ScheduleMonitorLayout("drawable resize", false, 2000 + 2 * i, 1200);
    main.Advance(300ms);
  }
  EXPECT_TRUE(link.layouts.empty());
  // The loop ended 300 ms after the last request, so this reaches 399 ms and the next step 400.
  main.Advance(99ms);
  EXPECT_TRUE(link.layouts.empty());
  main.Advance(1ms);
  ASSERT_EQ(link.layouts.size(), 1u);
  EXPECT_EQ(LastSig(), "0:2008x1200@(0,0)");
}

// A drawable change records no pending send until its 150 ms settle has passed; the 400 ms
// debounce starts only then.
TEST_F(LayoutTest, DrawableChangesSettleBeforeTheDebounce) {
  link.isConnected = true;
  layout->DrawableSizeChanged(2000, 1200);
  main.Advance(149ms);
  EXPECT_FALSE(layout->SendPending());
  main.Advance(1ms);
  EXPECT_TRUE(layout->SendPending());
  main.Advance(400ms);
  EXPECT_TRUE(Logged("[StreamManager] Sent CLIENT_MONITORS [1]: 0:2000x1200@(0,0) (drawable "
                     "resize)"));
}

// Three separate gates are checked in turn, each with a size that would otherwise be sent. The
// one-second waits are longer than settle and debounce together, 550 ms.
TEST_F(LayoutTest, DrawableIgnoredWhileMiniaturisedOrDisconnectedAndParkedInTransitions) {
  surfaces.mainMiniaturised = true;
  layout->DrawableSizeChanged(2000, 1200);
  main.Advance(1s);
  EXPECT_TRUE(link.layouts.empty());
  surfaces.mainMiniaturised = false;
  layout->suppressDrawableResize = true;
  layout->DrawableSizeChanged(2000, 1200);
  EXPECT_EQ(layout->pendingDrawableSize, (PixelSize{2000, 1200}));
  layout->suppressDrawableResize = false;
  link.isConnected = false;
  layout->DrawableSizeChanged(3000, 1200);
  main.Advance(1s);
  EXPECT_TRUE(link.layouts.empty());
  // The size that came while disconnected was dropped before the parking step, so the parked one
  // is still the earlier.
  EXPECT_EQ(layout->pendingDrawableSize, (PixelSize{2000, 1200}));
}

// However long the wait, a deferred announcement sends nothing by itself.
TEST_F(LayoutTest, DeferredFirstLayoutWaitsForTheFullScreenDrawable) {
  layout->Announce(true);
  EXPECT_TRUE(fields.pendingInitialLayout);
  EXPECT_TRUE(Logged("[StreamManager] layout waits for the full-screen drawable"));
  main.Advance(2s);
  EXPECT_TRUE(link.layouts.empty());
  layout->DrawableSizeChanged(3840, 2160);
  EXPECT_FALSE(fields.pendingInitialLayout);
  // The debounce alone is enough here: the first drawable does not go through the settle timer.
  main.Advance(400ms);
  EXPECT_TRUE(Logged("[StreamManager] Sent CLIENT_MONITORS [1]: 0:3840x2160@(0,0) (initial "
                     "(drawable settled))"));
}

// The first case gives both sizes to show that the main view wins. The second has a view of zero
// size, which must be passed over like a missing one, and the third leaves only the fixture's
// screen.
TEST_F(LayoutTest, ResendLayoutSizeSources) {
  struct Case {
    const char* name;
    std::optional<PixelSize> view, screen;
    const char* line;
  } cases[] = {
      {"main view", PixelSize{2560, 1440}, PixelSize{1000, 1000},
       "[StreamManager] Sent CLIENT_MONITORS [1]: 0:2560x1440@(0,0) (initial)"},
      {"view empty, screen", PixelSize{0, 0}, PixelSize{3024, 1964},
       "[StreamManager] Sent CLIENT_MONITORS [1]: 0:3024x1964@(0,0) (initial)"},
      {"native fallback", std::nullopt, std::nullopt,
       "[StreamManager] Sent CLIENT_MONITORS [1]: 0:1920x1080@(0,0) (initial screen fallback)"},
  };
  for (const auto& c : cases) {
    // Emptied so that no case depends on what the case before it sent.
    fields.lastSentMonitorSig.clear();
    surfaces.mainView = c.view;
    surfaces.screenPixels = c.screen;
    layout->Announce(false);
    main.Advance(400ms);
    EXPECT_TRUE(Logged(c.line)) << c.name;
  }
}

// The timer fires while disconnected, and the request outlives it until it is cancelled.
TEST_F(LayoutTest, NotConnectedKeepsThePendingSend) {
  link.isConnected = false;
  layout->ResendLayout("initial");
  main.Advance(1s);
  EXPECT_TRUE(link.layouts.empty());
  EXPECT_TRUE(layout->SendPending());
  layout->CancelPendingSend();
  EXPECT_FALSE(layout->SendPending());
}

TEST_F(LayoutTest, DpiForSingleWindowIsSentOnceUntilForgotten) {
  layout->ScheduleMonitorLayout("initial", true, 1920, 1080);
  main.Advance(400ms);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi),
            (std::vector<std::array<uint16_t, 4>>{{9, 200, 0, 0}}));
  EXPECT_TRUE(Logged("[StreamManager] Sent SET_DPI: 200% (all heads \u2014 no per-monitor windows "
                     "yet)"));
  // A new size sends a second layout, and SendDpi runs again after it, but 200 is already
  // remembered for all heads.
  layout->ScheduleMonitorLayout("drawable resize", true, 2560, 1440);
  main.Advance(400ms);
  EXPECT_EQ(link.layouts.size(), 2u);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi).size(), 1u); // not resent
  // Turning retina off sends 100 at once, without waiting for a layout.
  layout->SetRetinaEnabled(false);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi).back(), (std::array<uint16_t, 4>{9, 100, 0, 0}));
  // Retina is still off, so the third command repeats 100; only the emptied memory lets it
  // through.
  fields.dpiAllHeads.reset(); // the controller empties its memory
  layout->SendDpi();
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi).size(), 3u);
}

// The third element is the monitor id plus one: monitor 0 at scale 2 gives {9, 200, 1, 0}, monitor
// 1 at scale 1 gives {9, 100, 2, 0}.
TEST_F(LayoutTest, PerMonitorDpiFollowsEachScreen) {
  fields.useAllScreens = true;
  screens.screens = {S(0, 0, 1512, 982, 2), S(1512, 0, 1920, 1080, 1)};
  surfaces.headList = {{0, true, {3024, 1964}, screens.screens[0], 2},
                       {1, true, {1920, 1080}, screens.screens[1], 1}};
  layout->SendDpi();
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi),
            (std::vector<std::array<uint16_t, 4>>{{9, 200, 1, 0}, {9, 100, 2, 0}}));
  EXPECT_TRUE(Logged("[StreamManager] Sent SET_DPI: 200% mon0 (backingScale 2.0)"));
  EXPECT_TRUE(Logged("[StreamManager] Sent SET_DPI: 100% mon1 (backingScale 1.0)"));
  // Both values are now remembered per monitor, so nothing more goes out.
  layout->SendDpi();
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi).size(), 2u);
}

TEST_F(LayoutTest, AllScreensLayoutPlacesScreensInPixelsAndRecordsRequests) {
  fields.useAllScreens = true;
  // Listed with the origin screen second, to show that it still becomes monitor 0. Its width of
  // 1512 at scale 2 takes 3024 pixels, so the other screen's left edge moves from 1512 to 3024.
  screens.screens = {S(1512, 0, 1920, 1080, 1, 144), S(0, 0, 1512, 982, 2, 120)};
  layout->ResendLayout("useAllScreens toggled");
  main.Advance(400ms);
  EXPECT_EQ(LastSig(), "0:3024x1964@(0,0) 1:1920x1080@(3024,0)");
  // With no override set the descriptor carries 60, although this screen reports 120.
  EXPECT_EQ(link.layouts.back()[0].refreshHz, 60);
  EXPECT_EQ(layout->PerMonitorGeometry().at(1).reqW, 1920);
  EXPECT_EQ(fields.requestedResolution, (std::pair<uint16_t, uint16_t>{3024, 1964}));
}

// SET_FPS goes out at once, while the layout waits out its debounce and is then dropped because
// its signature is the same.
TEST_F(LayoutTest, RefreshOnlyChangeSendsSetFpsAndNoLayout) {
  layout->ScheduleMonitorLayout("initial", true, 1920, 1080);
  main.Advance(400ms);
  layout->SetDisplayRefresh(120, false);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetFps).back(), (std::array<uint16_t, 4>{3, 120, 0, 0}));
  main.Advance(400ms);
  EXPECT_EQ(link.layouts.size(), 1u);
  EXPECT_TRUE(Logged("[StreamManager] CLIENT_MONITORS unchanged, not re-sending (refresh 120Hz)"));
  EXPECT_EQ(fields.displayRefreshOverride, 120);
  // Following the display empties the override, and the last element of the command changes from 0
  // to 4.
  layout->SetDisplayRefresh(60, true);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetFps).back(), (std::array<uint16_t, 4>{3, 60, 0, 4}));
  EXPECT_FALSE(fields.displayRefreshOverride.has_value());
}

// A frame rate chosen while the first layout waits must not replace that layout's size with the
// one remembered from before (nothing yet, which would announce the 1280x720 minimum).
TEST_F(LayoutTest, RefreshSetWhileALayoutWaitsKeepsItsSize) {
  surfaces.mainView = PixelSize{2560, 1440};
  layout->Announce(false);
  main.Advance(100ms);
  // Set 100 ms into the wait, the rate starts the debounce again, so the layout goes out 500 ms
  // after Announce instead of 400.
  layout->SetDisplayRefresh(30, false);
  main.Advance(399ms);
  EXPECT_TRUE(link.layouts.empty());
  main.Advance(1ms);
  ASSERT_EQ(link.layouts.size(), 1u);
  EXPECT_EQ(LastSig(), "0:2560x1440@(0,0)");
  // The rate was chosen after the layout was requested, yet it is in the message, since
  // descriptors are built at send time.
  EXPECT_EQ(link.layouts.back()[0].refreshHz, 30);
  EXPECT_TRUE(Logged("[StreamManager] Sent CLIENT_MONITORS [1]: 0:2560x1440@(0,0) (initial)"));
}

TEST_F(LayoutTest, PerMonitorDrawableResendUsesThePixelPlacement) {
  fields.useAllScreens = true;
  screens.screens = {S(0, 0, 1512, 982, 2), S(1512, 0, 1920, 1080, 1)};
  // The second drawable is 1919 wide and must be announced as 1920. Both windows are in kiosk full
  // screen, which the input mapping call needs.
  surfaces.headList = {{0, true, {3024, 1964}, screens.screens[0], 2, false, true},
                       {1, true, {1919, 1080}, screens.screens[1], 1, false, true}};
  layout->ResendPerMonitorLayout();
  ASSERT_EQ(link.layouts.size(), 1u);
  EXPECT_EQ(LastSig(), "0:3024x1964@(0,0) 1:1920x1080@(3024,0)");
  EXPECT_EQ(fields.lastSentMonitorSig, LastSig());
  EXPECT_EQ(surfaces.multiMonitorCalls.size(), 1u);
  EXPECT_TRUE(
      Logged("[StreamManager] Re-sent CLIENT_MONITORS [2] (drawable resize): " + LastSig()));
  layout->ResendPerMonitorLayout();
  EXPECT_EQ(link.layouts.size(), 1u); // unchanged
  // The changed drawable would give a new signature, so it is the miniaturised window that stops
  // this send.
  surfaces.headList[1].miniaturised = true;
  surfaces.headList[1].drawable = {1280, 720};
  layout->ResendPerMonitorLayout();
  EXPECT_EQ(link.layouts.size(), 1u);
  layout->ForgetPerMonitor();
  surfaces.headList[1].miniaturised = false;
  // One window out of kiosk full screen does not stop the layout, only the input mapping call.
  surfaces.headList[1].kioskFullscreen = false;
  layout->ResendPerMonitorLayout();
  EXPECT_EQ(link.layouts.size(), 2u);
  EXPECT_EQ(surfaces.multiMonitorCalls.size(), 1u); // not all in kiosk full screen
}

// Fresh windows of a two-screen layout both count as on the first screen until the window manager
// has placed the second: nothing is announced until each is on a screen of its own.
TEST_F(LayoutTest, PerMonitorResendWaitsUntilEachWindowIsOnItsOwnScreen) {
  fields.useAllScreens = true;
  screens.screens = {S(0, 0, 1280, 720), S(1280, 0, 1280, 720)};
  surfaces.headList = {{0, true, {1280, 720}, screens.screens[0], 1, false, true},
                       {1, true, {1280, 720}, screens.screens[0], 1, false, true}};
  layout->ResendPerMonitorLayout();
  EXPECT_TRUE(link.layouts.empty());
  EXPECT_TRUE(surfaces.multiMonitorCalls.empty());
  // The earlier attempt returned before it recorded any signature, so this one is not taken for a
  // repeat.
  surfaces.headList[1].screen = screens.screens[1];
  layout->ResendPerMonitorLayout();
  ASSERT_EQ(link.layouts.size(), 1u);
  EXPECT_EQ(LastSig(), "0:1280x720@(0,0) 1:1280x720@(1280,0)");
  EXPECT_EQ(surfaces.multiMonitorCalls.size(), 1u);
}

// The link drops the messages, but the signature and the DPI are remembered as if sent. The same
// layout would then be skipped until that memory is emptied.
TEST_F(LayoutTest, WithoutTransportTheMemoryStillMoves) {
  link.transport = false;
  layout->ScheduleMonitorLayout("initial", true, 2560, 1440);
  main.Advance(400ms);
  EXPECT_TRUE(link.layouts.empty());
  EXPECT_EQ(fields.lastSentMonitorSig, "0:2560x1440@(0,0)");
  EXPECT_EQ(fields.dpiAllHeads, 200);
}

} // namespace
} // namespace MonitorLayoutTestLocal
} // namespace Quorvane::Windows
