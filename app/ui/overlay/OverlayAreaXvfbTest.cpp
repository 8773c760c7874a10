// The overlay as a real widget over a stand-in stream view, under Xvfb: it shows what the scene
// says, clicks outside its controls reach the view beneath, its buttons keep theirs, hover is held
// per owner, and nothing is repainted while nothing changes.
#include "app/ui/overlay/OverlayArea.h"

#include "platform/core/testing/ManualExecutor.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <tuple>

namespace Quorvane::Overlay {
namespace {

void Pump(int milliseconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
}

// Turns the loop until `done` holds (false when it never did within a generous bound).
bool PumpUntil(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (gtk_events_pending())
      gtk_main_iteration_do(FALSE);
    g_usleep(2000);
  }
  return done();
}

struct Rig {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr; // the stream view's stand-in: white, counts presses
  int viewPresses = 0;
  Platform::LocalInputHold hold;
  OverlayHover hover{hold};
  Platform::GlibMainExecutor main; // the poll runs as the pumped loop turns
  OverlayInputs inputs;
  int reclaims = 0, cancels = 0;
  std::vector<std::string> logs;
  std::unique_ptr<OverlayArea> area;
  double clock = 1000; // the animation clock, moved by hand
  std::vector<std::pair<std::optional<Rect>, Rect>> tabFrames;

  // Quiet: nothing over the view when the area is first shown.
  explicit Rig(bool quiet = false) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 400);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    view = gtk_event_box_new();
    gtk_widget_set_app_paintable(view, TRUE);
    g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 1, 1, 1);
                       cairo_paint(cr);
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton*, Rig* rig) -> gboolean {
                       ++rig->viewPresses;
                       return TRUE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(overlay), view);
    inputs.connection = Connection::connected;
    inputs.pictureStale = !quiet;
    inputs.pictureStaleSeconds = 3;
    if (!quiet)
      inputs.audioNoticeMask = 1;
    OverlayArea::Environment env{
        .kind = OverlayArea::Kind::mainWindow,
        .inputs = [this] { return inputs; },
        .now = [] { return 100.0; },
        .optionalAnimationClock = [this] { return clock; },
        .log = [this](std::string_view line) { logs.emplace_back(line); },
        .tabFrameIfAny = [this](std::optional<Rect> tab,
                                Rect surface) { tabFrames.emplace_back(tab, surface); }};
    env.actions.audioReclaim = [this] { ++reclaims; };
    env.actions.cancelReconnect = [this] { ++cancels; };
    env.resources = std::filesystem::path(QV_SOURCE_RESOURCES) / "pictures";
    area = std::make_unique<OverlayArea>(main, hover, env);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), area->Widget());
    gtk_widget_show_all(window);
    // The pills and the banner have faded in.
    clock += LayerFades::kSeconds;
    area->Tick();
    Painted(0);
  }
  // The area has painted since it had made `before` paints (the animation clock is moved by hand,
  // so a frame clock still running draws the same scene again): a shot shows the change, and the
  // server has carried out every request made before it (the input shape among them) ahead of
  // any input a tool makes next.
  void Painted(size_t before) {
    EXPECT_TRUE(PumpUntil([&] { return area->Paints() > before; })) << "the area did not paint";
    gdk_display_sync(gtk_widget_get_display(window));
  }
  // The injected clock moves on past every fade (and the tab's and the reconfiguring change).
  void Settle() {
    clock += 1.0;
    area->Tick();
  }
  ~Rig() {
    area.reset();
    gtk_widget_destroy(window);
    Pump(20);
  }
  GdkPixbuf* Shot() {
    GdkWindow* w = gtk_widget_get_window(window);
    return gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  }
  // Real pointer input through the X server (xdotool), so the input shape decides who gets it.
  void Click(double x, double y) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    Tool({"xdotool", "mousemove", std::to_string(ox + static_cast<int>(x)),
          std::to_string(oy + static_cast<int>(y)), "click", "1"});
    Sync(window);
  }
  // The input xdotool made has been handled: xdotool has ended (the server has carried out its
  // requests), so a property changed on the window now comes back as a notice after every event
  // that input made, and the toolkit hands its events on in order (a frame in progress holds
  // them all alike).
  static void Sync(GtkWidget* window) {
    static const char* const kName = "QUORVANE_TEST_SYNC";
    bool seen = false;
    gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
    const gulong id = g_signal_connect(
        window, "property-notify-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventProperty* event, bool* seen) -> gboolean {
          if (event->atom == gdk_atom_intern_static_string(kName))
            *seen = true;
          return FALSE;
        }),
        &seen);
    const guchar value = '1';
    gdk_property_change(gtk_widget_get_window(window), gdk_atom_intern_static_string(kName),
                        gdk_atom_intern_static_string("STRING"), 8, GDK_PROP_MODE_REPLACE, &value,
                        1);
    EXPECT_TRUE(PumpUntil([&] { return seen; })) << "the server's notice never came";
    g_signal_handler_disconnect(window, id);
  }
  static void Tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                          G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &pid, nullptr));
    bool exited = false;
    guint watch = g_child_watch_add(
        pid,
        [](GPid p, gint, gpointer done) {
          *static_cast<bool*>(done) = true;
          g_spawn_close_pid(p);
        },
        &exited);
    // Generous: a sanitized build on a loaded machine is slow, and this checks no speed.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exited && std::chrono::steady_clock::now() < end)
      gtk_main_iteration_do(FALSE), g_usleep(1000);
    if (!exited) {
      // The watch points at `exited` on this stack: it must not fire after we return.
      g_source_remove(watch);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      g_spawn_close_pid(pid);
      ADD_FAILURE() << args[0] << " did not finish";
    }
  }
  const Node* Text(const std::string& text) {
    for (const Layer& layer : area->GetScene().layers)
      for (const Node& node : layer.nodes)
        if (node.kind == NodeKind::text && node.text == text)
          return &node;
    return nullptr;
  }
};

int GreenAt(GdkPixbuf* pixbuf, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                    x * gdk_pixbuf_get_n_channels(pixbuf);
  return p[1];
}

class OverlayAreaXvfb : public ::testing::Test {
protected:
  void SetUp() override {
    if (!g_find_program_in_path("xdotool"))
      GTEST_SKIP() << "xdotool missing";
    std::string error;
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  }
};

TEST_F(OverlayAreaXvfb, DrawsTheSceneAndLetsOtherClicksThrough) {
  Rig rig;
  ASSERT_EQ(gtk_widget_get_allocated_width(rig.area->Widget()), 800);
  // A notch pushes the banner below the pill (both would hang at 12 otherwise).
  size_t paints = rig.area->Paints();
  rig.area->Update([](WindowFacts& f) { f.screenTopInset = 60; });
  rig.Painted(paints);
  const Layer* pill = rig.area->GetScene().Find("stalePicture");
  ASSERT_NE(pill, nullptr);
  GdkPixbuf* shot = rig.Shot();
  ASSERT_NE(shot, nullptr);
  const Rect& capsule = pill->nodes.front().frame;
  EXPECT_NEAR(GreenAt(shot, static_cast<int>(capsule.x + capsule.height / 2 + 2),
                      static_cast<int>(capsule.y + 3)),
              64, 3);
  EXPECT_EQ(GreenAt(shot, 5, 390), 255); // the view beneath shows elsewhere
  g_object_unref(shot);

  // A click on the pill reaches the view; one on the banner's button is the overlay's.
  rig.Click(capsule.x + capsule.height / 2 + 2, capsule.y + 3);
  EXPECT_EQ(rig.viewPresses, 1);
  const Node* use = rig.Text("Use Quorvane audio");
  ASSERT_NE(use, nullptr);
  rig.Click(use->frame.x + 3, use->frame.y + use->frame.height / 2);
  EXPECT_EQ(rig.reclaims, 1);
  EXPECT_EQ(rig.viewPresses, 1);
  // The banner's body takes the click too, without an action.
  const Node& banner = rig.area->GetScene().Find("audioDefaultsBanner")->nodes.front();
  rig.Click(banner.frame.x + banner.frame.height / 2 + 4, banner.frame.y + banner.frame.height / 2);
  EXPECT_EQ(rig.viewPresses, 1);
  EXPECT_EQ(rig.reclaims, 1);
}

// Shown with nothing drawn on it, the area must already let every click through to the view (a
// fresh window takes all input until it is given a shape), and again once its banner goes.
TEST_F(OverlayAreaXvfb, AnAreaShownEmptyLetsEveryClickThrough) {
  Rig rig(/*quiet=*/true);
  ASSERT_TRUE(InputShapeRects(rig.area->GetScene()).empty());
  // What it draws, for the stream view beneath to put its pictures around: nothing yet.
  auto drawn = [&] {
    return static_cast<cairo_region_t*>(
        g_object_get_data(G_OBJECT(rig.area->Widget()), "quorvane-drawn-region"));
  };
  ASSERT_NE(drawn(), nullptr);
  EXPECT_TRUE(cairo_region_is_empty(drawn()));
  rig.Click(400, 200);
  rig.Click(5, 390);
  EXPECT_EQ(rig.viewPresses, 2);
  rig.inputs.audioNoticeMask = 1;
  size_t paints = rig.area->Paints();
  rig.area->Refresh();
  rig.Settle();
  rig.Painted(paints);
  const Layer* layer = rig.area->GetScene().Find("audioDefaultsBanner");
  ASSERT_NE(layer, nullptr);
  const Rect banner = layer->nodes.front().frame; // a copy: the scene is rebuilt below
  EXPECT_EQ(cairo_region_contains_point(drawn(), int(banner.x + banner.width / 2),
                                        int(banner.y + banner.height / 2)),
            TRUE);
  EXPECT_EQ(cairo_region_contains_point(drawn(), 5, 390), FALSE);
  rig.Click(banner.x + banner.height / 2 + 4, banner.y + banner.height / 2);
  EXPECT_EQ(rig.viewPresses, 2);
  rig.inputs.audioNoticeMask.reset();
  paints = rig.area->Paints();
  rig.area->Refresh();
  rig.Settle();
  rig.Painted(paints);
  rig.Click(banner.x + banner.height / 2 + 4, banner.y + banner.height / 2);
  EXPECT_EQ(rig.viewPresses, 3);
  EXPECT_TRUE(cairo_region_is_empty(drawn()));
}

TEST_F(OverlayAreaXvfb, HoverIsHeldPerOwnerAndReleasedWhenTheBannerGoes) {
  Rig rig;
  const Node& banner = rig.area->GetScene().Find("audioDefaultsBanner")->nodes.front();
  rig.area->PointerMoved(banner.frame.x + 20, banner.frame.y + 4);
  EXPECT_TRUE(rig.hold.OverlayHover());
  // Another window's panel holds the pointer as well (two windows, one hold).
  rig.hover.Set("developerPanel@1", true);
  rig.inputs.audioNoticeMask.reset(); // the banner leaves under the pointer
  rig.area->Refresh();
  // It fades out, but takes the pointer no longer.
  ASSERT_NE(rig.area->GetScene().Find("audioDefaultsBanner"), nullptr);
  EXPECT_TRUE(rig.area->GetScene().Find("audioDefaultsBanner")->hits.empty());
  EXPECT_FALSE(rig.hover.Holds("audioBanner@main"));
  rig.Settle();
  EXPECT_EQ(rig.area->GetScene().Find("audioDefaultsBanner"), nullptr);
  EXPECT_TRUE(rig.hold.OverlayHover()); // the other owner still holds it
  rig.hover.Set("developerPanel@1", false);
  EXPECT_FALSE(rig.hold.OverlayHover());
}

TEST_F(OverlayAreaXvfb, HoverReturnsAfterTheRevealLetsGoWhileThePointerStays) {
  Rig rig;
  const Node& banner = rig.area->GetScene().Find("audioDefaultsBanner")->nodes.front();
  rig.area->PointerMoved(banner.frame.x + 20, banner.frame.y + 4);
  ASSERT_TRUE(rig.hold.OverlayHover());
  rig.hover.Clear(); // the menu strip took the pointer
  EXPECT_FALSE(rig.hold.OverlayHover());
  // The pointer moves on inside the banner: it is the overlay's again, not the machine's.
  rig.area->PointerMoved(banner.frame.x + 22, banner.frame.y + 5);
  EXPECT_TRUE(rig.hold.OverlayHover());
  EXPECT_TRUE(rig.hover.Holds("audioBanner@main"));
  rig.area->PointerLeft();
  EXPECT_FALSE(rig.hold.OverlayHover());
}

TEST_F(OverlayAreaXvfb, TabFadeAndReconfiguringChangeRunOnTheAnimationClock) {
  Rig rig;
  rig.inputs.pictureStale = false;
  rig.inputs.audioNoticeMask.reset();
  rig.area->Refresh();
  rig.Settle();
  rig.area->Update([](WindowFacts& f) { f.isFullscreen = true; });
  auto tabFill = [&] { return rig.area->GetScene().Find("menuTab")->nodes.front().fill.a; };
  EXPECT_NEAR(tabFill(), 0.15, 1e-9);
  rig.area->PointerMoved(400, 2); // onto the tab: it eases to its hover look over 0.15 s
  EXPECT_NEAR(tabFill(), 0.15, 1e-9);
  EXPECT_TRUE(rig.area->FrameClockRunning());
  rig.clock += 0.075;
  EXPECT_TRUE(rig.area->Tick());
  EXPECT_NEAR(tabFill(), 0.15 + 0.15 * 0.75, 1e-9);
  rig.clock += 0.075;
  EXPECT_FALSE(rig.area->Tick());
  EXPECT_NEAR(tabFill(), 0.3, 1e-9);
  // The picture under the tab turns dark: the look fades the same way.
  rig.area->Update([](WindowFacts& f) { f.tabDark = true; });
  rig.clock += 0.15;
  rig.area->Tick();
  EXPECT_EQ(rig.area->GetScene().Find("menuTab")->nodes.front().fill, (Rgba{1, 1, 1, 0.36}));

  // The signing-in pill moves down with the reconfiguring pill over 0.9 s, ease in and out.
  rig.area->PointerLeft();
  rig.inputs.signingIn = true;
  rig.area->Refresh();
  auto signingTop = [&] { return rig.area->GetScene().Find("signingIn")->nodes.front().frame.y; };
  EXPECT_DOUBLE_EQ(signingTop(), 12);
  rig.inputs.desktopReconfiguring = true;
  rig.area->Refresh();
  EXPECT_DOUBLE_EQ(signingTop(), 12);
  rig.clock += 0.45;
  rig.area->Tick();
  EXPECT_NEAR(signingTop(), 32, 1e-9);
  EXPECT_NEAR(rig.area->GetScene().Find("reconfiguring")->nodes.front().opacity, 0.5, 1e-9);
  rig.clock += 0.45;
  rig.area->Tick();
  EXPECT_DOUBLE_EQ(signingTop(), 52);
}

TEST_F(OverlayAreaXvfb, TabFrameIsReportedWhileTheTabShowsAndClearedWhenItLeaves) {
  Rig rig;
  rig.tabFrames.clear();
  rig.area->Update([](WindowFacts& f) { f.isFullscreen = true; });
  ASSERT_EQ(rig.tabFrames.size(), 1u);
  EXPECT_EQ(rig.tabFrames.back().first, (Rect{378, 0, 44, 28}));
  EXPECT_EQ(rig.tabFrames.back().second, (Rect{0, 0, 800, 400}));
  rig.area->Update([](WindowFacts& f) { f.tabHovered = false; }); // nothing moved: no report
  EXPECT_EQ(rig.tabFrames.size(), 1u);
  rig.area->Update([](WindowFacts& f) { f.menuRevealed = true; });
  ASSERT_EQ(rig.tabFrames.size(), 2u);
  EXPECT_EQ(rig.tabFrames.back().first, std::nullopt);
}

// What the area tells the stream view beneath it draws: the full-screen tab's shape reaches
// above the window but only its clip shows, so the region is that clip (with no rows above the
// top); small as it is, the tab's pixels come with it, placed by their device offset. A layer
// faded out to nothing covers nothing; a large scene hands over no pixels.
// The extents of what the area tells the view beneath it draws, and the pixels it hands over.
cairo_rectangle_int_t DrawnBox(const Rig& rig) {
  cairo_rectangle_int_t box{};
  cairo_region_get_extents(static_cast<cairo_region_t*>(g_object_get_data(
                               G_OBJECT(rig.area->Widget()), "quorvane-drawn-region")),
                           &box);
  return box;
}
cairo_surface_t* DrawnPixels(const Rig& rig) {
  return static_cast<cairo_surface_t*>(
      g_object_get_data(G_OBJECT(rig.area->Widget()), "quorvane-drawn-pixels"));
}
// The alpha of the handed-over pixels at (x, y) of the image.
int DrawnAlpha(const Rig& rig, int x, int y) {
  cairo_surface_t* image = DrawnPixels(rig);
  if (!image)
    return -1;
  return cairo_image_surface_get_data(image)[y * cairo_image_surface_get_stride(image) + x * 4 + 3];
}

TEST_F(OverlayAreaXvfb, TheDrawnRegionIsWhatShowsAndSmallOnesComeWithTheirPixels) {
  Rig rig(true);
  auto region = [&] { return DrawnBox(rig); };
  auto pixels = [&] { return DrawnPixels(rig); };
  EXPECT_EQ(region().width, 0);
  EXPECT_EQ(pixels(), nullptr);
  rig.area->Update([](WindowFacts& f) { f.isFullscreen = true; });
  rig.Settle();
  const Layer* tab = rig.area->GetScene().Find("menuTab");
  ASSERT_NE(tab, nullptr);
  ASSERT_TRUE(tab->nodes.front().clip.has_value());
  const Rect clip = *tab->nodes.front().clip;
  const cairo_rectangle_int_t box = region();
  EXPECT_EQ(box.y, 0);
  EXPECT_EQ(box.x, int(std::floor(clip.x)));
  EXPECT_EQ(box.width, int(std::ceil(clip.MaxX())) - box.x);
  EXPECT_EQ(box.height, int(std::ceil(clip.MaxY())));
  cairo_surface_t* image = pixels();
  ASSERT_NE(image, nullptr);
  const int scale = gtk_widget_get_scale_factor(rig.area->Widget());
  double dx = 0, dy = 0;
  cairo_surface_get_device_offset(image, &dx, &dy);
  EXPECT_EQ(int(-dx), box.x * scale);
  EXPECT_EQ(int(-dy), box.y * scale);
  EXPECT_EQ(cairo_image_surface_get_width(image), box.width * scale);
  EXPECT_EQ(cairo_image_surface_get_height(image), box.height * scale);
  // The tab itself is drawn there: its middle is opaque.
  const uint8_t* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  const int mx = cairo_image_surface_get_width(image) / 2, my = 1;
  EXPECT_GT(data[my * stride + mx * 4 + 3], 0) << "the tab's middle is not drawn";
  // A scene drawn over most of the window hands over no pixels: GTK paints it.
  rig.inputs.pictureStale = true;
  rig.inputs.pictureStaleSeconds = 3;
  rig.inputs.showWatermark = true;
  rig.area->Refresh();
  rig.Settle();
  EXPECT_GT(region().width, 256);
  EXPECT_EQ(pixels(), nullptr);
}

// The pixels handed over are the scene as it stands at each frame: the tab easing to its hover
// look hands over each step of it, a pill fading in from nothing covers nothing until it shows,
// and once the tab has gone with full screen nothing is left to lay over the pictures.
TEST_F(OverlayAreaXvfb, TheHandedOverPixelsFollowTheSceneFrameByFrame) {
  Rig rig(true);
  rig.area->Update([](WindowFacts& f) { f.isFullscreen = true; });
  rig.Settle();
  ASSERT_NE(DrawnPixels(rig), nullptr);
  // The tab's middle, in the image (its top row lies at the window's top).
  const int mx = cairo_image_surface_get_width(DrawnPixels(rig)) / 2, my = 1;
  const int rest = DrawnAlpha(rig, mx, my);
  EXPECT_NEAR(rest, 0.15 * 255, 3);
  rig.area->PointerMoved(DrawnBox(rig).x + DrawnBox(rig).width / 2.0, 2);
  rig.clock += 0.075;
  rig.area->Tick();
  EXPECT_NEAR(DrawnAlpha(rig, mx, my), (0.15 + 0.15 * 0.75) * 255, 3) << "half way to hovered";
  rig.clock += 0.075;
  rig.area->Tick();
  EXPECT_NEAR(DrawnAlpha(rig, mx, my), 0.3 * 255, 3) << "hovered";
  rig.area->PointerLeft();
  rig.Settle();
  EXPECT_EQ(DrawnAlpha(rig, mx, my), rest);

  // A pill that fades in is at nothing at first: the region is still the tab's alone.
  const cairo_rectangle_int_t tab = DrawnBox(rig);
  rig.inputs.signingIn = true;
  rig.area->Refresh();
  const Layer* pill = rig.area->GetScene().Find("signingIn");
  ASSERT_NE(pill, nullptr);
  ASSERT_EQ(pill->nodes.front().opacity, 0);
  cairo_rectangle_int_t box = DrawnBox(rig);
  EXPECT_EQ(std::tie(box.x, box.y, box.width, box.height),
            std::tie(tab.x, tab.y, tab.width, tab.height));
  rig.clock += LayerFades::kSeconds / 2;
  rig.area->Tick();
  box = DrawnBox(rig);
  EXPECT_GT(box.y + box.height, tab.y + tab.height) << "the pill half faded in covers nothing";

  // Out of full screen the tab and the pill go: no pixels stay to be laid over the pictures.
  rig.inputs.signingIn = false;
  rig.area->Refresh();
  rig.area->Update([](WindowFacts& f) { f.isFullscreen = false; });
  rig.Settle();
  EXPECT_EQ(DrawnBox(rig).width, 0);
  EXPECT_EQ(DrawnPixels(rig), nullptr);
}

TEST_F(OverlayAreaXvfb, EscapeCancelsOnlyWhileTheReconnectOverlayShows) {
  Rig rig;
  EXPECT_FALSE(rig.area->EscapePressed());
  rig.inputs = OverlayInputs{};
  rig.inputs.connection = Connection::reconnecting;
  rig.inputs.showReconnectOverlay = true;
  rig.inputs.reconnectTitle = "Reconnecting\u2026";
  rig.area->Refresh();
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(rig.window), &ox, &oy);
  Rig::Tool({"xdotool", "mousemove", std::to_string(ox + 400), std::to_string(oy + 300)});
  Rig::Tool({"xdotool", "key", "Escape"});
  Rig::Sync(rig.window);
  EXPECT_EQ(rig.cancels, 1);
  // Reconnected: the pill (in full after its fade-in) fades out on the held animation clock, but
  // the key is no longer ours.
  rig.clock += 2;
  rig.area->Tick();
  rig.inputs.connection = Connection::connected;
  rig.inputs.showReconnectOverlay = false;
  rig.area->Refresh();
  ASSERT_NE(rig.area->GetScene().Find("reconnect"), nullptr);
  EXPECT_FALSE(rig.area->EscapePressed());
  EXPECT_EQ(rig.cancels, 1);
}

// The words the reconnect pill draws are on the record once each time they change, so a run of
// the program shows which party it told the person was failing.
TEST_F(OverlayAreaXvfb, ReconnectPillWordsAreToldOncePerChange) {
  Rig rig;
  rig.inputs = OverlayInputs{};
  rig.inputs.connection = Connection::reconnecting;
  rig.inputs.showReconnectOverlay = true;
  rig.inputs.reconnectTitle = "Reconnecting\u2026";
  rig.inputs.reconnectDetail = "Your stream will resume automatically.";
  rig.logs.clear();
  rig.area->Refresh();
  rig.area->Refresh();
  rig.inputs.reconnectTitle = "Quorvane isn't answering\u2026";
  rig.area->Refresh();
  rig.area->Refresh();
  EXPECT_EQ(rig.logs, (std::vector<std::string>{
                          "[Overlay] reconnect pill shows: Reconnecting\u2026 | Your stream will "
                          "resume automatically. | Cancel",
                          "[Overlay] reconnect pill shows: Quorvane isn't answering\u2026 | Your "
                          "stream will resume automatically. | Cancel"}));
}

TEST_F(OverlayAreaXvfb, NothingIsRepaintedWhileNothingChanges) {
  Rig rig;
  rig.inputs = OverlayInputs{};
  rig.inputs.connection = Connection::connected;
  rig.inputs.showWatermark = true;
  rig.area->Refresh();
  rig.Settle();
  // The frame clock stops with a last drawing still queued, and nothing tells when that has
  // landed: the 200 ms let it, and the second after is a window for a repaint to turn up in.
  Pump(200);
  EXPECT_FALSE(rig.area->FrameClockRunning());
  size_t before = rig.area->Paints();
  Pump(1000);
  EXPECT_EQ(rig.area->Paints(), before);
  // A spinner keeps the frame clock running; its going stops it.
  rig.inputs.pictureStale = true;
  rig.area->Refresh();
  EXPECT_TRUE(rig.area->FrameClockRunning());
  rig.Settle();
  EXPECT_TRUE(rig.area->FrameClockRunning());
  rig.inputs.pictureStale = false;
  rig.area->Refresh();
  EXPECT_TRUE(rig.area->FrameClockRunning()); // the pill fades out
  rig.Settle();
  EXPECT_TRUE(PumpUntil([&] { return !rig.area->FrameClockRunning(); }));
}

// Each picture repaints the view beneath, and with it the area over it: the scene as drawn is laid
// over it again without being drawn anew, until the scene changes.
TEST_F(OverlayAreaXvfb, RepaintsBeneathReuseTheDrawnSceneUntilItChanges) {
  Rig rig(true);
  rig.inputs.audioNoticeMask = 1;
  rig.area->Refresh();
  rig.Settle();
  ASSERT_TRUE(PumpUntil([&] { return !rig.area->FrameClockRunning(); }));
  const Layer* banner = rig.area->GetScene().Find("audioDefaultsBanner");
  ASSERT_NE(banner, nullptr);
  const Rect body = banner->nodes.front().frame;
  const int x = static_cast<int>(body.x + body.height / 2 + 4);
  const int y = static_cast<int>(body.y + body.height / 2);
  auto repaintBeneath = [&rig] {
    const size_t paints = rig.area->Paints();
    gtk_widget_queue_draw(rig.view);
    return PumpUntil([&] { return rig.area->Paints() > paints; });
  };
  ASSERT_TRUE(repaintBeneath());
  const size_t draws = rig.area->SceneDraws();
  GdkPixbuf* shot = rig.Shot();
  ASSERT_NE(shot, nullptr);
  const int bannerGreen = GreenAt(shot, x, y);
  EXPECT_LT(bannerGreen, 250); // the banner, not the white view
  g_object_unref(shot);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(repaintBeneath());
  EXPECT_EQ(rig.area->SceneDraws(), draws);
  shot = rig.Shot();
  ASSERT_NE(shot, nullptr);
  EXPECT_NEAR(GreenAt(shot, x, y), bannerGreen, 2); // still there, over the repainted view
  g_object_unref(shot);

  // The banner goes and a watermark comes: the scene is drawn anew, and the view shows where the
  // banner was.
  rig.inputs.audioNoticeMask.reset();
  rig.inputs.showWatermark = true;
  rig.area->Refresh();
  rig.Settle();
  ASSERT_TRUE(PumpUntil([&] {
    return !rig.area->FrameClockRunning() && !rig.area->GetScene().Find("audioDefaultsBanner");
  }));
  ASSERT_TRUE(repaintBeneath());
  EXPECT_GT(rig.area->SceneDraws(), draws);
  shot = rig.Shot();
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(GreenAt(shot, x, y), 255);
  g_object_unref(shot);
}

TEST_F(OverlayAreaXvfb, JoinCardLogsWhenShownAndTapped) {
  Rig rig;
  std::vector<std::pair<std::string, bool>> answers;
  rig.inputs = OverlayInputs{};
  rig.inputs.connection = Connection::connected;
  rig.inputs.joinPrompt = JoinRecord{"Laptop", 109.2};
  rig.area.reset();
  // A fresh area with the join answers wired.
  OverlayArea::Environment env{
      .inputs = [&rig] { return rig.inputs; },
      .now = [] { return 100.0; },
      .log = [&rig](std::string_view line) { rig.logs.emplace_back(line); }};
  env.actions.joinAnswer = [&answers](const std::string& kind, bool primary) {
    answers.emplace_back(kind, primary);
  };
  env.resources = std::filesystem::path(QV_SOURCE_RESOURCES) / "pictures";
  rig.area = std::make_unique<OverlayArea>(rig.main, rig.hover, env);
  gtk_overlay_add_overlay(GTK_OVERLAY(gtk_bin_get_child(GTK_BIN(rig.window))), rig.area->Widget());
  gtk_widget_show_all(rig.window);
  // Drawn (its clickable parts are known then) and the card told.
  ASSERT_TRUE(PumpUntil([&] { return rig.area->Paints() > 0 && !rig.logs.empty(); }));
  EXPECT_EQ(rig.logs,
            std::vector<std::string>{"[SessionJoin] card shown: Laptop wants to connect"});
  const Node* disconnect = rig.Text("Disconnect them");
  ASSERT_NE(disconnect, nullptr);
  rig.Click(disconnect->frame.x + disconnect->frame.width / 2, disconnect->frame.y + 2);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::make_pair(std::string("prompt"), false));
  EXPECT_EQ(rig.logs.back(), "[SessionJoin] card tapped: Disconnect them");
  EXPECT_EQ(rig.viewPresses, 0); // the scrim is modal
}

// An area in a window of its own on a manual executor, counting each read of its inputs.
struct PollRig {
  Platform::ManualExecutor main;
  Platform::LocalInputHold hold;
  OverlayHover hover{hold};
  OverlayInputs inputs;
  int reads = 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::unique_ptr<OverlayArea> area;

  explicit PollRig(int pollMilliseconds) {
    inputs.connection = Connection::connected;
    OverlayArea::Environment env{.inputs =
                                     [this] {
                                       ++reads;
                                       return inputs;
                                     },
                                 .now = [] { return 100.0; },
                                 .optionalAnimationClock = [] { return 1000.0; },
                                 .resources =
                                     std::filesystem::path(QV_SOURCE_RESOURCES) / "pictures",
                                 .log = [](std::string_view) {},
                                 .pollMilliseconds = pollMilliseconds};
    area = std::make_unique<OverlayArea>(main, hover, env);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_container_add(GTK_CONTAINER(window), area->Widget());
    Show();
  }
  ~PollRig() {
    area.reset();
    gtk_widget_destroy(window);
    Pump(20);
  }
  void Show() {
    gtk_widget_show_all(window);
    EXPECT_TRUE(PumpUntil([this] { return gtk_widget_get_mapped(area->Widget()); }));
  }
  // What a window manager tells a window it minimises or restores.
  void Minimised(bool on) {
    GdkEvent* event = gdk_event_new(GDK_WINDOW_STATE);
    event->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->window_state.changed_mask = GDK_WINDOW_STATE_ICONIFIED;
    event->window_state.new_window_state = on ? GDK_WINDOW_STATE_ICONIFIED : GdkWindowState(0);
    gtk_widget_event(window, event);
    gdk_event_free(event);
  }
  void MakeStale() {
    inputs.pictureStale = true;
    inputs.pictureStaleSeconds = 3;
  }
  bool ShowsStale() const { return area->GetScene().Find("stalePicture") != nullptr; }
};

// The inputs are read again on the executor's clock at the interval asked for (never more often
// than every 10 ms), so a change shows with no Refresh; once the area is gone nothing reads them.
TEST_F(OverlayAreaXvfb, InputsAreReadEveryPollUntilTheAreaGoes) {
  struct Row {
    int asked, every;
  };
  for (const Row& r : {Row{250, 250}, Row{0, 10}}) {
    SCOPED_TRACE(r.asked);
    PollRig rig(r.asked);
    const int made = rig.reads;
    rig.MakeStale();
    rig.main.Advance(std::chrono::milliseconds(r.every - 1));
    EXPECT_EQ(rig.reads, made);
    EXPECT_FALSE(rig.ShowsStale());
    rig.main.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(rig.reads, made + 1);
    EXPECT_TRUE(rig.ShowsStale());
    rig.area.reset();
    EXPECT_EQ(rig.main.TimerCount(), 0u);
    rig.main.Advance(std::chrono::seconds(1));
    EXPECT_EQ(rig.reads, made + 1);
  }
}

// Off the screen (its window hidden, or minimised) the area reads nothing and holds no timer, so
// a minimised program does not wake for it; back on the screen it reads at once, so nothing it
// shows is stale, and polls again.
TEST_F(OverlayAreaXvfb, ThePollRestsWhileTheAreaIsOffTheScreen) {
  struct Row {
    const char* name;
    std::function<void(PollRig&)> hide, show;
  };
  const Row rows[] = {
      {"hidden", [](PollRig& r) { gtk_widget_hide(r.window); }, [](PollRig& r) { r.Show(); }},
      {"minimised", [](PollRig& r) { r.Minimised(true); }, [](PollRig& r) { r.Minimised(false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PollRig rig(100);
    ASSERT_TRUE(rig.area->Polling());
    row.hide(rig);
    EXPECT_FALSE(rig.area->Polling());
    EXPECT_EQ(rig.main.TimerCount(), 0u);
    const int before = rig.reads;
    rig.MakeStale();
    rig.main.Advance(std::chrono::seconds(2));
    EXPECT_EQ(rig.reads, before);
    row.show(rig);
    EXPECT_EQ(rig.reads, before + 1);
    EXPECT_TRUE(rig.ShowsStale());
    EXPECT_TRUE(rig.area->Polling());
    rig.main.Advance(std::chrono::milliseconds(100));
    EXPECT_EQ(rig.reads, before + 2);
  }
}

} // namespace
} // namespace Quorvane::Overlay
