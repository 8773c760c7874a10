// The main window's overlay over a live session: the real session controller over the transport
// against the lab machine playing its fixture stream, the overlay reading the controller's
// published values as the app does, drawn by GTK under an Xvfb this test starts.
#include "app/logging/CSLog.h"
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/ui/overlay/OverlayArea.h"
#include "app/ui/overlay/OverlaySource.h"
#include "lab/up/LabWorld.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace Quorvane::Overlay {
namespace {

using namespace std::chrono_literals;
using Kind = Stream::ConnectionState::Kind;

// Where screenshots are kept: $QV_TEST_ARTEFACTS, else the temporary folder.
std::filesystem::path ArtefactDir() {
  const char* dir = std::getenv("QV_TEST_ARTEFACTS");
  std::filesystem::path out = dir && *dir ? dir : std::filesystem::temp_directory_path();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  return out;
}

int Channel(GdkPixbuf* shot, int x, int y, int channel) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                    x * gdk_pixbuf_get_n_channels(shot);
  return p[channel];
}

TEST(OverlayLab, DeveloperPanelOverALiveSessionAndTheStalePillWhenTheVideoStops) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::string home = (std::filesystem::temp_directory_path() / "quorvane-overlay-XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  Platform::FakeClock clock;
  Platform::ManualExecutor exec(clock);
  exec.RunPending(); // this thread is the main one

  auto shared = std::make_shared<Lab::StreamMachineShared>();
  Lab::LabWorldOptions options;
  options.stream = shared;
  Lab::LabWorld world(std::move(options));
  ASSERT_TRUE(world.Start().IsOk());
  ::setenv("SSL_CERT_FILE", world.CaFile().c_str(), 1);

  Platform::MemorySettings settings;
  Stream::Testing::RecordingServices services;
  Stream::BrokerEnvironment broker{
      .main = &exec,
      .optionalSettings = &settings,
      .clock = &Platform::SystemClock::Shared(),
      .pool = &Stream::WorkerPool::Shared(),
      .log = [](std::string_view line) { CSLog::Shared().Write(line); }};
  Stream::Testing::SessionStandIns standIns(exec, clock);
  auto env = standIns.Environment(exec, clock, settings);
  services.AnswerEvery(env);
  env.links = standIns.Links(Stream::MakeBrokerLinkFactory(broker));
  auto made = Stream::MakeStreamSession(std::move(env));
  auto manager = std::move(made.manager);
  Stream::SessionFeatures* features = &made.features;

  // The window: the overlay over a stand-in of the stream view, the HUD in developer mode.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_container_add(GTK_CONTAINER(overlay), gtk_event_box_new());
  OverlayArea::Environment areaEnv{
      .kind = OverlayArea::Kind::mainWindow,
      .inputs =
          [&] {
            OverlayInputs in = ReadOverlayInputs(*manager, *features, nullptr, 0);
            if (in.hudMode == Hud::HudMode::dev) {
              // The stream windows build the real frame once a second; its geometry is all this
              // needs.
              Hud::HudFrame frame;
              frame.mode = Hud::HudMode::dev;
              frame.topPad = 40;
              frame.devH = 400;
              in.hud = frame;
            }
            return in;
          },
      .now =
          [&] {
            return std::chrono::duration<double>(clock.MonotonicNow().time_since_epoch()).count();
          },
      .log = [](std::string_view) {}};
  Platform::LocalInputHold hold;
  OverlayHover hover(hold);
  auto area = std::make_unique<OverlayArea>(exec, hover, areaEnv);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area->Widget());
  gtk_widget_show_all(window);

  auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      exec.RunPending();
      while (gtk_events_pending())
        gtk_main_iteration_do(FALSE);
      area->Refresh();
      if (done())
        return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };

  features->options.ShareWithLayout().useAllScreens =
      false; // one view: the picture fills the main window
  manager->ConnectViaBroker(world.MachineId(), world.SessionToken(), {world.RendezvousUrl()},
                            "trace-overlay");
  ASSERT_TRUE(pump([&] { return manager->GetConnectionState().kind == Kind::connected; }, 60s));
  // The statistics step runs once a second on the session's clock; the pictures come in real
  // time, so the session's seconds go on until they have, within a generous real bound.
  bool pictures = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !pictures && std::chrono::steady_clock::now() < end;) {
    pump([] { return false; }, 200ms);
    exec.Advance(1000ms);
    pictures = features->statistics.Snapshot().framesReceived > 0;
  }
  ASSERT_TRUE(pictures);
  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  ASSERT_TRUE(pump(
      [&] {
        const Layer* hud = area->GetScene().Find("hud");
        return hud && !hud->nodes.empty();
      },
      5s));
  pump([] { return false; }, 300ms);

  // The screenshot, read back through GDK and kept; the panel's fill inside its rectangle.
  GdkWindow* own = gtk_widget_get_window(window);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(own, 0, 0, gdk_window_get_width(own), gdk_window_get_height(own));
  ASSERT_NE(shot, nullptr);
  gdk_pixbuf_save(shot, (ArtefactDir() / "overlay-lab-hud.png").c_str(), "png", nullptr, nullptr);
  const Node& panel = area->GetScene().Find("hud")->nodes.front();
  EXPECT_GT(panel.frame.x, 900 / 2.0); // top right
  EXPECT_LT(panel.frame.y, 100);
  const int px = static_cast<int>(panel.frame.x + panel.frame.width - 6);
  const int py = static_cast<int>(panel.frame.MaxY() - 6);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(Channel(shot, px, py, c), 10, 2) << c; // the panel's fill, 0.039 grey
  g_object_unref(shot);
  EXPECT_EQ(area->GetScene().Find("stalePicture"), nullptr);
  EXPECT_EQ(area->GetScene().Find("multiScreenText"), nullptr);

  // The machine's video pauses while its statistics still flow: the stale pill comes up, titled
  // for a stopped picture. On a loaded machine the link may look delayed first and the same pill
  // says "Network delay" until it recovers (a network fault outranks a still picture), so the
  // session's seconds go on until the pill has the title, within a generous real bound.
  shared->script->StopVideo(true);
  const auto titled = [&] {
    const Layer* pill = area->GetScene().Find("stalePicture");
    if (!pill)
      return false;
    for (const Node& node : pill->nodes)
      if (node.kind == NodeKind::text && node.text == "The screen has stopped updating")
        return true;
    return false;
  };
  bool stale = false;
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !stale && std::chrono::steady_clock::now() < end;) {
    pump([] { return false; }, 100ms);
    exec.Advance(1000ms);
    stale = pump(titled, 200ms);
  }
  EXPECT_TRUE(stale) << "no stale pill titled for a stopped picture";

  manager->Disconnect();
  exec.RunPending();
  area.reset();
  gtk_widget_destroy(window);
  while (gtk_events_pending())
    gtk_main_iteration_do(FALSE);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

} // namespace
} // namespace Quorvane::Overlay
