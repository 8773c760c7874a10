#include "app/windows/WindowHudFrames.h"

#include "app/windows/FakeWindowSystem.h"
#include "app/windows/LayoutFakes.h"
#include "app/windows/WindowFakes.h"
#include "platform/core/Clock.h"

#include <gtest/gtest.h>

namespace Quorvane::Windows {
namespace {

TEST(WindowHudFrames, OneFramePerWindowWithItsMonitorsFacts) {
  Platform::FakeClock clock;
  Platform::ManualExecutor main{clock};
  Platform::FakeScreenProvider screens;
  Platform::Screen a, b;
  a.frame = a.workArea = {0, 0, 1920, 1080};
  a.refreshHz = 144;
  b.frame = b.workArea = {1920, 0, 2560, 1440};
  b.refreshHz = 0; // unknown
  screens.screens = {a, b};
  FakeWindowSystem windows;
  FakeStreamWindowsHost host;
  RecordingLayoutLink link;
  LayoutFields fields;
  fields.useAllScreens = true;
  KioskFullscreen kiosk({&windows, &screens, nullptr, nullptr, nullptr, [](std::string_view) {}});
  auto sw = StreamWindows::Create(
      {&main, &screens, &windows, &host, &link, &kiosk, [](std::string_view) {}}, fields.state());

  Hud::HudSampler sampler;
  Hud::HudInput input;
  input.connected = true;
  input.serverW = 800;
  input.serverH = 600;
  sampler.push(input);
  EXPECT_FALSE(BuildWindowHudFrames(sampler, Hud::HudMode::off, *sw).hud);

  // Without per-monitor windows the stream window shows the session's own size.
  auto frames = BuildWindowHudFrames(sampler, Hud::HudMode::simple, *sw);
  ASSERT_TRUE(frames.hud);
  EXPECT_EQ(frames.hud->simple.detail.substr(0, 10), "800 \u00d7 600");
  EXPECT_TRUE(frames.byMonitor.empty());

  sw->setupPerMonitorWindows();
  frames = BuildWindowHudFrames(sampler, Hud::HudMode::simple, *sw);
  ASSERT_EQ(frames.byMonitor.size(), 2u);
  // No drawable size is known yet (0 wide): the detail starts at the codec; the refresh rate is
  // the screen's, capped at 60 and 60 when unknown.
  EXPECT_EQ(frames.byMonitor.at(0).simple.detail, "H.264 4:2:0  \u00b7  60 Hz");
  EXPECT_EQ(frames.byMonitor.at(1).simple.detail, "H.264 4:2:0  \u00b7  60 Hz");
  EXPECT_EQ(frames.hud->simple.detail, "H.264 4:2:0");
}

} // namespace
} // namespace Quorvane::Windows
