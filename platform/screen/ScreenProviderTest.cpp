// GdkMonitor figures on the test's own X server.

#include "platform/screen/ScreenProvider.h"
#include "platform/screen/NativePixelSize.h"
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
