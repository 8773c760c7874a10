// The stream windows as real GTK windows on an X server of their own.
#include "app/windows/GtkWindowSystem.h"
#include "app/windows/KioskFullscreenTestNeighbours.h"
#include "app/windows/LayoutFakes.h"
#include "app/windows/StreamWindows.h"
#include "app/windows/WindowFakes.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
// Last: Xlib's macros (None, Bool) would collide with names above.
#include <gdk/gdkx.h>

namespace Quorvane::Windows {
namespace {

using namespace std::chrono_literals;

// Runs the GTK main loop until `done` holds or the limit passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      ok = true;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// The window-manager functions the window offers (Motif hints: 2 resize, 4 move, 8 minimise,
// 16 maximise, 32 close); -1 when it names none.
long WindowFunctions(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk)
    return -1;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, GDK_WINDOW_XID(gdk), hints, 0, 5, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      !data)
    return -1;
  const auto* fields = reinterpret_cast<const unsigned long*>(data);
  const long functions = count >= 2 && (fields[0] & 1) ? long(fields[1]) : -1;
  XFree(data);
  return functions;
}

// GDK 3 leaves out RandR monitors that have no output of their own, so a screen split with
// "xrandr --setmonitor ... none" shows GTK one monitor; the two screens of the desk therefore come
// from a screen provider in memory, over one real 3840 x 1080 X screen.
// The size hints a window manager reads from the window (xprop's text); empty when unknown.
std::string SizeHints(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk)
    return {};
  std::string id = std::to_string(gdk_x11_window_get_xid(gdk));
  std::vector<char*> argv{const_cast<char*>("xprop"), const_cast<char*>("-id"), id.data(),
                          const_cast<char*>("WM_NORMAL_HINTS"), nullptr};
  gchar* out = nullptr;
  gint status = -1;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, &out, nullptr, &status, nullptr);
  std::string text = ran && out ? out : "";
  g_free(out);
  return text;
}

TEST(StreamWindowsXvfb, TwoScreensGetTwoRealWindowsAndAScreenLossFallsBackToOne) {
  Platform::Testing::XvfbDisplay::SetScreenGeometry("3840x1080x24");
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;

  GtkWidget* surface = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(surface, kStreamSurfaceTag);
  gtk_window_set_default_size(GTK_WINDOW(surface), 800, 600);

  Platform::GlibMainExecutor main;
  Platform::FakeScreenProvider screens;
  Platform::Screen left, right;
  left.frame = left.workArea = {0, 0, 1920, 1080};
  right.frame = right.workArea = {1920, 0, 1920, 1080};
  screens.screens = {right, left}; // the origin screen comes first all the same
  GtkWindowSystem windows(main, screens);
  int views = 0;
  windows.factories.streamView = [&views](uint8_t) {
    ++views;
    return gtk_drawing_area_new();
  };
  FakeStreamWindowsHost host;
  host.visible = false; // no picture yet
  RecordingLayoutLink link;
  LayoutFields fields;
  fields.useAllScreens = true;
  std::vector<std::string> lines;
  auto log = [&lines](std::string_view l) { lines.emplace_back(l); };
  KioskFullscreenNeighbours kioskNeighbours;
  KioskFullscreen kiosk(kioskNeighbours.Environment(windows, screens, log));
  auto sw =
      StreamWindows::Create({&main, &screens, &windows, &host, &link, &kiosk, log}, fields.State());

  // The session's stream window is up when the windows are made (before any picture): they come
  // up in its place, each going full screen once on its own screen.
  gtk_widget_show(surface);
  sw->PresentSession(false);
  sw->AnnounceSession(false);
  ASSERT_TRUE(PumpUntil([&] { return sw->PerMonitorWindows().size() == 2; }));
  EXPECT_EQ(views, 2);
  std::vector<std::string> titles;
  for (const auto& [id, ref] : sw->PerMonitorWindows()) {
    titles.emplace_back(gtk_window_get_title(windows.GetGtkWindow(ref)));
    EXPECT_EQ(windows.Tag(ref), kStreamHeadTag);
    EXPECT_NE(windows.OverlaySlot(ref), nullptr);
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Quorvane \u2014 Monitor 1", "Quorvane \u2014 Monitor 2"}));
  const WindowRef second = sw->PerMonitorWindows().at(1);
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(sw->PerMonitorWindows().begin(), sw->PerMonitorWindows().end(),
                       [&](const auto& head) { return kiosk.IsFullscreen(head.second); });
  }));
  int x = -1, y = -1;
  gtk_window_get_position(windows.GetGtkWindow(second), &x, &y);
  EXPECT_EQ(x, 1920);
  EXPECT_EQ(y, 0);
  for (const auto& [id, ref] : sw->PerMonitorWindows()) {
    EXPECT_FALSE(gtk_window_get_decorated(windows.GetGtkWindow(ref)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(windows.GetGtkWindow(ref))));
    // Locked to its screen's size, as the window manager reads it.
    const std::string hints = SizeHints(windows.GetGtkWindow(ref));
    EXPECT_NE(hints.find("program specified minimum size: 1920 by 1080"), std::string::npos)
        << hints;
    EXPECT_NE(hints.find("program specified maximum size: 1920 by 1080"), std::string::npos)
        << hints;
    // Offered no move (nor maximise): it can be closed and minimised.
    EXPECT_EQ(WindowFunctions(windows.GetGtkWindow(ref)), 2 | 8 | 32);
  }
  EXPECT_FALSE(gtk_widget_get_visible(surface));
  EXPECT_EQ(windows.FindTagged(kStreamSurfaceTag), windows.RefOf(GTK_WINDOW(surface)));

  ASSERT_TRUE(PumpUntil([&] { return !link.layouts.empty(); }));
  EXPECT_EQ(LayoutSignature(link.layouts.back()), "0:1920x1080@(0,0) 1:1920x1080@(1920,0)");
  EXPECT_FALSE(link.CommandsNumbered(kCommandSetDpi).empty());

  sw->MarkMonitorFrameSeen(1);
  // A user's close of a head window ends the app; the windows' own teardown does not.
  gtk_window_close(windows.GetGtkWindow(second));
  ASSERT_TRUE(PumpUntil([&] { return host.terminations == 1; }));

  screens.screens = {left};
  sw->ScreenParametersChanged();
  EXPECT_TRUE(sw->PerMonitorWindows().empty());
  EXPECT_FALSE(fields.useAllScreens);
  EXPECT_TRUE(host.stored.empty());
  EXPECT_EQ(host.terminations, 1);
  const size_t before = link.layouts.size();
  ASSERT_TRUE(PumpUntil([&] { return link.layouts.size() > before; }));
  EXPECT_EQ(link.layouts.back().size(), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[StreamManager] Screen count dropped to one; disabling useAllScreens"),
            lines.end());
  for (WindowRef ref : windows.Windows())
    EXPECT_NE(windows.Tag(ref), kStreamHeadTag);
  gtk_widget_destroy(surface);
}

// Runs xrandr on the test's server; false when it is missing or fails.
bool Xrandr(std::vector<std::string> args) {
  args.insert(args.begin(), "xrandr");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                nullptr, nullptr, nullptr, &status, &error);
  g_clear_error(&error);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

std::vector<std::string> Reasons(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("[StreamManager] Sent CLIENT_MONITORS", 0) == 0)
      out.push_back(l.substr(l.rfind('(') + 1, l.size() - l.rfind('(') - 2));
  return out;
}

// The screen split by RandR monitors on the real server, the screens read from GDK. GDK 3 leaves
// out a monitor without an output of its own, and Xvfb (like the dummy X driver) has one output,
// so where GDK shows fewer than two monitors the test says so and skips.
TEST(StreamWindowsXvfb, ARealRandrSplitGivesTwoWindowsAndLosingOneReannounces) {
  Platform::Testing::XvfbDisplay::SetScreenGeometry("3840x1080x24");
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  if (!g_find_program_in_path("xrandr"))
    GTEST_SKIP() << "xrandr missing";
  struct Split {
    ~Split() {
      Xrandr({"--delmonitor", "LEFT"});
      Xrandr({"--delmonitor", "RIGHT"});
    }
  } split;
  ASSERT_TRUE(Xrandr({"--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}));
  ASSERT_TRUE(Xrandr({"--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}));
  Platform::GdkScreenProvider screens;
  // The split reaches the screens from RandR itself: GDK 3 leaves out the monitor with no output.
  ASSERT_TRUE(PumpUntil([&] { return screens.All().size() == 2; }, 60s));

  GtkWidget* surface = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(surface, kStreamSurfaceTag);
  Platform::GlibMainExecutor main;
  GtkWindowSystem windows(main, screens);
  windows.factories.streamView = [](uint8_t) { return gtk_drawing_area_new(); };
  FakeStreamWindowsHost host;
  RecordingLayoutLink link;
  LayoutFields fields;
  fields.useAllScreens = true;
  std::vector<std::string> lines;
  auto log = [&lines](std::string_view l) { lines.emplace_back(l); };
  KioskFullscreenNeighbours kioskNeighbours;
  KioskFullscreen kiosk(kioskNeighbours.Environment(windows, screens, log));
  auto sw =
      StreamWindows::Create({&main, &screens, &windows, &host, &link, &kiosk, log}, fields.State());
  auto watch = WatchScreenChanges(main, [&sw] { sw->ScreenParametersChanged(); });

  sw->PresentSession(false);
  sw->AnnounceSession(false);
  ASSERT_TRUE(PumpUntil([&] { return sw->PerMonitorWindows().size() == 2; }));
  std::vector<std::string> titles;
  for (const auto& [id, ref] : sw->PerMonitorWindows())
    titles.emplace_back(gtk_window_get_title(windows.GetGtkWindow(ref)));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Quorvane \u2014 Monitor 1", "Quorvane \u2014 Monitor 2"}));
  ASSERT_TRUE(PumpUntil([&] { return !link.layouts.empty(); }));
  EXPECT_EQ(link.layouts.back().size(), 2u);
  EXPECT_FALSE(link.CommandsNumbered(kCommandSetDpi).empty());

  const size_t before = link.layouts.size();
  ASSERT_TRUE(Xrandr({"--delmonitor", "RIGHT"}));
  ASSERT_TRUE(PumpUntil([&] { return sw->PerMonitorWindows().empty(); }));
  EXPECT_FALSE(fields.useAllScreens);
  ASSERT_TRUE(PumpUntil([&] { return link.layouts.size() > before; }));
  EXPECT_EQ(link.layouts.back().size(), 1u);
  const auto reasons = Reasons(lines);
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "screen layout changed"), reasons.end());
  watch.Cancel();
  sw.reset();
  gtk_widget_destroy(surface);
}

// A window shown is not yet where the window manager maps it: the wait for its place holds until
// the server has mapped it (the program's own show does not count) over its screen.
TEST(StreamWindowsXvfb, APlaceIsAwaitedUntilTheWindowIsMappedOnItsScreen) {
  Platform::Testing::XvfbDisplay::SetScreenGeometry("3840x1080x24");
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  Platform::GlibMainExecutor main;
  Platform::GdkScreenProvider screens;
  GtkWindowSystem windows(main, screens);
  HeadWindowSpec spec;
  spec.monitorId = 1;
  spec.screen.frame = spec.screen.workArea = {1920, 0, 1920, 1080};
  const WindowRef ref = windows.CreateHeadWindow(spec);
  int placed = 0;
  windows.WhenPlaced(ref, spec.screen.frame, [&placed] { ++placed; });
  EXPECT_EQ(placed, 0);
  windows.OrderFront(ref);
  EXPECT_EQ(placed, 0) << "run on the program's own show";
  ASSERT_TRUE(PumpUntil([&] { return placed == 1; }));
  int x = -1, y = -1;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(windows.GetGtkWindow(ref))), &x, &y);
  EXPECT_EQ(x, 1920);
  // There already: at once. A later wait replaces an earlier one, which never runs.
  windows.WhenPlaced(ref, spec.screen.frame, [&placed] { ++placed; });
  EXPECT_EQ(placed, 2);
  windows.WhenPlaced(ref, {0, 0, 1920, 1080}, [&placed] { placed += 10; });
  windows.WhenPlaced(ref, {0, 0, 1920, 1080}, [&placed] { ++placed; });
  ASSERT_TRUE(PumpUntil([&] { return placed >= 3; }));
  EXPECT_EQ(placed, 3);
  windows.Close(ref);
}

// GDK 3 lists only the first monitor of a screen split by hand, and names it for a window over the
// second: the window's screen is taken from the screens the program lists instead, so a window
// over the right monitor is on the right monitor (the input over it is mapped from that frame).
TEST(StreamWindowsXvfb, AWindowOverTheSecondMonitorOfASplitScreenIsOnThatMonitor) {
  Platform::Testing::XvfbDisplay::SetScreenGeometry("3840x1080x24");
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  if (!g_find_program_in_path("xrandr"))
    GTEST_SKIP() << "xrandr missing";
  struct Split {
    ~Split() {
      Xrandr({"--delmonitor", "LEFT"});
      Xrandr({"--delmonitor", "RIGHT"});
    }
  } split;
  ASSERT_TRUE(Xrandr({"--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}));
  ASSERT_TRUE(Xrandr({"--setmonitor", "RIGHT", "1280/339x1024/271+1920+0", "none"}));
  Platform::GdkScreenProvider screens;
  ASSERT_TRUE(PumpUntil([&] { return screens.All().size() == 2; }, 60s));
  Platform::GlibMainExecutor main;
  GtkWindowSystem windows(main, screens);
  EXPECT_EQ(windows.ScreenOf(12345), std::nullopt) << "no such window";
  struct Row {
    const char* what;
    Platform::Rect frame;
    int index;
  };
  for (const Row& r :
       {Row{"right", {1920, 0, 1280, 1024}, 1}, Row{"left", {0, 0, 1920, 1080}, 0}}) {
    SCOPED_TRACE(r.what);
    HeadWindowSpec spec;
    spec.monitorId = static_cast<uint8_t>(r.index);
    spec.screen.frame = spec.screen.workArea = r.frame;
    const WindowRef ref = windows.CreateHeadWindow(spec);
    bool placed = false;
    windows.WhenPlaced(ref, r.frame, [&placed] { placed = true; });
    windows.OrderFront(ref);
    ASSERT_TRUE(PumpUntil([&] { return placed; }));
    const auto screen = windows.ScreenOf(ref);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->frame, r.frame);
    EXPECT_EQ(windows.ScreenIndexOf(ref), r.index);
    windows.Close(ref);
  }
}

// A window manager that never gives a window its size or place holds nothing up for long: the
// wait runs its work at its limit on the executor's clock, and a wait whose window goes first
// never runs.
TEST(StreamWindowsXvfb, AWaitTheWindowManagerNeverAnswersEndsAtItsLimit) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  struct Row {
    bool placed;
    std::chrono::milliseconds limit;
  };
  for (const Row& r : {Row{false, 1000ms}, Row{true, 1500ms}}) {
    SCOPED_TRACE(r.placed ? "placed" : "sized");
    Platform::ManualExecutor main;
    Platform::GdkScreenProvider screens;
    GtkWindowSystem windows(main, screens);
    HeadWindowSpec spec;
    spec.monitorId = 1;
    spec.screen.frame = spec.screen.workArea = {1920, 0, 1920, 1080};
    const WindowRef ref = windows.CreateHeadWindow(spec); // never shown: never sized nor placed
    int ran = 0;
    auto wait = [&] {
      if (r.placed)
        windows.WhenPlaced(ref, spec.screen.frame, [&ran] { ++ran; });
      else
        windows.WhenSized(ref, {0, 0, 640, 480}, [&ran] { ++ran; });
    };
    wait();
    main.Advance(r.limit - 1ms);
    EXPECT_EQ(ran, 0);
    main.Advance(1ms);
    EXPECT_EQ(ran, 1);
    wait();
    windows.Close(ref);
    EXPECT_EQ(main.TimerCount(), 0u);
    main.Advance(10s);
    EXPECT_EQ(ran, 1) << "ran after its window went";
  }
}

// A monitor's first picture takes its placeholder away from inside the view's own draw (the
// renderer's first-frame report runs there): the window is still drawing its children, the
// placeholder among them, so the placeholder must outlive that draw and go afterwards.
TEST(StreamWindowsXvfb, APlaceholderRemovedWhileTheWindowDrawsOutlivesTheDraw) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  Platform::GlibMainExecutor main;
  Platform::GdkScreenProvider screens;
  GtkWindowSystem windows(main, screens);
  struct Watch {
    GtkWindowSystem* windows = nullptr;
    WindowRef ref = 0;
    bool inDraw = false, removed = false, finalized = false, finalizedInDraw = false;
  } watch;
  watch.windows = &windows;
  windows.factories.streamView = [&watch](uint8_t) {
    GtkWidget* view = gtk_drawing_area_new();
    g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Watch* w) -> gboolean {
                       if (!w->removed && w->ref) {
                         w->removed = true;
                         w->windows->RemovePlaceholder(w->ref);
                       }
                       return FALSE;
                     }),
                     &watch);
    return view;
  };
  windows.factories.placeholder = [&watch](uint8_t) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_weak_ref(
        G_OBJECT(box),
        +[](gpointer data, GObject*) {
          auto* w = static_cast<Watch*>(data);
          w->finalized = true;
          w->finalizedInDraw = w->inDraw;
        },
        &watch);
    return box;
  };
  HeadWindowSpec spec;
  spec.monitorId = 1;
  spec.screen.frame = spec.screen.workArea = {0, 0, 320, 240};
  watch.ref = windows.CreateHeadWindow(spec);
  GtkWidget* top = GTK_WIDGET(windows.GetGtkWindow(watch.ref));
  ASSERT_NE(top, nullptr);
  // The window's whole draw, its children's included, lies between these two handlers.
  g_signal_connect(top, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Watch* w) -> gboolean {
                     w->inDraw = true;
                     return FALSE;
                   }),
                   &watch);
  g_signal_connect_after(top, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, Watch* w) -> gboolean {
                           w->inDraw = false;
                           return FALSE;
                         }),
                         &watch);
  gtk_widget_show_all(top);
  ASSERT_TRUE(PumpUntil([&] { return watch.removed && watch.finalized; }));
  EXPECT_FALSE(watch.finalizedInDraw);
  windows.Close(watch.ref);
}

// A monitor's first picture takes its placeholder away, and the same picture brings the screens'
// windows to the front, shown again children and all, while the placeholder still waits to be
// destroyed: it must stay hidden, or it covers the picture again and takes the pointer's moves
// meant for the machine until it goes.
TEST(StreamWindowsXvfb, APlaceholderTakenAwayStaysHiddenWhenItsWindowComesToTheFront) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  Platform::GlibMainExecutor main;
  Platform::GdkScreenProvider screens;
  GtkWindowSystem windows(main, screens);
  GtkWidget* placeholder = nullptr;
  windows.factories.streamView = [](uint8_t) { return gtk_drawing_area_new(); };
  windows.factories.placeholder = [&placeholder](uint8_t) {
    placeholder = gtk_drawing_area_new(); // a window of its own, as the connecting card has
    return GTK_WIDGET(g_object_ref(placeholder));
  };
  HeadWindowSpec spec;
  spec.screen.frame = spec.screen.workArea = {0, 0, 320, 240};
  const WindowRef ref = windows.CreateHeadWindow(spec);
  ASSERT_NE(placeholder, nullptr);
  windows.OrderFront(ref);
  ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(placeholder); }));
  windows.RemovePlaceholder(ref);
  windows.OrderFront(ref); // before the loop runs again: the placeholder is still there
  EXPECT_FALSE(gtk_widget_get_visible(placeholder));
  EXPECT_FALSE(gtk_widget_get_mapped(placeholder));
  EXPECT_TRUE(PumpUntil([&] { return gtk_widget_get_parent(placeholder) == nullptr; }));
  g_object_unref(placeholder);
  windows.Close(ref);
}

// The stream window goes full screen with its menu bar already gone, so the view gets the screen
// whole in the window manager's one full-screen allocation: the layout the machine is told at
// did-enter is taken from that drawable. A bar taken away after the full-screen size had come
// left the view a bar's height short when the layout went out (the machine's desktop then 25
// pixels shorter than the screen), and the full size, when it came, came later or not at all.
TEST(StreamWindowsXvfb, AKioskWindowsViewNeverGetsTheScreensWidthWithoutItsHeight) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  // One registered application for the process: GLib refuses a second registration.
  static GtkApplication* app = [] {
    GtkApplication* made = gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
    return g_application_register(G_APPLICATION(made), nullptr, nullptr) ? made : nullptr;
  }();
  ASSERT_NE(app, nullptr);
  GMenu* bar = g_menu_new();
  GMenu* window_menu = g_menu_new();
  g_menu_append(window_menu, "Minimise", "app.minimise");
  g_menu_append_submenu(bar, "Window", G_MENU_MODEL(window_menu));
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  GtkWidget* top = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(top), 800, 600);
  GtkWidget* view = gtk_drawing_area_new();
  gtk_container_add(GTK_CONTAINER(top), view);
  std::vector<std::pair<int, int>> sizes; // the view's allocations, in order
  g_signal_connect(
      view, "size-allocate",
      G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, std::vector<std::pair<int, int>>* s) {
        s->emplace_back(a->width, a->height);
      }),
      &sizes);
  gtk_widget_show_all(top);
  auto viewIs = [view](int w, int h) {
    return gtk_widget_get_allocated_width(view) == w && gtk_widget_get_allocated_height(view) == h;
  };
  ASSERT_TRUE(PumpUntil([&] {
    const int h = gtk_widget_get_allocated_height(view);
    return gtk_widget_get_allocated_width(view) == 800 && h > 1 &&
           h < gtk_widget_get_allocated_height(top);
  })) << "the plain window shows its menu bar above the view";

  Platform::GlibMainExecutor main;
  Platform::FakeScreenProvider screens;
  GtkWindowSystem windows(main, screens);
  Platform::Screen screen;
  screen.frame = screen.workArea = {0, 0, 1600, 1000};
  screens.screens = {screen};
  std::vector<std::string> lines;
  KioskFullscreenNeighbours kioskNeighbours;
  KioskFullscreen kiosk(kioskNeighbours.Environment(
      windows, screens, [&lines](std::string_view l) { lines.emplace_back(l); }));
  const WindowRef ref = windows.RefOf(GTK_WINDOW(top));
  bool entered = false;
  auto token = kiosk.Subscribe([&entered](KioskEvent event, WindowRef) {
    entered = entered || event == KioskEvent::didEnter;
  });
  kiosk.EnterOn(ref, screen);
  ASSERT_TRUE(PumpUntil([&] { return entered && viewIs(1600, 1000); }))
      << "the view is " << gtk_widget_get_allocated_width(view) << "x"
      << gtk_widget_get_allocated_height(view);
  for (const auto& [w, h] : sizes)
    EXPECT_FALSE(w == 1600 && h != 1000) << "the full-screen width with " << h << " rows";
  kiosk.Exit(ref);
  EXPECT_TRUE(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(top)))
      << "a plain window has its menus again";
  // Back at the size it had before full screen, with its menu bar above the view again.
  EXPECT_TRUE(PumpUntil([&] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    return w == 800 && h == 600 && gtk_widget_get_allocated_width(view) == 800 &&
           gtk_widget_get_allocated_height(view) < 600;
  })) << "the window came back with its view at "
      << gtk_widget_get_allocated_width(view) << "x" << gtk_widget_get_allocated_height(view);
  windows.Close(ref);
  g_object_unref(window_menu);
  g_object_unref(bar);
}

} // namespace
} // namespace Quorvane::Windows
