// GdkMonitor figures on the test's own X server.

#include "platform/screen/ScreenProvider.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>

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
