/*
 * Sets the minimum size on the application's windows and tracks whether one of them has the focus.
 * The watch hooks each window's `is-active` property, those present at construction and those
 * added later. Every change leads to a fresh look at all windows, and callbacks run only when the
 * combined answer flips.
 */
#include "app/windows/WindowMinimums.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace Quorvane::Entry {

void ApplyMinimumWindowSizes(const std::vector<GtkWindow*>& windows,
                             const std::function<bool(GtkWindow*)>& keepsOwn) {
  GdkGeometry hints{};
  hints.min_width = kMinimumWindowWidth;
  hints.min_height = kMinimumWindowHeight;
  // The mask names the minimum size alone, so the zeros in the other hint fields are not applied.
  for (GtkWindow* w : windows)
    if (!(keepsOwn && keepsOwn(w)))
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
}

// Copies GTK's own list, so a caller can iterate while windows come and go; the pointers are still
// borrowed. A null application gives an empty list.
std::vector<GtkWindow*> ApplicationWindows(GtkApplication* app) {
  std::vector<GtkWindow*> out;
  for (GList* w = app ? gtk_application_get_windows(app) : nullptr; w; w = w->next)
    out.push_back(GTK_WINDOW(w->data));
  return out;
}

bool OtherWindowShowing(GtkApplication* app, GtkWindow* except) {
  const auto windows = ApplicationWindows(app);
  return std::any_of(windows.begin(), windows.end(), [except](GtkWindow* w) {
    return w != except && gtk_widget_get_visible(GTK_WIDGET(w));
  });
}

// The application is kept without a reference and must outlive the watch, whose destructor
// disconnects from it.
AppActivationWatch::AppActivationWatch(GtkApplication* app, std::function<void()> becameActive,
                                       std::function<void()> resignedActive)
    : app_(app), becameActive_(std::move(becameActive)),
      resignedActive_(std::move(resignedActive)) {
  addedHandler_ = g_signal_connect(app_, "window-added",
                                   G_CALLBACK(+[](GtkApplication*, GtkWindow* w, gpointer self) {
                                     static_cast<AppActivationWatch*>(self)->Watch(w);
                                   }),
                                   this);
  for (GtkWindow* w : ApplicationWindows(app_))
    Watch(w);
}

namespace {
// A watched window went: its entry is cleared, so nothing is disconnected from it later.
void WindowGone(gpointer self, GObject* gone) {
  auto* watched = static_cast<std::vector<std::pair<GtkWindow*, unsigned long>>*>(self);
  for (auto& [w, h] : *watched)
    if (G_OBJECT(w) == gone) {
      w = nullptr;
      h = 0;
    }
}
} // namespace

// Handlers and weak references carry pointers into this object, so both are removed from every
// window still alive; otherwise a later focus change or window destruction would use freed memory.
AppActivationWatch::~AppActivationWatch() {
  g_signal_handler_disconnect(app_, addedHandler_);
  for (auto& [window, handler] : watched_)
    if (window) {
      g_signal_handler_disconnect(window, handler);
      g_object_weak_unref(G_OBJECT(window), &WindowGone, &watched_);
    }
}

void AppActivationWatch::Watch(GtkWindow* window) {
  const unsigned long handler = g_signal_connect(
      window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
        static_cast<AppActivationWatch*>(self)->Changed();
      }),
      this);
  watched_.emplace_back(window, handler);
  // The address given is that of the vector member, not of an entry, so it stays valid as the
  // vector grows.
  g_object_weak_ref(G_OBJECT(window), &WindowGone, &watched_);
}

void AppActivationWatch::Changed() {
  const auto windows = ApplicationWindows(app_);
  const bool active = std::any_of(windows.begin(), windows.end(),
                                  [](GtkWindow* w) { return gtk_window_is_active(w); });
  const bool became = active && !active_;
  const bool resigned = !active && active_;
  // Stored before the callbacks run, so one that moves the focus and re-enters here compares with
  // the new state. With `active_` true and one of two active windows losing focus, neither edge is
  // reported.
  active_ = active;
  if (became && becameActive_)
    becameActive_();
  else if (resigned && resignedActive_)
    resignedActive_();
}

} // namespace Quorvane::Entry
