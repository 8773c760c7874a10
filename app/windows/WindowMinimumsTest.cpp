// Minimum window sizes on a real X server: what the window manager is told (WM_NORMAL_HINTS),
// for an ordinary window and for one that keeps its own size in kiosk full screen.

#include "app/windows/WindowMinimums.h"

#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Entry {
namespace WindowMinimumsTestLocal {
namespace {

// The minimum size the window manager reads for the window; none without one.
std::optional<std::pair<int, int>> WmMinimum(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk)
    return std::nullopt;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied) ||
      !(hints.flags & PMinSize))
    return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

template <class F> bool RunUntil(F done) {
  const gint64 end = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(WindowMinimums, EveryWindowButOneInKioskFullScreenGetsTheMinimum) {
  std::string why;
  if (!Platform::Testing::XvfbDisplay::Ensure(&why))
    GTEST_SKIP() << why;
  GtkWidget* plain = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* kiosk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(plain), 800, 600);
  gtk_window_set_default_size(GTK_WINDOW(kiosk), 800, 600);
  ApplyMinimumWindowSizes({GTK_WINDOW(plain), GTK_WINDOW(kiosk)},
                          [&](GtkWindow* w) { return w == GTK_WINDOW(kiosk); });
  gtk_widget_show(plain);
  gtk_widget_show(kiosk);
  ASSERT_TRUE(RunUntil([&] { return WmMinimum(plain) && WmMinimum(plain)->first == 640; }));
  EXPECT_EQ(WmMinimum(plain), std::make_pair(640, 360));
  auto own = WmMinimum(kiosk);
  EXPECT_TRUE(!own || own->first < 640) << "the kiosk window keeps its own";
  gtk_widget_destroy(kiosk);
  gtk_widget_destroy(plain);
}

// Focus moving from the app's window to another app's and back: one call per edge. With no window
// manager on the display, presenting a window gives it the input focus.
TEST(AppActivationWatch, ReportsBecomingAndResigningTheActiveApp) {
  std::string why;
  if (!Platform::Testing::XvfbDisplay::Ensure(&why))
    GTEST_SKIP() << why;
  // One registered application for the whole run, under an id of its own: a registered one stays
  // exported on the bus past its last reference, so another under the same id would not register.
  static GtkApplication* app = [] {
    auto* made =
        gtk_application_new("com.quorvane.stream.activation-watch-test", G_APPLICATION_NON_UNIQUE);
    return g_application_register(G_APPLICATION(made), nullptr, nullptr) ? made : nullptr;
  }();
  if (!app)
    GTEST_SKIP() << "cannot register the application";
  int became = 0, resigned = 0;
  auto watch = std::make_unique<AppActivationWatch>(
      app, [&] { ++became; }, [&] { ++resigned; });
  GtkWidget* ours = gtk_application_window_new(app);      // watched once added
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL); // stands for another app
  gtk_widget_show(ours);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(ours));
  ASSERT_TRUE(RunUntil([&] { return became == 1; }));
  EXPECT_EQ(resigned, 0);
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(RunUntil([&] { return resigned == 1; }));
  gtk_window_present(GTK_WINDOW(ours));
  ASSERT_TRUE(RunUntil([&] { return became == 2; }));
  EXPECT_EQ(resigned, 1);
  watch.reset();
  gtk_widget_destroy(other);
  gtk_widget_destroy(ours);
}

} // namespace
} // namespace WindowMinimumsTestLocal
} // namespace Quorvane::Entry
