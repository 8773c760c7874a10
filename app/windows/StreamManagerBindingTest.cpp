/*
 * Runs a real MonitorLayout against a fixture session, with fake screens and surfaces, to show
 * that both sides work on the same fields. Values are set on the controller's side and read
 * through the layout, or the other way round, and the commands recorded by the link show what was
 * sent. Time moves only when the test advances the executor.
 */
#include "app/windows/StreamManagerBinding.h"

#include "app/stream/testing/ManagerFixture.h"
#include "app/windows/LayoutFakes.h"
#include "app/windows/MonitorLayout.h"
#include "platform/screen/testing/FakeScreenProvider.h"

namespace Quorvane::Windows {
namespace {

class BindingTest : public Stream::Testing::ManagerFixture {};

TEST_F(BindingTest, TheControllersResetsReachTheAnnouncer) {
  auto& link = ConnectUp();
  StreamManagerLayoutLink layoutLink(manager);
  FakeStreamSurfaces surfaces; // no stream view or windows yet
  Platform::FakeScreenProvider screens;
  Platform::Screen screen;
  screen.frame = screen.workArea = {0, 0, 1920, 1080};
  screens.screens = {screen};
  // With all-screens off, the announcement is a single monitor of the requested 2560x1440, not the
  // fake screen's 1920x1080.
  features->options.ShareWithLayout().useAllScreens = false;
  features->options.ShareWithLayout().retinaEnabled = true;
  auto layout = MonitorLayout::Create({&exec, &screens, &layoutLink, &surfaces,
                                       [this](std::string_view l) { lines.emplace_back(l); }},
                                      BindLayoutState(features->layout, features->options));
  layout->ScheduleMonitorLayout("initial", true, 2560, 1440);
  // The layout is scheduled rather than sent at once, so the executor has to advance before the
  // record can be checked.
  exec.Advance(std::chrono::milliseconds(400));
  EXPECT_EQ(features->layout.lastSentMonitorSig, "0:2560x1440@(0,0)");
  EXPECT_EQ(features->layout.requestedResolution, (std::pair<uint16_t, uint16_t>{2560, 1440}));
  EXPECT_EQ(features->options.DpiAllHeads(), 200);
  // Command 9 carries the DPI in its first parameter, the same 200 that the controller now
  // remembers.
  const auto commands = link.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), Stream::QuorvaneCommand{9, 200, 0, 0}),
            commands.end());
  // The controller forgets what it sent when the path is restored: the same layout goes again.
  manager->LinkPathRestored(link);
  // The restore must clear the field that the layout compares with; a private copy in the layout
  // would still hold the old signature and suppress the second announcement.
  EXPECT_TRUE(features->layout.lastSentMonitorSig.empty());
  layout->ScheduleMonitorLayout("initial", true, 2560, 1440);
  exec.Advance(std::chrono::milliseconds(400));
  EXPECT_EQ(features->layout.lastSentMonitorSig, "0:2560x1440@(0,0)");
  EXPECT_TRUE(WasLogged("[StreamManager] Sent CLIENT_MONITORS [1]: 0:2560x1440@(0,0) (initial)"));

  // The link holds no connection flag of its own but asks the manager on each call, so the
  // disconnect shows here.
  manager->Disconnect();
  exec.RunPending();
  EXPECT_FALSE(layoutLink.Connected());
}

// The layout reads the user's retina option where the controller keeps it: with it off, the
// machine is told 100, never the 200 of a high-density screen.
TEST_F(BindingTest, TheRetinaOptionDecidesTheAnnouncedDpi) {
  auto& link = ConnectUp();
  StreamManagerLayoutLink layoutLink(manager);
  FakeStreamSurfaces surfaces; // no stream view or windows yet
  Platform::FakeScreenProvider screens;
  Platform::Screen screen;
  screen.frame = screen.workArea = {0, 0, 1920, 1080};
  screens.screens = {screen};
  features->options.ShareWithLayout().useAllScreens = false;
  for (bool retina : {false, true}) {
    features->options.ShareWithLayout().retinaEnabled = retina;
    // Both passes share one controller, so the DPI remembered from the previous pass is dropped
    // before the next layout is built.
    features->options.ForgetSentDpi();
    auto layout =
        MonitorLayout::Create({&exec, &screens, &layoutLink, &surfaces, [](std::string_view) {}},
                              BindLayoutState(features->layout, features->options));
    EXPECT_EQ(layout->RetinaEnabled(), retina);
    layout->SendDpi();
    const uint16_t want = retina ? 200 : 100;
    EXPECT_EQ(features->options.DpiAllHeads(), want);
    EXPECT_EQ(link.Commands().back(), (Stream::QuorvaneCommand{9, want, 0, 0}));
  }
  auto layout =
      MonitorLayout::Create({&exec, &screens, &layoutLink, &surfaces, [](std::string_view) {}},
                            BindLayoutState(features->layout, features->options));
  // This goes the opposite way: the write is made through the layout and read back from the
  // controller.
  layout->SetRetinaEnabled(false);
  EXPECT_FALSE(features->options.RetinaEnabled())
      << "the layout's switch is the controller's field";
}

} // namespace
} // namespace Quorvane::Windows
