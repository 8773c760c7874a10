// The program's stream windows with their overlay views over a live session: the real session
// controller over the transport against the lab machine playing its fixture stream, the decoded
// pictures drawn by the real views, the developer HUD drawn by the overlay from the HUD's own
// frames, all under an Xvfb this test starts. The screenshots are kept as test artefacts.
#include "app/entry/ProgramOverlays.h"
#include "app/entry/ProgramWindows.h"
#include "app/entry/ProgramWindowsTestNeighbours.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "app/logging/CSLog.h"
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/ControllerRelease.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "app/ui/overlay/MenuHint.h"
#include "app/ui/overlay/StreamOverlays.h"
#include "lab/up/LabWorld.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/settings/Settings.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry {
namespace {

using Kind = Stream::ConnectionState::Kind;

using Platform::Testing::RunUntil;

// Where screenshots are kept: $QV_TEST_ARTEFACTS, else the temporary folder.
std::filesystem::path ArtefactDir() {
  const char* dir = std::getenv("QV_TEST_ARTEFACTS");
  std::filesystem::path out = dir && *dir ? dir : std::filesystem::temp_directory_path();
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  return out;
}

struct Pixel {
  int r, g, b;
};
Pixel At(GdkPixbuf* shot, double x, double y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) +
                    static_cast<int>(y) * gdk_pixbuf_get_rowstride(shot) +
                    static_cast<int>(x) * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}

// A window's contents as the X server has them, kept under `name`.
GdkPixbuf* Shot(GtkWidget* toplevel, const std::string& name) {
  GdkWindow* own = gtk_widget_get_window(toplevel);
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(own, 0, 0, gdk_window_get_width(own), gdk_window_get_height(own));
  if (shot)
    gdk_pixbuf_save(shot, (ArtefactDir() / name).c_str(), "png", nullptr, nullptr);
  return shot;
}

// The titles of the program's other mapped toplevels that overlap `top` on the screen (a window
// left shown over a screen's window is what a screenshot of that place would show).
std::string OtherToplevelsOver(GtkWidget* top) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
  const int w = gtk_widget_get_allocated_width(top), h = gtk_widget_get_allocated_height(top);
  std::string out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* other = GTK_WIDGET(l->data);
    GdkWindow* window = gtk_widget_get_window(other);
    if (other == top || !window || !gtk_widget_get_mapped(other))
      continue;
    int ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    const int ow = gtk_widget_get_allocated_width(other),
              oh = gtk_widget_get_allocated_height(other);
    if (ox >= x + w || oy >= y + h || ox + ow <= x || oy + oh <= y)
      continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(other));
    out += std::string(out.empty() ? "" : ", ") + "\"" + (title ? title : "") + "\" at " +
           std::to_string(ox) + "," + std::to_string(oy) + " " + std::to_string(ow) + "x" +
           std::to_string(oh);
  }
  g_list_free(all);
  return out;
}

class ProgramOverlaysLab : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      GTEST_SKIP() << why;
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    home = (std::filesystem::temp_directory_path() / "quorvane-overlays-XXXXXX").string();
    ASSERT_NE(::mkdtemp(home.data()), nullptr);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  }
  // The lab machine with `monitors` screens, and the program's windows over `screens`.
  void Start(std::vector<Lab::StreamMonitorSpec> monitors, Platform::ScreenProvider* screens) {
    shared->options.monitors = std::move(monitors);
    Lab::LabWorldOptions options;
    options.stream = shared;
    world = std::make_unique<Lab::LabWorld>(std::move(options));
    ASSERT_TRUE(world->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world->CaFile().c_str(), 1);
    auto log = [logged = logged](std::string_view line) { logged->Add(line); };
    window = StreamWindow::Create({.main = &main,
                                   .clock = &Platform::SystemClock::Shared(),
                                   .settings = &settings,
                                   .log = log,
                                   .closeRequested = [] { return false; },
                                   .firstFrame = [] {}});
    program = std::make_unique<ProgramWindows>(neighbours.Unwatched(
        main, Platform::SystemClock::Shared(), settings, *screens, inputHold, window, log));
    Stream::BrokerEnvironment broker{
        .main = &main,
        .optionalSettings = &settings,
        .clock = &Platform::SystemClock::Shared(),
        .pool = &Stream::WorkerPool::Shared(),
        .log = [](std::string_view line) { CSLog::Shared().Write(line); }};
    auto managerEnv = standIns.Environment(main, Platform::SystemClock::Shared(), settings);
    program->FillSessionRoles(managerEnv);
    auto media = standIns.MediaParts();
    media.hudSampler = program->HudSampler();
    media.renderers = [this] { return program->RendererCounters(); };
    media.screens = screens;
    managerEnv.media = Stream::Testing::SessionStandIns::MediaSide(std::move(media));
    managerEnv.platform.log = log;
    managerEnv.links = standIns.Links(Stream::MakeBrokerLinkFactory(std::move(broker)));
    release.Watch(managerEnv);
    auto made = Stream::MakeStreamSession(std::move(managerEnv));
    manager = std::move(made.manager);
    features.emplace(made.features);
    window->SetManager(manager, features->media);
    // As the program: the tenant's tab as the settings keep it from an earlier run.
    tenantTab = std::make_unique<Overlay::TenantMenuTab>(settings, log);
    // No USB helper here; the network stays healthy, and no kiosk reveal takes the tab's click.
    AttachProgramOverlays(*program, manager, *features, main, inputHold, nullptr, health.Get(), log,
                          *tenantTab, [] { return false; });
    program->Bind(manager, *features);
    window->SetHooks(program.get());
    window->Show();
    manager->ConnectViaBroker(world->MachineId(), world->SessionToken(), {world->RendezvousUrl()},
                              "trace-overlays");
    ASSERT_TRUE(
        RunUntil([&] { return manager->GetConnectionState().kind == Kind::connected; }, 90));
  }
  void TearDown() override {
    if (manager)
      manager->Disconnect();
    if (program)
      program->Shutdown();
    if (window)
      window->SetHooks(nullptr);
    program.reset();
    window.reset();
    // A link lane may still hold the controller; the stand-ins must outlive its end.
    EXPECT_TRUE(release.ReleasePumping(manager, [] { RunUntil([] { return false; }, 0.01); }))
        << "the session controller was still alive 30 s after the test let go of it";
    RunUntil([] { return false; }, 0.1);
    world.reset();
    std::error_code ec;
    if (!home.empty())
      std::filesystem::remove_all(home, ec);
  }
  struct Probe {
    bool hasPanel = false;
    Overlay::Rect panel;
    double width = 0, height = 0;
    Pixel fill{0, 0, 0}, picture{0, 0, 0};
    // What the area had done when last read: a panel never painted differs from one painted over.
    size_t paints = 0;
    bool drawable = false;
    bool repainted = false; // the area painted after its window was raised for the screenshot
    std::string covering;   // the program's other mapped windows over the same place
    bool Holds() const {
      auto near = [](int v) { return v >= 8 && v <= 12; };
      return hasPanel && near(fill.r) && near(fill.g) && near(fill.b) &&
             picture.r + picture.g + picture.b > 60;
    }
  };
  // The panel's fill (0.039 grey) inside its rectangle, and the decoded picture (not the empty
  // view's black) away from it, read from a screenshot of the area's window. The screenshot is
  // taken again (the area found again: a window may be made anew) until both show, since a
  // loaded machine may take a while to paint.
  static Probe ProbeUntilShown(const std::function<Overlay::OverlayArea*()>& area,
                               const std::string& name) {
    Probe probe;
    RunUntil(
        [&] {
          Overlay::OverlayArea* a = area();
          const Overlay::Layer* hud = a ? a->GetScene().Find("hud") : nullptr;
          if (!hud || hud->nodes.empty())
            return false;
          GtkWidget* top = gtk_widget_get_toplevel(a->Widget());
          if (!gtk_widget_get_mapped(top))
            return false;
          // Windows filling the one X screen: the one read is raised (Xvfb keeps no hidden
          // pixels). What the raise uncovers holds the pixels of the window that was over it
          // until GTK paints it again, so the screenshot waits for the area's next paint (its
          // panel's figures repaint it every second).
          const size_t paintsAtRaise = a->Paints();
          gdk_window_raise(gtk_widget_get_window(top));
          probe.repainted = RunUntil([&] { return area() == a && a->Paints() > paintsAtRaise; }, 3);
          // The loop ran meanwhile: the area may have been made anew, its scene rebuilt.
          if (area() != a || !(hud = a->GetScene().Find("hud")) || hud->nodes.empty())
            return false;
          probe.covering = OtherToplevelsOver(top);
          GdkPixbuf* shot = Shot(top, name);
          if (!shot)
            return false;
          probe.hasPanel = true;
          probe.panel = hud->nodes.front().frame;
          probe.width = a->GetScene().width;
          probe.height = a->GetScene().height;
          probe.paints = a->Paints();
          probe.drawable = gtk_widget_is_drawable(a->Widget());
          probe.fill = At(shot, probe.panel.x + probe.panel.width - 6, probe.panel.MaxY() - 6);
          probe.picture = At(shot, probe.width * 0.1, probe.height * 0.6);
          g_object_unref(shot);
          if (probe.Holds())
            return true;
          RunUntil([] { return false; }, 0.2);
          return false;
        },
        30);
    return probe;
  }
  static void ExpectPanelOverPicture(const Probe& probe) {
    ASSERT_TRUE(probe.hasPanel);
    EXPECT_GT(probe.panel.x, probe.width / 2); // top right
    EXPECT_LT(probe.panel.y, 100);
    EXPECT_NEAR(probe.fill.r, 10, 2)
        << "the area painted " << probe.paints << " times, "
        << (probe.drawable ? "drawable" : "not drawable") << ", "
        << (probe.repainted ? "repainted" : "not repainted") << " after its window was raised; "
        << "other windows over it: " << (probe.covering.empty() ? "none" : probe.covering);
    EXPECT_NEAR(probe.fill.g, 10, 2);
    EXPECT_NEAR(probe.fill.b, 10, 2);
    EXPECT_GT(probe.picture.r + probe.picture.g + probe.picture.b, 60)
        << probe.picture.r << "," << probe.picture.g << "," << probe.picture.b;
  }

  // What the program's windows log (lines may come from any thread).
  struct Logged {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    size_t Count(const std::function<bool(const std::string&)>& matches) {
      std::lock_guard lock(mutex);
      return size_t(std::count_if(lines.begin(), lines.end(), matches));
    }
  };
  std::shared_ptr<Logged> logged = std::make_shared<Logged>();
  std::string home;
  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  std::shared_ptr<Lab::StreamMachineShared> shared = std::make_shared<Lab::StreamMachineShared>();
  std::unique_ptr<Lab::LabWorld> world;
  std::unique_ptr<Overlay::TenantMenuTab> tenantTab;
  Platform::LocalInputHold inputHold;
  Health::Testing::TestNetworkHealth health{main, Platform::SystemClock::Shared()};
  Quorvane::Entry::ProgramWindowsNeighbours neighbours;
  std::shared_ptr<StreamWindow> window;
  std::unique_ptr<ProgramWindows> program;
  Stream::Testing::SessionStandIns standIns{main, Platform::SystemClock::Shared()};
  Stream::Testing::ControllerRelease release;
  std::shared_ptr<Stream::StreamManager> manager;
  std::optional<Stream::SessionFeatures> features; // its feature parts
};

// The lab's colour bars: the probe beside the panel falls on the red one.
Lab::StreamMonitorSpec Bars(int16_t left = 0) {
  Lab::StreamMonitorSpec spec;
  spec.fixture = "1080p60";
  spec.left = left;
  return spec;
}

TEST_F(ProgramOverlaysLab, DeveloperPanelOverTheDecodedPictureAndTheStalePill) {
  Platform::GdkScreenProvider screens;
  ASSERT_NO_FATAL_FAILURE(Start({Bars()}, &screens));
  ASSERT_TRUE(RunUntil([&] { return window->FirstFrameShown(); }, 90));
  auto* area = program->Overlays()->MainArea();
  ASSERT_NE(area, nullptr);
  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  ExpectPanelOverPicture(ProbeUntilShown([&] { return area; }, "program-overlays-lab-hud.png"));
  // While pictures flow there is no stale pill; a starved machine may draw one for a moment when
  // a picture comes late, so the check is that it goes again while the video runs.
  EXPECT_TRUE(RunUntil([&] { return area->GetScene().Find("stalePicture") == nullptr; }, 30));

  // The machine's video pauses while its statistics still flow: the stale pill comes up, titled
  // for a stopped picture. On a loaded machine the link may go quiet first and the same pill
  // says "Network delay" until it recovers (a network fault outranks a still picture), so the
  // wait is for the title, not for the pill.
  shared->script->StopVideo(true);
  EXPECT_TRUE(RunUntil(
      [&] {
        const auto* pill = area->GetScene().Find("stalePicture");
        if (!pill)
          return false;
        for (const auto& node : pill->nodes)
          if (node.text == "The screen has stopped updating")
            return true;
        return false;
      },
      90));
}

// Every screen in a window of its own: each shows its monitor's decoded picture (with only the tab
// over it, laid over each picture as it is put) and then its own developer panel, and its
// connecting card goes with its first picture.
TEST_F(ProgramOverlaysLab, EachScreensWindowShowsItsPictureAndPanel) {
  Platform::FakeScreenProvider screens;
  settings.Set(Overlay::TenantMenuTab::kSettingsKey,
               nlohmann::json{{"shape", "tab"}, {"size", "standard"}, {"color", "#112233"}});
  Platform::Screen left, right;
  left.frame = left.workArea = {0, 0, 960, 1080};
  right.frame = right.workArea = {960, 0, 960, 1080};
  screens.screens = {left, right};
  settings.Set("useAllScreens", true);
  ASSERT_NO_FATAL_FAILURE(Start({Bars(), Bars(1920)}, &screens));
  ASSERT_TRUE(RunUntil([&] { return program->GetWindows()->PerMonitorWindows().size() == 2; }, 90));
  auto* overlays = program->Overlays();
  // The program brings them forward once the session shows (and again for windows made anew
  // after a layout change); here at once.
  auto shown = [&] {
    bool all = true;
    for (uint8_t monitor : {0, 1}) {
      auto* head = overlays->HeadArea(monitor);
      all = all && head && gtk_widget_is_visible(gtk_widget_get_toplevel(head->Widget()));
    }
    if (!all)
      program->GetWindows()->BringStreamWindowsToFront();
    return all;
  };
  ASSERT_TRUE(RunUntil(
      [&] { return shown() && !overlays->ConnectingArea(0) && !overlays->ConnectingArea(1); }, 90))
      << "a screen's window never showed its picture: monitor 0 "
      << (overlays->ConnectingArea(0) ? "waits" : "shows") << ", monitor 1 "
      << (overlays->ConnectingArea(1) ? "waits" : "shows") << ", frames received "
      << features->statistics.Snapshot().framesReceived;
  // Only the tab floats over each screen's pictures: each window's view lays it over every
  // picture as it puts it, and GTK paints nothing of the window for them.
  auto tabLaid = [](const std::string& line) {
    static const std::string kOnlyLaid = "painted by GTK none; laid over each picture ";
    const size_t at = line.find(kOnlyLaid);
    return at != std::string::npos && line.compare(at + kOnlyLaid.size(), 4, "none") != 0;
  };
  EXPECT_TRUE(RunUntil([&] { return logged->Count(tabLaid) >= 2; }, 30))
      << "a screen's window does not lay its tab over the pictures";
  manager->SetHudMode(Stream::StreamManager::HudMode::dev);
  for (uint8_t monitor : {0, 1}) {
    SCOPED_TRACE("monitor " + std::to_string(monitor));
    ExpectPanelOverPicture(
        ProbeUntilShown([&] { return overlays->HeadArea(monitor); },
                        "program-overlays-lab-monitor" + std::to_string(monitor) + ".png"));
  }

  // Each screen's tab is drawn in the tenant's colour: the stored one from the start, the one the
  // account side applies next at once, in every window.
  auto tabFill = [&](uint8_t monitor) -> std::optional<Overlay::Rgba> {
    auto* head = overlays->HeadArea(monitor);
    const Overlay::Layer* tab = head ? head->GetScene().Find("menuTab") : nullptr;
    if (!tab || tab->nodes.empty())
      return std::nullopt;
    return tab->nodes.front().fill;
  };
  auto near = [](std::optional<Overlay::Rgba> fill, int r, int g, int b) {
    return fill && std::lround(fill->r * 255) == r && std::lround(fill->g * 255) == g &&
           std::lround(fill->b * 255) == b;
  };
  for (uint8_t monitor : {0, 1})
    EXPECT_TRUE(near(tabFill(monitor), 0x11, 0x22, 0x33)) << "monitor " << int(monitor);
  const nlohmann::json next = {{"shape", "pill"}, {"size", "large"}, {"color", "#ff8800"}};
  tenantTab->Apply(&next);
  for (uint8_t monitor : {0, 1}) {
    EXPECT_TRUE(near(tabFill(monitor), 0xFF, 0x88, 0x00)) << "monitor " << int(monitor);
    EXPECT_EQ(overlays->HeadArea(monitor)->Facts().tabStyle.tenant, tenantTab->Spec());
  }
  if (auto* mainView = overlays->MainArea()) {
    EXPECT_EQ(mainView->Facts().tabStyle.tenant, tenantTab->Spec());
  }
}

} // namespace
} // namespace Quorvane::Entry
