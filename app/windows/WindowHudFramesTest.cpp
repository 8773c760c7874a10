#include "app/windows/WindowHudFrames.h"
#include "app/windows/KioskFullscreenTestNeighbours.h"

#include "app/windows/FakeWindowSystem.h"
#include "app/windows/LayoutFakes.h"
#include "app/windows/WindowFakes.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"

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
  KioskFullscreenNeighbours kioskNeighbours;
  KioskFullscreen kiosk(kioskNeighbours.Environment(windows, screens, [](std::string_view) {}));
  auto sw = StreamWindows::Create(
      {&main, &screens, &windows, &host, &link, &kiosk, [](std::string_view) {}}, fields.State());

  Hud::HudSampler sampler;
  Hud::HudInput input;
  input.connected = true;
  input.serverW = 800;
  input.serverH = 600;
  sampler.Push(input);
  EXPECT_FALSE(BuildWindowHudFrames(sampler, Hud::HudMode::off, *sw).hud);

  // Without per-monitor windows the stream window shows the session's own size.
  auto frames = BuildWindowHudFrames(sampler, Hud::HudMode::simple, *sw);
  ASSERT_TRUE(frames.hud);
  EXPECT_EQ(frames.hud->simple.detail.substr(0, 10), "800 \u00d7 600");
  EXPECT_TRUE(frames.byMonitor.empty());

  sw->SetupPerMonitorWindows();
  // Each window shows the size its view draws at against the size asked for it, and its screen's
  // own rate (a 144 Hz screen is not a 60 Hz one; unknown counts as 60).
  link.isConnected = true;
  sw->Layout().ResendLayout("initial");
  main.Advance(std::chrono::milliseconds(400));
  ASSERT_EQ(sw->Layout().PerMonitorGeometry().at(1).reqW, 2560);
  frames = BuildWindowHudFrames(sampler, Hud::HudMode::dev, *sw);
  ASSERT_EQ(frames.byMonitor.size(), 2u);
  EXPECT_EQ(frames.byMonitor.at(0).simple.detail,
            "1920 \u00d7 1080  \u00b7  H.264 4:2:0  \u00b7  144 Hz");
  EXPECT_EQ(frames.byMonitor.at(1).simple.detail,
            "2560 \u00d7 1440  \u00b7  H.264 4:2:0  \u00b7  60 Hz");
  for (const auto& [id, frame] : frames.byMonitor)
    for (const auto& line : frame.copyTail)
      EXPECT_EQ(line.find("MISMATCH"), std::string::npos) << int{id} << ": " << line;
  EXPECT_EQ(frames.hud->simple.detail.substr(0, 12), "1920 \u00d7 1080");

  // Windows without a view yet have no drawable size: the detail starts at the codec.
  for (auto& [ref, record] : windows.records)
    record.drawable.reset();
  frames = BuildWindowHudFrames(sampler, Hud::HudMode::simple, *sw);
  EXPECT_EQ(frames.byMonitor.at(0).simple.detail, "H.264 4:2:0  \u00b7  144 Hz");
  EXPECT_EQ(frames.byMonitor.at(1).simple.detail, "H.264 4:2:0  \u00b7  60 Hz");
}

} // namespace
} // namespace Quorvane::Windows
