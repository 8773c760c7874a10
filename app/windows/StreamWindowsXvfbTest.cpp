// The stream windows as real GTK windows on an X server of their own.
#include "app/windows/GtkWindowSystem.h"
#include "app/windows/LayoutFakes.h"
#include "app/windows/StreamWindows.h"
#include "app/windows/WindowFakes.h"
#include "platform/core/MainExecutor.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

namespace Quorvane::Windows {
namespace {

using namespace std::chrono_literals;

// Runs the GTK main loop until `done` holds or the limit passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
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

// GDK 3 leaves out RandR monitors that have no output of their own, so a screen split with
// "xrandr --setmonitor ... none" shows GTK one monitor; the two screens of the desk therefore come
// from a screen provider in memory, over one real 3840 x 1080 X screen.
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
  GtkWindowSystem windows;
  int views = 0;
  windows.factories.streamView = [&views](uint8_t) {
    ++views;
    return gtk_drawing_area_new();
  };
  FakeStreamWindowsHost host;
  host.visible = false; // shown when the app shell shows the stream
  RecordingLayoutLink link;
  LayoutFields fields;
  fields.useAllScreens = true;
  std::vector<std::string> lines;
  auto log = [&lines](std::string_view l) { lines.emplace_back(l); };
  KioskFullscreen kiosk({&windows, &screens, nullptr, nullptr, nullptr, log});
  auto sw =
      StreamWindows::Create({&main, &screens, &windows, &host, &link, &kiosk, log}, fields.state());

  sw->presentSession(false);
  sw->announceSession(false);
  ASSERT_TRUE(PumpUntil([&] { return sw->perMonitorWindows().size() == 2; }));
  EXPECT_EQ(views, 2);
  std::vector<std::string> titles;
  for (const auto& [id, ref] : sw->perMonitorWindows()) {
    titles.emplace_back(gtk_window_get_title(windows.gtkWindow(ref)));
    EXPECT_EQ(windows.tag(ref), kStreamHeadTag);
    EXPECT_NE(windows.overlaySlot(ref), nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(windows.gtkWindow(ref))));
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"Tavrine \u2014 Monitor 1", "Tavrine \u2014 Monitor 2"}));
  const WindowRef second = sw->perMonitorWindows().at(1);
  int x = -1, y = -1;
  gtk_window_get_position(windows.gtkWindow(second), &x, &y);
  EXPECT_EQ(x, 1920);
  EXPECT_EQ(y, 0);

  gtk_widget_show(surface);
  sw->bringStreamWindowsToFront();
  for (const auto& [id, ref] : sw->perMonitorWindows()) {
    EXPECT_TRUE(kiosk.isFullscreen(ref));
    EXPECT_FALSE(gtk_window_get_decorated(windows.gtkWindow(ref)));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(windows.gtkWindow(ref))));
  }
  EXPECT_FALSE(gtk_widget_get_visible(surface));
  EXPECT_EQ(windows.findTagged(kStreamSurfaceTag), windows.refOf(GTK_WINDOW(surface)));

  ASSERT_TRUE(PumpUntil([&] { return !link.layouts.empty(); }));
  EXPECT_EQ(LayoutSignature(link.layouts.back()), "0:1920x1080@(0,0) 1:1920x1080@(1920,0)");
  EXPECT_FALSE(link.commandsNumbered(kCommandSetDpi).empty());

  sw->markMonitorFrameSeen(1);
  // A user's close of a head window ends the app; the windows' own teardown does not.
  gtk_window_close(windows.gtkWindow(second));
  ASSERT_TRUE(PumpUntil([&] { return host.terminations == 1; }));

  screens.screens = {left};
  sw->screenParametersChanged();
  EXPECT_TRUE(sw->perMonitorWindows().empty());
  EXPECT_FALSE(fields.useAllScreens);
  EXPECT_TRUE(host.stored.empty());
  EXPECT_EQ(host.terminations, 1);
  const size_t before = link.layouts.size();
  ASSERT_TRUE(PumpUntil([&] { return link.layouts.size() > before; }));
  EXPECT_EQ(link.layouts.back().size(), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[StreamManager] Screen count dropped to one; disabling useAllScreens"),
            lines.end());
  for (WindowRef ref : windows.windows())
    EXPECT_NE(windows.tag(ref), kStreamHeadTag);
  gtk_widget_destroy(surface);
}

} // namespace
} // namespace Quorvane::Windows
