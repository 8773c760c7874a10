// A stream window made without one of its hooks would find out only when the person first closes
// it, or when the first picture reaches the screen and the session is never told: it cannot be
// made without each. A new window, under its menu bar, shows the picture at the
// size the machine is asked for (Xvfb, no window manager).

#include "app/windows/StreamWindow.h"
#include "app/stream/view/StreamView.h"
#include "app/windows/StreamMenus.h"
#include "app/windows/WindowMenuBar.h"
#include "app/windows/testing/ProcessApplication.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/settings/Settings.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <utility>
#include <vector>

namespace Quorvane::Entry {
namespace {

// Dependent on the struct, so that a refusal reads as false.
template <class E>
constexpr bool kStreamWindowWhole = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                             Platform::Settings* s, std::function<void()> f,
                                             std::function<void(std::string_view)> l,
                                             std::function<bool()> close) {
  E{.main = m, .clock = c, .settings = s, .log = l, .closeRequested = close, .firstFrame = f};
};
template <class E>
constexpr bool kStreamWindowWithoutFirstFrame = requires(Platform::MainExecutor* m,
                                                         Platform::Clock* c, Platform::Settings* s,
                                                         std::function<void(std::string_view)> l,
                                                         std::function<bool()> close) {
  E{.main = m, .clock = c, .settings = s, .log = l, .closeRequested = close};
};
static_assert(kStreamWindowWhole<StreamWindow::Environment>);
static_assert(!kStreamWindowWithoutFirstFrame<StreamWindow::Environment>,
              "the first picture's hook");

// The bar is built as the window is realised, and a default size of 1280 x 720 for the whole
// window left the view a bar's height short: the picture the machine drew at 1280 x 720 was
// scaled into it. Every size the view is given, from the first, is the picture's.
TEST(StreamWindowXvfb, ANewWindowsViewBelowItsMenuBarIsThePicturesSize) {
  std::string error;
  ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
  GtkApplication* app = Windows::Testing::ProcessApplication();
  ASSERT_NE(app, nullptr);
  StreamMenuBar menus(app, StreamMenuBar::Actions{});
  menus.Rebuild(MenuState{});
  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  std::vector<std::pair<int, int>> sizes; // the view's allocations, in order
  auto window = StreamWindow::Create({.optionalApplication = app,
                                      .main = &main,
                                      .clock = &Platform::SystemClock::Shared(),
                                      .settings = &settings,
                                      .log = [](std::string_view) {},
                                      .closeRequested = [] { return false; },
                                      .firstFrame = [] {}});
  window->Make();
  GtkWidget* view = window->View()->Widget();
  g_signal_connect(
      view, "size-allocate",
      G_CALLBACK(+[](GtkWidget*, GdkRectangle* a, std::vector<std::pair<int, int>>* s) {
        s->emplace_back(a->width, a->height);
      }),
      &sizes);
  GtkWidget* top = window->Widget();
  gtk_widget_show(top); // as Show() would, with the view watched from the first allocation
  const int bar = [&] {
    int rows = 0;
    Platform::Testing::RunUntil([&] {
      rows = gtk_widget_get_mapped(top) ? MenuBarHeight(top, 1280) : 0;
      return rows > 0;
    });
    return rows;
  }();
  ASSERT_GT(bar, 0) << "the window shows no menu bar";
  const bool settled = Platform::Testing::RunUntil([&] {
    return gtk_widget_get_allocated_height(top) == 720 + bar &&
           gtk_widget_get_allocated_width(view) == 1280 &&
           gtk_widget_get_allocated_height(view) == 720;
  });
  EXPECT_TRUE(settled) << "the window is " << gtk_widget_get_allocated_width(top) << "x"
                       << gtk_widget_get_allocated_height(top) << " with a bar of " << bar
                       << " rows, its view " << gtk_widget_get_allocated_width(view) << "x"
                       << gtk_widget_get_allocated_height(view);
  for (const auto& [w, h] : sizes)
    EXPECT_TRUE(w == 1280 && h == 720) << "the view was laid out at " << w << "x" << h;
}

} // namespace
} // namespace Quorvane::Entry
