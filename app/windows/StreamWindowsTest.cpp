#include "app/windows/StreamWindows.h"
#include "app/windows/KioskFullscreenTestNeighbours.h"

#include "app/windows/FakeWindowSystem.h"
#include "app/windows/LayoutFakes.h"
#include "app/windows/WindowFakes.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace Quorvane::Platform {
// A frame as the failure messages show it.
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.x << ", " << r.y << ", " << r.width << " x " << r.height << "}";
}
} // namespace Quorvane::Platform

namespace Quorvane::Windows {
namespace StreamWindowsTestLocal {
namespace {

using namespace std::chrono_literals;
using Platform::Screen;

Screen S(double x, double y, double w, double h, double scale = 1) {
  Screen s;
  s.frame = {x, y, w, h};
  s.workArea = s.frame;
  s.scale = scale;
  s.refreshHz = 60;
  return s;
}

class WindowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    screens.screens = {S(0, 0, 1920, 1080), S(1920, 0, 1920, 1080)};
    fields.useAllScreens = true;
    FakeWindowSystem::Window record;
    record.tag = kStreamSurfaceTag;
    record.screen = screens.screens[0];
    record.screenIndex = 0;
    record.frame = {100, 100, 1280, 720};
    surface = windows.Add(record);
  }
  void Make() {
    sw = StreamWindows::Create({&main, &screens, &windows, &host, &link, &kiosk, LogFn()},
                               fields.State());
  }
  std::function<void(std::string_view)> LogFn() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool Logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> out;
    for (const auto& [id, w] : sw->PerMonitorWindows())
      out.push_back(windows.At(w).title);
    return out;
  }
  std::vector<std::string> LayoutReasons() const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("[StreamManager] Sent CLIENT_MONITORS", 0) == 0)
        out.push_back(l.substr(l.rfind('(') + 1, l.size() - l.rfind('(') - 2));
    return out;
  }

  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::FakeScreenProvider screens;
  FakeWindowSystem windows;
  FakeStreamWindowsHost host;
  RecordingLayoutLink link;
  LayoutFields fields;
  std::vector<std::string> lines;
  KioskFullscreenNeighbours kioskNeighbours;
  KioskFullscreen kiosk{kioskNeighbours.Environment(windows, screens, LogFn())};
  WindowRef surface = 0;
  std::shared_ptr<StreamWindows> sw;
};

TEST_F(WindowsTest, FiveScreensGiveFourWindowsOriginScreenFirst) {
  screens.screens = {S(1920, 0, 1920, 1080), S(0, 0, 1920, 1080, 2), S(3840, 0, 1280, 1024),
                     S(5120, 0, 1920, 1080), S(7040, 0, 800, 600)};
  Make();
  sw->SetupPerMonitorWindows();
  ASSERT_EQ(sw->PerMonitorWindows().size(), 4u);
  EXPECT_EQ(Titles(),
            (std::vector<std::string>{"Quorvane \u2014 Monitor 1", "Quorvane \u2014 Monitor 2",
                                      "Quorvane \u2014 Monitor 3", "Quorvane \u2014 Monitor 4"}));
  EXPECT_EQ(windows.At(sw->PerMonitorWindows().at(0)).screen->frame.x, 0);
  EXPECT_EQ(windows.At(sw->PerMonitorWindows().at(1)).screen->frame.x, 1920);
  EXPECT_EQ(windows.At(sw->PerMonitorWindows().at(3)).screen->frame.x, 5120);
  EXPECT_EQ(windows.At(sw->PerMonitorWindows().at(1)).tag, kStreamHeadTag);
  EXPECT_TRUE(Logged("[StreamManager] Created per-monitor window 1 on screen 1: 1920\u00d71080 @ "
                     "(1920,0) renderer=true"));
  // Input gets the layout as the windows are made, and again (the same) as each goes full screen.
  ASSERT_EQ(host.multi.size(), 5u);
  for (const auto& multi : host.multi)
    EXPECT_EQ(LayoutSignature(multi), "0:3840x2160@(0,0) 1:1920x1080@(3840,0) "
                                      "2:1280x1024@(5760,0) 3:1920x1080@(7040,0)");
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi),
            (std::vector<std::array<uint16_t, 4>>{
                {9, 200, 1, 0}, {9, 100, 2, 0}, {9, 100, 3, 0}, {9, 100, 4, 0}}));
  // DPI goes again at 1.5 s and 3.5 s when the memory was emptied meanwhile.
  fields.dpiByMon.clear();
  main.Advance(1500ms);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi).size(), 8u);
  link.isConnected = false;
  fields.dpiByMon.clear();
  main.Advance(2s);
  EXPECT_EQ(link.CommandsNumbered(kCommandSetDpi).size(), 8u);
}

TEST_F(WindowsTest, NoScreenAtTheOriginKeepsThePlatformOrder) {
  screens.screens = {S(100, 0, 1920, 1080), S(2020, 0, 1920, 1080), S(-1820, 0, 1920, 1080)};
  Make();
  sw->SetupPerMonitorWindows();
  EXPECT_EQ(windows.At(sw->PerMonitorWindows().at(0)).screen->frame.x, 100);
  EXPECT_EQ(windows.At(sw->PerMonitorWindows().at(2)).screen->frame.x, -1820);
}

TEST_F(WindowsTest, OneScreenTurnsTheOptionOffUnstored) {
  screens.screens = {S(0, 0, 1920, 1080)};
  fields.useAllScreens = false;
  Make();
  sw->SetUseAllScreens(true);
  EXPECT_FALSE(fields.useAllScreens);
  EXPECT_TRUE(host.stored.empty());
  EXPECT_TRUE(Logged("[StreamManager] useAllScreens requested with <2 screens; reverting to "
                     "single-screen mode"));
  fields.useAllScreens = true;
  sw->SetupPerMonitorWindows();
  EXPECT_FALSE(fields.useAllScreens);
  EXPECT_TRUE(host.stored.empty());
  EXPECT_TRUE(Logged("[StreamManager] setupPerMonitorWindows skipped: only one screen attached"));
}

TEST_F(WindowsTest, TogglingTheOptionStoresItAndReannounces) {
  fields.useAllScreens = false;
  Make();
  sw->SetUseAllScreens(true);
  EXPECT_EQ(host.stored, std::vector<bool>{true});
  EXPECT_EQ(sw->PerMonitorWindows().size(), 2u);
  main.Advance(400ms);
  EXPECT_EQ(LayoutReasons(), std::vector<std::string>{"useAllScreens toggled"});
  sw->SetUseAllScreens(false);
  EXPECT_EQ(host.stored, (std::vector<bool>{true, false}));
  EXPECT_TRUE(sw->PerMonitorWindows().empty());
  EXPECT_GE(host.mainRestored, 1);
}

TEST_F(WindowsTest, HotplugRebuildsOrFallsBackToOneWindow) {
  screens.screens.push_back(S(3840, 0, 1920, 1080));
  Make();
  sw->SetupPerMonitorWindows();
  ASSERT_EQ(sw->PerMonitorWindows().size(), 3u);
  // Nothing the signature reflects changed.
  sw->ScreenParametersChanged();
  EXPECT_EQ(sw->PerMonitorWindows().size(), 3u);
  EXPECT_FALSE(Logged("[StreamManager] Screen layout changed: "));

  screens.screens.pop_back();
  sw->ScreenParametersChanged();
  EXPECT_EQ(sw->PerMonitorWindows().size(), 2u);
  EXPECT_EQ(windows.OpenTagged(kStreamHeadTag).size(), 2u);
  EXPECT_TRUE(Logged("[DisplayHotplug] Linux display detached: count 3 -> 2"));
  EXPECT_EQ(host.terminations, 0);

  screens.screens.pop_back();
  sw->ScreenParametersChanged();
  EXPECT_TRUE(Logged("[StreamManager] Screen count dropped to one; disabling useAllScreens"));
  EXPECT_FALSE(fields.useAllScreens);
  EXPECT_TRUE(host.stored.empty());
  EXPECT_TRUE(sw->PerMonitorWindows().empty());
  EXPECT_TRUE(windows.OpenTagged(kStreamHeadTag).empty());
  main.Advance(400ms);
  EXPECT_EQ(LayoutReasons(), std::vector<std::string>{"screen layout changed"});
}

TEST_F(WindowsTest, PlaceholderGoesOnTheFirstFrameUntilRebuilt) {
  Make();
  sw->SetupPerMonitorWindows();
  const WindowRef w1 = sw->PerMonitorWindows().at(1);
  EXPECT_TRUE(windows.At(w1).placeholder);
  sw->MarkMonitorFrameSeen(1);
  EXPECT_FALSE(windows.At(w1).placeholder);
  EXPECT_FALSE(sw->PlaceholderShown(1));
  EXPECT_TRUE(sw->PlaceholderShown(0));
  // Said once: what waits for the pointer to reach that screen's view waits for this line.
  sw->MarkMonitorFrameSeen(1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[StreamWindow] mon 1 shows its first picture; its placeholder is gone"),
            1);
  sw->SetupPerMonitorWindows();
  EXPECT_TRUE(sw->PlaceholderShown(1));
}

// The session's first picture is drawn in a shown window: the screens' windows come up when made,
// each with its placeholder, the main stream window giving way, whether or not a picture was
// drawn before (the main view draws none once the windows take the stream).
TEST_F(WindowsTest, HeadWindowsShowWhenMadeBeforeAnyPicture) {
  for (const bool pictureBefore : {false, true}) {
    SCOPED_TRACE(pictureBefore ? "a picture before" : "no picture yet");
    host.visible = pictureBefore;
    windows.At(surface).visible = true;
    Make();
    sw->PresentSession(false);
    main.RunPending();
    ASSERT_EQ(sw->PerMonitorWindows().size(), 2u);
    for (const auto& [id, w] : sw->PerMonitorWindows()) {
      EXPECT_TRUE(windows.At(w).visible) << int(id);
      EXPECT_TRUE(windows.At(w).placeholder) << int(id);
      EXPECT_TRUE(kiosk.IsFullscreen(w)) << int(id);
    }
    EXPECT_FALSE(windows.At(surface).visible);
    EXPECT_EQ(windows.key, sw->PerMonitorWindows().at(0));
    sw->TeardownPerMonitorWindows(false);
  }
}

// With a window for every screen, the main stream window (made, never shown) is never brought up
// on the way: not as the session is presented, nor as the windows are rebuilt for a new layout
// of screens. Shown, it would flash over the first screen until the screens' windows cover it.
TEST_F(WindowsTest, MainWindowStaysHiddenWhileTheScreensWindowsPresent) {
  Make();
  EXPECT_TRUE(sw->PerMonitorWindowsPresent());
  sw->PresentSession(false);
  main.RunPending();
  ASSERT_EQ(sw->PerMonitorWindows().size(), 2u);
  screens.screens.push_back(S(3840, 0, 1920, 1080));
  sw->ScreenParametersChanged();
  ASSERT_EQ(sw->PerMonitorWindows().size(), 3u);
  sw->SetUseAllScreens(true);
  ASSERT_EQ(sw->PerMonitorWindows().size(), 3u);
  const auto shown =
      std::count(windows.calls.begin(), windows.calls.end(), "front " + std::to_string(surface));
  EXPECT_EQ(shown, 0) << testing::PrintToString(windows.calls);
  EXPECT_FALSE(windows.At(surface).visible);
  // The option turned off: the main window takes the session back.
  sw->SetUseAllScreens(false);
  EXPECT_FALSE(sw->PerMonitorWindowsPresent());
  EXPECT_TRUE(windows.At(surface).visible);
}

// An X window manager maps a new window and puts it on its screen a while after the program showed
// it; until then the window counts as on the first screen. Each window goes full screen over its
// own screen once it is there, in whichever order the window manager gets to them, and a window
// closed first is left alone.
TEST_F(WindowsTest, EachHeadGoesFullScreenOverItsOwnScreenOnceThere) {
  struct Case {
    const char* name;
    std::vector<uint8_t> placedOrder;
  };
  for (const auto& c : {Case{"in order", {0, 1}}, Case{"second first", {1, 0}}}) {
    SCOPED_TRACE(c.name);
    windows.placeLate = true;
    Make();
    sw->SetupPerMonitorWindows();
    ASSERT_EQ(sw->PerMonitorWindows().size(), 2u);
    for (const auto& [id, w] : sw->PerMonitorWindows()) {
      EXPECT_TRUE(windows.At(w).visible);
      EXPECT_FALSE(kiosk.IsFullscreen(w)) << "before the window manager placed " << int(id);
    }
    for (uint8_t id : c.placedOrder) {
      const WindowRef w = sw->PerMonitorWindows().at(id);
      windows.Placed(w);
      EXPECT_TRUE(kiosk.IsFullscreen(w));
      EXPECT_EQ(windows.At(w).frame, screens.screens[id].frame);
      EXPECT_NE(std::find(windows.calls.begin(), windows.calls.end(),
                          "kiosk on " + std::to_string(w) + " " + std::to_string(id * 1920) + ",0"),
                windows.calls.end());
    }
    // Brought forward again (the first picture): nothing is asked twice.
    const auto calls = windows.calls.size();
    sw->BringStreamWindowsToFront();
    EXPECT_EQ(std::count_if(windows.calls.begin() + long(calls), windows.calls.end(),
                            [](const std::string& call) { return call.rfind("kiosk", 0) == 0; }),
              0);
    sw->TeardownPerMonitorWindows(false);
  }
  // Rebuilt (a screen changed) before the window manager placed the old windows: their waits
  // go with them.
  Make();
  sw->SetupPerMonitorWindows();
  const WindowRef old = sw->PerMonitorWindows().at(1);
  sw->SetupPerMonitorWindows();
  windows.Placed(old);
  EXPECT_FALSE(kiosk.IsFullscreen(old));
  EXPECT_FALSE(windows.At(old).kiosk);
}

TEST_F(WindowsTest, UserClosingAHeadEndsTheAppTeardownDoesNot) {
  Make();
  sw->SetupPerMonitorWindows();
  sw->TeardownPerMonitorWindows(false);
  EXPECT_EQ(host.terminations, 0);
  sw->SetupPerMonitorWindows();
  // The head stays open: the quit path closes it if it goes ahead, and may refuse (kiosk).
  EXPECT_FALSE(windows.UserCloses(sw->PerMonitorWindows().at(0)));
  EXPECT_EQ(host.terminations, 1);
  EXPECT_TRUE(windows.UserCloses(surface));
  EXPECT_EQ(host.terminations, 1);
}

TEST_F(WindowsTest, FailedRendererStillGivesAWindow) {
  host.rendererFails = true;
  Make();
  sw->SetupPerMonitorWindows();
  EXPECT_EQ(sw->PerMonitorWindows().size(), 2u);
  EXPECT_TRUE(Logged("[StreamManager] FAILED to create StreamMetalRenderer for monitor 0"));
}

TEST_F(WindowsTest, KioskExitOnOneOfTwoWindowsReturnsToOneWindow) {
  Make();
  sw->SetupPerMonitorWindows();
  sw->BringStreamWindowsToFront();
  const WindowRef w0 = sw->PerMonitorWindows().at(0);
  EXPECT_TRUE(kiosk.IsFullscreen(w0));
  EXPECT_EQ(windows.key, w0);
  EXPECT_FALSE(windows.At(surface).visible);
  kiosk.Exit(w0);
  EXPECT_FALSE(fields.useAllScreens);
  EXPECT_EQ(host.stored, std::vector<bool>{false});
  EXPECT_TRUE(sw->PerMonitorWindows().empty());
}

// The session ended (the menu's Disconnect, the machine went) and the product window comes back:
// its restore takes every stream window out of full screen, the screens' windows among them,
// before they close. That is no choice of one window: the next connect has a window per screen.
TEST_F(WindowsTest, HeadsLeavingFullScreenAsTheSessionEndsKeepTheOption) {
  Make();
  sw->SetupPerMonitorWindows();
  sw->BringStreamWindowsToFront();
  const auto heads = sw->PerMonitorWindows();
  ASSERT_EQ(heads.size(), 2u);
  link.isConnected = false;
  for (const auto& [id, w] : heads)
    kiosk.Exit(w);
  sw->TeardownPerMonitorWindows(true);
  EXPECT_TRUE(fields.useAllScreens);
  EXPECT_TRUE(host.stored.empty()) << "the session's end stored the option off";
}

TEST_F(WindowsTest, KioskExitOnTheOnlyHeadRemapsInput) {
  Make();
  sw->SetupPerMonitorWindows();
  sw->BringStreamWindowsToFront();
  // One window left without a rebuild (as when a rebuild raced the exit).
  const WindowRef w1 = sw->PerMonitorWindows().at(1);
  windows.Close(w1);
  const_cast<std::map<uint8_t, WindowRef>&>(sw->PerMonitorWindows()).erase(1);
  const WindowRef w0 = sw->PerMonitorWindows().at(0);
  kiosk.Exit(w0);
  EXPECT_EQ(host.singleHead, 0);
  EXPECT_TRUE(Logged("[StreamManager] kiosk-exit (single per-monitor window): input \u2192 "
                     "single-view mapping"));
  EXPECT_TRUE(fields.useAllScreens);
}

TEST_F(WindowsTest, FullScreenStreamWindowCases) {
  Make();
  windows.At(surface).nativeFullscreen = true;
  sw->FullScreenStreamWindow();
  EXPECT_FALSE(kiosk.IsFullscreen(surface));
  windows.At(surface).nativeFullscreen = false;
  EXPECT_TRUE(sw->StreamWindowWantsFullScreen());
  sw->FullScreenStreamWindow();
  EXPECT_TRUE(kiosk.IsFullscreen(surface));
  EXPECT_EQ(windows.At(surface).frame, screens.screens[0].frame);
  EXPECT_FALSE(sw->StreamWindowWantsFullScreen());
  const auto calls = windows.calls.size();
  sw->FullScreenStreamWindow();
  EXPECT_EQ(windows.calls.size(), calls);
  windows.Close(surface);
  sw->FullScreenStreamWindow();
  EXPECT_TRUE(Logged("[StreamManager] no tagged stream window to full-screen \u2014 leaving "
                     "windows alone"));
  EXPECT_FALSE(sw->StreamWindowShownWindowed());
}

TEST_F(WindowsTest, KioskEntryReleasesTheDeferredLayout) {
  fields.useAllScreens = false;
  Make();
  sw->AnnounceSession(true);
  EXPECT_TRUE(fields.pendingInitialLayout);
  host.mainView = PixelSize{1920, 1080}; // within a pixel of the full-screen content
  sw->FullScreenStreamWindow();
  EXPECT_FALSE(fields.pendingInitialLayout);
  main.Advance(400ms);
  EXPECT_EQ(LayoutReasons(), std::vector<std::string>{"kiosk entered"});
}

TEST_F(WindowsTest, ParkedSizeWinsOverTheMeasuredOne) {
  fields.useAllScreens = false;
  Make();
  host.mainView = PixelSize{1920, 1080};
  (void)kiosk.Subscribe([](KioskEvent, WindowRef) { FAIL(); }); // dropped at once
  auto parker = kiosk.Subscribe([this](KioskEvent event, WindowRef) {
    if (event == KioskEvent::willEnter)
      sw->DrawableSizeChanged(1700, 900);
  });
  sw->FullScreenStreamWindow();
  main.Advance(400ms);
  EXPECT_TRUE(Logged("[StreamManager] Sent CLIENT_MONITORS [1]: 0:1700x900@(0,0) (kiosk "
                     "entered)"));
}

TEST_F(WindowsTest, NotDeferredWhenTheWindowIsAlreadyFullScreen) {
  fields.useAllScreens = false;
  Make();
  windows.At(surface).nativeFullscreen = true;
  sw->AnnounceSession(true);
  EXPECT_FALSE(fields.pendingInitialLayout);
}

// Leaving full screen, the window comes back at the size it had (1600x900), with its menu bar
// above the view again: the machine is asked for the view's area (1600x875, sent even), not the
// window's, and the size the HUD reads as requested is the one that went out.
TEST_F(WindowsTest, KioskExitSettlesAndAnnouncesThePicturesArea) {
  fields.useAllScreens = false;
  windows.At(surface).frame = {100, 100, 1600, 900};
  Make();
  sw->FullScreenStreamWindow();
  main.Advance(1s);
  lines.clear();
  host.mainView = PixelSize{1600, 875};
  kiosk.Exit(surface);
  EXPECT_EQ(windows.At(surface).frame, (Platform::Rect{100, 100, 1600, 900}));
  main.Advance(449ms);
  EXPECT_TRUE(LayoutReasons().empty());
  main.Advance(1ms);
  EXPECT_TRUE(Logged("[StreamManager] kioskDidExit (settled) drawable 1600x875"));
  main.Advance(400ms);
  EXPECT_EQ(LayoutReasons(), std::vector<std::string>{"kiosk exit"});
  ASSERT_FALSE(link.layouts.empty());
  ASSERT_EQ(link.layouts.back().size(), 1u);
  EXPECT_EQ(link.layouts.back()[0].width, 1600);
  EXPECT_EQ(link.layouts.back()[0].height, 876);
  EXPECT_EQ(fields.requestedResolution.get(), (std::pair<uint16_t, uint16_t>{1600, 876}));
}

// Where a window leaving full screen goes, by where it was before: its own size back, in its old
// place when that is on the screen, else centred; a window that covered the screen (or had no
// size) gets most of the screen.
TEST_F(WindowsTest, LeavingFullScreenRestoresTheWindowsSize) {
  fields.useAllScreens = false;
  Make();
  struct Case {
    Platform::Rect before, after;
  };
  const Case cases[] = {
      {{100, 100, 1280, 720}, {100, 100, 1280, 720}},
      {{1700, 900, 800, 600}, {560, 240, 800, 600}}, // hung off the screen: centred
      {{0, 0, 1920, 1080}, {192, 108, 1536, 864}},   // covered the screen
      {{0, 0, 0, 0}, {192, 108, 1536, 864}},         // never had a size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before.x) + "," + std::to_string(c.before.width));
    windows.At(surface).frame = c.before;
    kiosk.Enter(surface);
    ASSERT_TRUE(kiosk.IsFullscreen(surface));
    EXPECT_EQ(windows.At(surface).frame, screens.screens[0].frame);
    kiosk.Exit(surface);
    EXPECT_EQ(windows.At(surface).frame, c.after);
    main.Advance(1s);
  }
}

// Every exit schedules a settle step; the ones that have run must not pile up for the session's
// lifetime.
TEST_F(WindowsTest, SettledKioskExitsAreNotKept) {
  fields.useAllScreens = false;
  Make();
  for (int i = 0; i < 50; ++i) {
    sw->FullScreenStreamWindow();
    main.Advance(1s);
    kiosk.Exit(surface);
    main.Advance(1s);
  }
  EXPECT_LE(sw->TimersHeld(), 1u);
}

TEST_F(WindowsTest, NativeFullScreenLeftOnAppearAndItsExitReannounces) {
  Make();
  windows.At(surface).nativeFullscreen = true;
  windows.key = surface;
  sw->StreamViewAppeared();
  EXPECT_FALSE(windows.At(surface).nativeFullscreen);
  windows.onNativeFullscreenExit(surface);
  EXPECT_EQ(host.keyframes, 1);
  main.Advance(400ms);
  EXPECT_EQ(LayoutReasons().size(), 1u);
  EXPECT_NE(LayoutReasons()[0].find("exit fullscreen"), std::string::npos);
}

TEST_F(WindowsTest, PresentSessionChoosesWindowsOrFullScreen) {
  Make();
  sw->PresentSession(false);
  main.RunPending();
  EXPECT_EQ(sw->PerMonitorWindows().size(), 2u);
  sw->TeardownPerMonitorWindows(true);
  screens.screens.pop_back();
  // One screen: every connect of the run falls back for its own session and leaves the window
  // as it is; the option stays on as stored.
  for (int connect = 0; connect < 3; ++connect) {
    sw->NewConnect();
    EXPECT_TRUE(fields.useAllScreens) << connect;
    sw->PresentSession(false);
    main.RunPending();
    EXPECT_FALSE(fields.useAllScreens) << connect;
    EXPECT_FALSE(kiosk.IsFullscreen(surface)) << connect;
    EXPECT_TRUE(host.stored.empty()) << connect;
  }
  // The person's own choice is kept across connects: with the option off, full screen.
  sw->SetUseAllScreens(false);
  sw->NewConnect();
  EXPECT_FALSE(fields.useAllScreens);
  sw->PresentSession(false);
  main.RunPending();
  EXPECT_TRUE(kiosk.IsFullscreen(surface));
}

TEST_F(WindowsTest, DisconnectedTeardownRestoresTheProductUi) {
  Make();
  sw->FullScreenStreamWindow();
  link.isConnected = false;
  sw->TeardownPerMonitorWindows(true);
  EXPECT_EQ(host.productUi, 1);
  EXPECT_FALSE(kiosk.IsFullscreen(surface));
  EXPECT_FALSE(windows.At(surface).visible);
  EXPECT_TRUE(
      Logged("[Shell] product UI restored \u2014 stream window hidden, product window shown"));
}

TEST_F(WindowsTest, MinimiseAllMiniaturisesVisibleKioskWindows) {
  Make();
  link.isConnected = false; // made outside a session: not shown
  sw->SetupPerMonitorWindows();
  EXPECT_FALSE(kiosk.MinimiseAll());
  EXPECT_FALSE(Logged("[Kiosk] minimise \u2014 0 stream window(s)"));
  link.isConnected = true;
  sw->BringStreamWindowsToFront();
  EXPECT_TRUE(kiosk.MinimiseAll());
  EXPECT_TRUE(Logged("[Kiosk] minimise \u2014 2 stream window(s)"));
  EXPECT_TRUE(windows.At(sw->PerMonitorWindows().at(1)).miniaturised);
}

// The window manager takes one screen's window down: the other goes with it, and bringing either
// back brings both, each over its whole screen again (the window manager may have moved it).
TEST_F(WindowsTest, KioskStreamWindowsGoDownAndComeBackTogether) {
  Make();
  sw->SetupPerMonitorWindows();
  sw->BringStreamWindowsToFront();
  const WindowRef first = sw->PerMonitorWindows().at(0), second = sw->PerMonitorWindows().at(1);
  ASSERT_TRUE(kiosk.IsFullscreen(first) && kiosk.IsFullscreen(second));
  windows.SetMiniaturised(second, true);
  EXPECT_TRUE(windows.At(first).miniaturised);
  EXPECT_TRUE(Logged("[Kiosk] minimised \u2014 presentation=0"));
  windows.records[second].frame = {1970, 40, 1000, 700};
  windows.SetMiniaturised(second, false);
  EXPECT_FALSE(windows.At(first).miniaturised);
  EXPECT_EQ(windows.At(second).frame, screens.screens[1].frame);
  EXPECT_EQ(windows.At(first).frame, screens.screens[0].frame);
  EXPECT_EQ(windows.key, std::optional<WindowRef>(second));
  EXPECT_TRUE(Logged("[Kiosk] restored \u2014 frame={{1920, 0}, {1920, 1080}} presentation=10"));
  // A window outside kiosk full screen going down takes nobody with it.
  kiosk.Exit(first);
  windows.SetMiniaturised(first, true);
  EXPECT_FALSE(windows.At(second).miniaturised);
}

// Leaving full screen while the stream windows are down brings that window back first (alone),
// then gives it its decorations and a place on its screen.
TEST_F(WindowsTest, LeavingKioskFullScreenWhileMinimisedBringsTheWindowBackFirst) {
  Make();
  sw->SetupPerMonitorWindows();
  sw->BringStreamWindowsToFront();
  const WindowRef first = sw->PerMonitorWindows().at(0), second = sw->PerMonitorWindows().at(1);
  ASSERT_TRUE(kiosk.MinimiseAll());
  ASSERT_TRUE(windows.At(first).miniaturised && windows.At(second).miniaturised);
  windows.calls.clear();
  kiosk.Exit(first);
  EXPECT_FALSE(windows.At(first).miniaturised);
  EXPECT_TRUE(windows.At(second).miniaturised);
  ASSERT_FALSE(windows.calls.empty());
  EXPECT_EQ(windows.calls.front(), "deminiaturise " + std::to_string(first));
  EXPECT_FALSE(kiosk.IsFullscreen(first));
}

} // namespace
} // namespace StreamWindowsTestLocal
} // namespace Quorvane::Windows
