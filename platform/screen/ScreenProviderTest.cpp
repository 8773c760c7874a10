// GdkMonitor figures on the test's own X server.

#include "platform/screen/ScreenProvider.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/NativePixelSize.h"
#include "platform/screen/RandrMonitors.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool) would clash with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

using namespace Quorvane::Platform;

TEST(GdkScreenProvider, ReportsTheXvfbScreen) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GdkScreenProvider provider;
  auto all = provider.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_GT(all[0].workArea.width, 0);
  EXPECT_LE(all[0].workArea.width, 1920);
  EXPECT_EQ(all[0].scale, 1);
  EXPECT_GE(all[0].refreshHz, 0);
  auto main = provider.Main();
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, all[0]);
  EXPECT_EQ(provider.Current(), main); // no window: the main screen
}

TEST(NativePixelSize, XvfbsRandrOutputGivesTheSize) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_TRUE(display && GDK_IS_X11_DISPLAY(display));
  // The RandR answer itself, not the fallback that happens to be the same size.
  auto randr = RandrNativeSize(gdk_x11_display_get_xdisplay(display), PixelArea{10, 10, 100, 100});
  ASSERT_TRUE(randr);
  EXPECT_EQ(*randr, (std::pair<uint16_t, uint16_t>{1920, 1080}));
  EXPECT_EQ(NativePixelSize(), *randr);
  // A window off every output still gets the output's size.
  EXPECT_EQ(RandrNativeSize(gdk_x11_display_get_xdisplay(display), PixelArea{-500, -500, 10, 10}),
            randr);
  EXPECT_FALSE(RandrNativeSize(nullptr, PixelArea{}));
}

TEST(ScreenShowing, TheScreenShowingMostOfAFrameElseTheNearest) {
  // A 1920 x 1200 screen, a 1280 x 1024 one right of it and a 1920 x 1080 one below the first.
  Quorvane::Platform::Screen left, right, below; // Xlib has a Screen of its own
  left.frame = {0, 0, 1920, 1200};
  right.frame = {1920, 0, 1280, 1024};
  below.frame = {0, 1200, 1920, 1080};
  const std::vector<Quorvane::Platform::Screen> screens{left, right, below};
  struct Case {
    const char* what;
    Rect frame;
    std::optional<Rect> want;
  } cases[] = {
      {"over the second screen whole", {1920, 0, 1280, 1024}, right.frame},
      {"at the second screen's far corner", {3199, 1023, 1, 1}, right.frame},
      {"mostly over the second", {1800, 100, 800, 600}, right.frame},
      {"mostly over the first", {1000, 100, 1000, 600}, left.frame},
      {"below the shorter screen, over none", {2500, 1100, 200, 50}, right.frame},
      {"left of every screen", {-900, 1500, 400, 300}, below.frame},
      {"far right", {5000, 0, 100, 100}, right.frame},
  };
  for (const auto& c : cases) {
    const auto got = ScreenShowing(screens, c.frame);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->frame, *c.want) << c.what;
  }
  EXPECT_FALSE(ScreenShowing({}, {0, 0, 10, 10}));
}

TEST(MergeRandrMonitors, RandrWinsOnlyWhereItListsOtherMonitors) {
  Quorvane::Platform::Screen whole; // Xlib has a Screen of its own
  whole.frame = {0, 0, 1920, 1080};
  whole.workArea = {0, 30, 1920, 1050};
  whole.refreshHz = 60;
  whole.primary = true;
  const RandrMonitor same{"screen", 0, 0, 1920, 1080, 60, true};
  const RandrMonitor left{"LEFT", 0, 0, 960, 1080, 60, false};
  const RandrMonitor right{"RIGHT", 960, 0, 960, 1080, 0, false};
  struct Case {
    const char* what;
    std::vector<RandrMonitor> randr;
    int scale;
    std::vector<Rect> frames;
  };
  const Case cases[] = {
      {"no RandR 1.5", {}, 1, {{0, 0, 1920, 1080}}},
      {"the same monitor", {same}, 1, {{0, 0, 1920, 1080}}},
      {"a split by hand", {left, right}, 1, {{0, 0, 960, 1080}, {960, 0, 960, 1080}}},
      {"a split at scale 2", {left, right}, 2, {{0, 0, 480, 540}, {480, 0, 480, 540}}},
      {"an empty monitor only", {RandrMonitor{"E", 0, 0, 0, 0, 0, false}}, 1, {{0, 0, 1920, 1080}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto merged = MergeRandrMonitors({whole}, c.randr, c.scale);
    std::vector<Rect> frames;
    for (const auto& s : merged)
      frames.push_back(s.frame);
    EXPECT_EQ(frames, c.frames);
  }
  auto split = MergeRandrMonitors({whole}, {left, right}, 1);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].name, "LEFT");
  EXPECT_EQ(split[0].workArea, (Rect{0, 30, 960, 1050})); // GDK's panel strip kept
  EXPECT_TRUE(split[0].primary);                          // none said: the first one
  EXPECT_FALSE(split[1].primary);
  EXPECT_EQ(split[1].refreshHz, 0); // no output, no mode
}

// Runs xrandr on the test's server; false when it is missing or fails.
static bool Xrandr(std::vector<std::string> args) {
  args.insert(args.begin(), "xrandr");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, nullptr);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// The X server announces a monitor set by hand with no event: the watch sees it on its poll,
// once a second of the executor's clock, and stops polling once dropped.
TEST(GdkScreenProvider, SeesAScreenSplitByHandAndNoticesTheChange) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  if (!g_find_program_in_path("xrandr"))
    GTEST_SKIP() << "xrandr missing";
  struct Split {
    ~Split() {
      Xrandr({"--delmonitor", "LEFT"});
      Xrandr({"--delmonitor", "RIGHT"});
    }
  } split;
  int changes = 0;
  ManualExecutor main;
  auto watch = WatchScreens(main, [&changes] { ++changes; });
  ASSERT_TRUE(watch);
  // The change reaches the caller from the GLib loop, once its burst has settled.
  auto drain = [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  ASSERT_TRUE(Xrandr({"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}));
  ASSERT_TRUE(Xrandr({"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}));
  GdkScreenProvider provider;
  auto all = provider.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].frame, (Rect{0, 0, 960, 1080}));
  EXPECT_EQ(all[1].frame, (Rect{960, 0, 960, 1080}));
  EXPECT_EQ(all[1].name, "RIGHT");
  EXPECT_EQ(all[1].refreshHz, 0);
  main.Advance(std::chrono::milliseconds(999));
  drain();
  EXPECT_EQ(changes, 0);
  main.Advance(std::chrono::milliseconds(1));
  drain();
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(Xrandr({"--delmonitor", "RIGHT"}));
  EXPECT_EQ(provider.All().size(), 1u);
  watch.Cancel();
  EXPECT_EQ(main.TimerCount(), 0u);
}
