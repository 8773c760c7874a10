// The stream windows driven by the real session controller over the transport, against the lab
// machine in stream mode: what the machine hears of the client's displays.
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/windows/FakeWindowSystem.h"
#include "app/windows/KioskFullscreenTestNeighbours.h"
#include "app/windows/StreamManagerBinding.h"
#include "app/windows/StreamWindows.h"
#include "app/windows/WindowFakes.h"
#include "app/windows/WindowSessionServices.h"
#include "lab/up/LabWorld.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace Quorvane::Windows {
namespace {

using namespace std::chrono_literals;
using Stream::ConnectionState;

// Main-thread work runs only when the test pumps the manual executor, while the broker and the lab
// machine work in real time. So waits on the machine poll against a real deadline, and the
// client's own delays pass only when the fake clock is advanced.
TEST(StreamWindowsLab, TwoScreensReachTheMachineAsTwoMonitorsWithTheirDpi) {
  std::string home = (std::filesystem::temp_directory_path() / "quorvane-windows-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so home holds the real directory name from here on.
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  // Static and never deleted, so the clock and executor stay valid for anything that still refers
  // to them after the test body returns.
  static auto* clock = new Platform::FakeClock();
  static auto* exec = new Platform::ManualExecutor(*clock);
  exec->RunPending();

  auto shared = std::make_shared<Lab::StreamMachineShared>();
  Lab::LabWorldOptions options;
  options.stream = shared;
  Lab::LabWorld world(std::move(options));
  ASSERT_TRUE(world.Start().IsOk());
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);

  Platform::MemorySettings settings;
  Platform::FakeScreenProvider screens;
  // Frames are in unscaled units: the left screen's 1512x982 at scale 2 is 3024x1964 pixels, and
  // the right one starts at x 1512, where the left one ends.
  Platform::Screen left, right;
  left.frame = left.workArea = {0, 0, 1512, 982};
  left.scale = 2;
  right.frame = right.workArea = {1512, 0, 1920, 1080};
  screens.screens = {left, right};
  FakeWindowSystem windows;
  FakeWindowSystem::Window surface;
  surface.tag = kStreamSurfaceTag;
  windows.Add(surface);
  FakeStreamWindowsHost host;
  // The broker logs from its connect and session threads as well as the main one.
  struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  // The log function holds the lines by shared pointer, so a thread that logs late still finds the
  // lock and the vector alive.
  auto logs = std::make_shared<Lines>();
  auto log = [logs](std::string_view l) {
    std::lock_guard<std::mutex> hold(logs->lock);
    logs->lines.emplace_back(l);
  };
  KioskFullscreenNeighbours kioskNeighbours;
  KioskFullscreen kiosk(kioskNeighbours.Environment(windows, screens, log));

  Stream::BrokerEnvironment broker{.main = exec,
                                   .optionalSettings = &settings,
                                   .clock = &Platform::SystemClock::Shared(),
                                   .pool = &Stream::WorkerPool::Shared(),
                                   .log = log};
  WindowSessionServices services(screens);
  Stream::Testing::SessionStandIns standIns(*exec, *clock);
  auto env = standIns.Environment(*exec, *clock, settings);
  // The services go in before the windows exist, because the windows need the link, which needs
  // the manager made from this environment. SetWindows closes the circle below.
  env.neighbours.windows = &services;
  env.links = standIns.Links(Stream::MakeBrokerLinkFactory(broker));
  env.platform.log = log;
  auto made = Stream::MakeStreamSession(std::move(env));
  auto manager = std::move(made.manager);
  // Points into made, which must stay in scope; only the manager was moved out of it.
  Stream::SessionFeatures* features = &made.features;
  StreamManagerLayoutLink link(manager);
  auto streamWindows = StreamWindows::Create({exec, &screens, &windows, &host, &link, &kiosk, log},
                                             BindLayoutState(features->layout, features->options));
  services.SetWindows(streamWindows.get());
  features->options.ShareWithLayout().useAllScreens = true;
  // Nothing stored: the retina option's default comes from the screens, as in the program (the
  // left one is scaled), read while the controller was made.
  ASSERT_TRUE(features->options.RetinaEnabled());

  manager->ConnectViaBroker(world.MachineId(), world.SessionToken(), {world.RendezvousUrl()},
                            "trace-1");
  // Runs queued main-thread work between short real sleeps and never moves the fake clock. The
  // condition is tried once more after the deadline, so a last-moment change still counts.
  auto pump = [&](const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      exec->RunPending();
      if (pred())
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  };
  ASSERT_TRUE(pump(
      [&] { return manager->GetConnectionState().kind == ConnectionState::Kind::connected; }, 20s));
  // The session start went through the window hooks: windows for both screens, then the
  // layout 400 ms after the announcement.
  ASSERT_TRUE(pump([&] { return streamWindows->PerMonitorWindows().size() == 2; }, 60s));
  // Pumping alone would never release the delayed layout, since its timer follows the fake clock.
  exec->Advance(400ms);
  ASSERT_TRUE(pump([&] { return shared->displays->LastLayout().size() == 2; }, 60s));
  const auto layout = shared->displays->LastLayout();
  // Sizes and origins are in pixels: monitor 1 starts at 3024, the left screen's scaled width
  // (1512 x 2), not at its frame's 1512.
  EXPECT_EQ(Lab::DescribeLayout(layout),
            "0:3024x1964@(0,0) 60Hz flags 1 1:1920x1080@(3024,0) 60Hz flags 0");
  EXPECT_TRUE(shared->displays->Problems().empty());
  ASSERT_TRUE(pump([&] { return shared->displays->DpiByMonitor().size() == 2; }, 60s));
  // DPI is the scale in percent: scale 2 gives 200, the unscaled screen 100.
  EXPECT_EQ(shared->displays->DpiByMonitor(), (std::map<uint8_t, uint16_t>{{0, 200}, {1, 100}}));

  manager->Disconnect();
  exec->RunPending();
  EXPECT_TRUE(streamWindows->PerMonitorWindows().empty());
  // The services outlive streamWindows, which is declared later and destroyed first, so their raw
  // pointer is cleared here.
  services.SetWindows(nullptr);
  std::error_code ec;
  // The error_code overload does not throw, so a failed clean-up cannot fail the test.
  std::filesystem::remove_all(home, ec);
}

} // namespace
} // namespace Quorvane::Windows
