#include "app/windows/GtkWindowSystem.h"
#include "app/stream/view/StreamView.h"
#include "platform/screen/RandrMonitors.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace Quorvane::Windows {

struct GtkWindowSystem::Record {
  GtkWindowSystem* owner = nullptr;
  GtkWindow* window = nullptr;
  WindowRef ref = 0;
  GdkWindowState state = GdkWindowState(0);
  bool kiosk = false;        // the fullscreen state is ours, not the platform's own
  bool kioskLeaving = false; // ours is being left: the next fullscreen exit is not reported
  bool closing = false;      // close() is destroying it
  GtkWidget* view = nullptr;
  GtkWidget* placeholder = nullptr;
  GtkWidget* overlaySlot = nullptr;
  gulong stateHandler = 0, deleteHandler = 0, destroyHandler = 0;
  // whenSized and whenPlaced: what runs once the window holds, and how it is watched.
  struct Wait {
    std::function<void()> done;
    Platform::Rect frame; // the size wanted, or the screen to be on
    std::vector<gulong> handlers;
    Platform::TimerHandle limit; // last, so that it goes first: it ends the wait above
  };
  Wait sized, placed;
};

namespace {

// GDK's index of the monitor covering exactly that frame; -1 when none does.
int MonitorIndexWithFrame(const Platform::Rect& frame) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle g;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
    if (g.x == frame.x && g.y == frame.y && g.width == frame.width && g.height == frame.height)
      return i;
  }
  return -1;
}

gboolean OnState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* record = static_cast<GtkWindowSystem::Record*>(data);
  const bool wasFull = record->state & GDK_WINDOW_STATE_FULLSCREEN;
  const bool wasIcon = record->state & GDK_WINDOW_STATE_ICONIFIED;
  record->state = event->new_window_state;
  const bool isIcon = record->state & GDK_WINDOW_STATE_ICONIFIED;
  if (wasIcon != isIcon && record->owner->onMiniaturisedChanged)
    record->owner->onMiniaturisedChanged(record->ref, isIcon);
  const bool isFull = record->state & GDK_WINDOW_STATE_FULLSCREEN;
  if (wasFull && !isFull) {
    if (record->kioskLeaving)
      record->kioskLeaving = false;
    else if (!record->kiosk && record->owner->onNativeFullscreenExit)
      record->owner->onNativeFullscreenExit(record->ref);
  }
  return FALSE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<GtkWindowSystem::Record*>(data);
  if (!record->closing && record->owner->onUserClose && !record->owner->onUserClose(record->ref))
    return TRUE; // kept
  return FALSE;
}

void SetBlack(GtkWidget* widget) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "* { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

using Record = GtkWindowSystem::Record;

void EndWait(Record& r, Record::Wait& wait, bool run) {
  for (gulong handler : wait.handlers)
    g_signal_handler_disconnect(r.window, handler);
  wait.handlers.clear();
  wait.limit.Cancel();
  auto done = std::exchange(wait.done, nullptr);
  if (run && done)
    done();
}

bool Holds(Record& r, bool placed) {
  GtkWidget* widget = GTK_WIDGET(r.window);
  if (!placed)
    return gtk_widget_get_allocated_width(widget) == int(r.sized.frame.width) &&
           gtk_widget_get_allocated_height(widget) == int(r.sized.frame.height);
  // Mapped by the window manager (GDK leaves the withdrawn state on the server's map notify, not
  // on the program's own show) and with its top left corner inside the screen.
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!gdk || !gtk_widget_get_mapped(widget) ||
      (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN))
    return false;
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  const auto& f = r.placed.frame;
  return x >= f.x && x < f.x + f.width && y >= f.y && y < f.y + f.height;
}

template <bool Placed> Record::Wait& WaitOf(Record& r) {
  return Placed ? r.placed : r.sized;
}

template <bool Placed> gboolean CheckWait(GtkWidget*, gpointer, gpointer data) {
  auto* r = static_cast<Record*>(data);
  if (Holds(*r, Placed))
    EndWait(*r, WaitOf<Placed>(*r), true);
  return FALSE;
}

// Watches the window on the signals until it holds; a window manager that will not give it
// gets the limit, after which the program carries on with what there is.
template <bool Placed>
void StartWait(Platform::MainExecutor& main, Record& r, std::function<void()> done,
               std::chrono::milliseconds limit, std::initializer_list<const char*> signals) {
  auto& wait = WaitOf<Placed>(r);
  wait.done = std::move(done);
  for (const char* signal : signals)
    wait.handlers.push_back(
        g_signal_connect_after(r.window, signal, G_CALLBACK(CheckWait<Placed>), &r));
  // The record owns the handle, so the limit cannot fire after the record has gone.
  wait.limit =
      main.PostAfter(limit, [record = &r] { EndWait(*record, WaitOf<Placed>(*record), true); });
}

} // namespace

GtkWindowSystem::GtkWindowSystem(Platform::MainExecutor& main, Platform::ScreenProvider& screens)
    : main_(main), screens_(screens) {}

GtkWindowSystem::~GtkWindowSystem() {
  for (auto& [ref, record] : records_) {
    EndWait(*record, record->sized, false);
    EndWait(*record, record->placed, false);
    g_signal_handler_disconnect(record->window, record->stateHandler);
    g_signal_handler_disconnect(record->window, record->deleteHandler);
    g_signal_handler_disconnect(record->window, record->destroyHandler);
  }
}

WindowRef GtkWindowSystem::RefOf(GtkWindow* window) {
  if (!window)
    return 0;
  for (const auto& [ref, record] : records_)
    if (record->window == window)
      return ref;
  auto record = std::make_unique<Record>();
  record->owner = this;
  record->window = window;
  record->ref = next_++;
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window)))
    record->state = gdk_window_get_state(gdk);
  record->stateHandler =
      g_signal_connect(window, "window-state-event", G_CALLBACK(OnState), record.get());
  record->deleteHandler =
      g_signal_connect(window, "delete-event", G_CALLBACK(OnDelete), record.get());
  record->destroyHandler =
      g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         static_cast<GtkWindowSystem::Record*>(data)->owner->Forget(GTK_WINDOW(w));
                       }),
                       record.get());
  const WindowRef ref = record->ref;
  records_[ref] = std::move(record);
  return ref;
}

void GtkWindowSystem::Forget(GtkWindow* window) {
  std::erase_if(records_, [window](const auto& entry) {
    if (entry.second->window != window)
      return false;
    EndWait(*entry.second, entry.second->sized, false);
    EndWait(*entry.second, entry.second->placed, false);
    return true;
  });
}

void GtkWindowSystem::WhenSized(WindowRef window, const Platform::Rect& frame,
                                std::function<void()> done) {
  Record* r = Find(window);
  if (!r)
    return;
  EndWait(*r, r->sized, true); // an earlier wait is over: the window has moved on
  r->sized.frame = frame;
  if (Holds(*r, false)) {
    done();
    return;
  }
  StartWait<false>(main_, *r, std::move(done), std::chrono::milliseconds(1000), {"size-allocate"});
}

void GtkWindowSystem::WhenPlaced(WindowRef window, const Platform::Rect& screenFrame,
                                 std::function<void()> done) {
  Record* r = Find(window);
  if (!r)
    return;
  EndWait(*r, r->placed, false); // replaced: the new wait does what the old one would have
  r->placed.frame = screenFrame;
  if (Holds(*r, true)) {
    done();
    return;
  }
  StartWait<true>(main_, *r, std::move(done), std::chrono::milliseconds(1500),
                  {"map-event", "configure-event"});
}

GtkWindowSystem::Record* GtkWindowSystem::Find(WindowRef window) const {
  auto it = records_.find(window);
  return it == records_.end() ? nullptr : it->second.get();
}

GtkWindow* GtkWindowSystem::GetGtkWindow(WindowRef window) const {
  Record* r = Find(window);
  return r ? r->window : nullptr;
}

GtkWidget* GtkWindowSystem::OverlaySlot(WindowRef window) const {
  Record* r = Find(window);
  return r ? r->overlaySlot : nullptr;
}

GtkWidget* GtkWindowSystem::StreamView(WindowRef window) const {
  Record* r = Find(window);
  return r ? r->view : nullptr;
}

std::vector<WindowRef> GtkWindowSystem::Windows() {
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL)
      RefOf(w);
  }
  g_list_free(list);
  std::vector<WindowRef> out;
  for (const auto& [ref, record] : records_)
    out.push_back(ref);
  return out;
}

std::string GtkWindowSystem::Tag(WindowRef window) {
  GtkWindow* w = GetGtkWindow(window);
  const char* name = w ? gtk_widget_get_name(GTK_WIDGET(w)) : nullptr;
  return name ? name : "";
}

std::optional<WindowRef> GtkWindowSystem::KeyWindow() {
  for (WindowRef ref : Windows())
    if (gtk_window_is_active(GetGtkWindow(ref)))
      return ref;
  return std::nullopt;
}

bool GtkWindowSystem::Visible(WindowRef window) {
  Record* r = Find(window);
  return r && gtk_widget_get_visible(GTK_WIDGET(r->window)) &&
         !(r->state & GDK_WINDOW_STATE_ICONIFIED);
}

bool GtkWindowSystem::Miniaturised(WindowRef window) {
  Record* r = Find(window);
  return r && (r->state & GDK_WINDOW_STATE_ICONIFIED);
}

bool GtkWindowSystem::NativeFullscreen(WindowRef window) {
  Record* r = Find(window);
  return r && !r->kiosk && !r->kioskLeaving && (r->state & GDK_WINDOW_STATE_FULLSCREEN);
}

void GtkWindowSystem::LeaveNativeFullscreen(WindowRef window) {
  if (Record* r = Find(window))
    gtk_window_unfullscreen(r->window);
}

std::optional<Platform::Screen> GtkWindowSystem::ScreenOf(WindowRef window) {
  Record* r = Find(window);
  GdkWindow* gdk = r ? gtk_widget_get_window(GTK_WIDGET(r->window)) : nullptr;
  if (!gdk)
    return std::nullopt;
  // Not GDK's monitor of the window: GDK 3 lists no monitor without an output of its own, and
  // would answer the first monitor for a window over the second of a screen split by hand.
  GdkRectangle f;
  gdk_window_get_frame_extents(gdk, &f);
  return Platform::ScreenShowing(screens_.All(),
                                 {double(f.x), double(f.y), double(f.width), double(f.height)});
}

int GtkWindowSystem::ScreenIndexOf(WindowRef window) {
  const auto screen = ScreenOf(window);
  if (!screen)
    return -1;
  const auto all = screens_.All();
  const auto it = std::find(all.begin(), all.end(), *screen);
  return it == all.end() ? -1 : static_cast<int>(it - all.begin());
}

double GtkWindowSystem::ScaleOf(WindowRef window) {
  Record* r = Find(window);
  return r ? gtk_widget_get_scale_factor(GTK_WIDGET(r->window)) : 1;
}

Platform::Rect GtkWindowSystem::ContentFrame(WindowRef window) {
  Record* r = Find(window);
  if (!r)
    return {};
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(r->window, &x, &y);
  gtk_window_get_size(r->window, &w, &h);
  return {double(x), double(y), double(w), double(h)};
}

void GtkWindowSystem::SetFrame(WindowRef window, const Platform::Rect& frame) {
  if (Record* r = Find(window)) {
    gtk_window_move(r->window, int(frame.x), int(frame.y));
    gtk_window_resize(r->window, std::max(1, int(frame.width)), std::max(1, int(frame.height)));
  }
}

void GtkWindowSystem::OrderFront(WindowRef window) {
  if (Record* r = Find(window)) {
    gtk_widget_show_all(GTK_WIDGET(r->window));
    gtk_window_deiconify(r->window);
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r->window)))
      gdk_window_raise(gdk);
  }
}

void GtkWindowSystem::OrderOut(WindowRef window) {
  if (Record* r = Find(window))
    gtk_widget_hide(GTK_WIDGET(r->window));
}

void GtkWindowSystem::MakeKey(WindowRef window) {
  if (Record* r = Find(window))
    gtk_window_present(r->window);
}

void GtkWindowSystem::Miniaturise(WindowRef window) {
  if (Record* r = Find(window))
    gtk_window_iconify(r->window);
}

void GtkWindowSystem::Deminiaturise(WindowRef window) {
  if (Record* r = Find(window))
    gtk_window_deiconify(r->window);
}

void GtkWindowSystem::Close(WindowRef window) {
  if (Record* r = Find(window)) {
    r->closing = true;
    gtk_widget_destroy(GTK_WIDGET(r->window)); // the destroy handler drops the record
  }
}

WindowRef GtkWindowSystem::CreateHeadWindow(const HeadWindowSpec& spec) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, kStreamHeadTag);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  SetBlack(window);
  const auto& f = spec.screen.frame;
  gtk_window_move(GTK_WINDOW(window), int(f.x), int(f.y));
  gtk_window_set_default_size(GTK_WINDOW(window), std::max(1, int(f.width)),
                              std::max(1, int(f.height)));
  // The machine draws this window's picture for its screen: it keeps the screen's size, and the
  // window manager offers no move (nor maximise; it can still be closed and minimised).
  GdkGeometry size{};
  size.min_width = size.max_width = std::max(1, int(f.width));
  size.min_height = size.max_height = std::max(1, int(f.height));
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &size,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     gdk_window_set_functions(
                         gtk_widget_get_window(w),
                         GdkWMFunction(GDK_FUNC_RESIZE | GDK_FUNC_MINIMIZE | GDK_FUNC_CLOSE));
                   }),
                   nullptr);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  const WindowRef ref = RefOf(GTK_WINDOW(window));
  Record* r = Find(ref);
  r->view = factories.streamView ? factories.streamView(spec.monitorId) : nullptr;
  if (r->view)
    gtk_container_add(GTK_CONTAINER(overlay), r->view);
  r->placeholder = factories.placeholder ? factories.placeholder(spec.monitorId) : nullptr;
  if (!r->placeholder) {
    r->placeholder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    SetBlack(r->placeholder);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), r->placeholder);
  r->overlaySlot = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The slot spans the window but draws nothing itself: pictures go on the window around what
  // it holds (the HUD's label), not through GTK's paint.
  Stream::StreamView::MarkSeeThroughHolder(r->overlaySlot);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), r->overlaySlot);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), r->overlaySlot, TRUE);
  if (GtkWidget* views = factories.overlay ? factories.overlay(spec.monitorId) : nullptr)
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), views);
  return ref;
}

void GtkWindowSystem::RemovePlaceholder(WindowRef window) {
  Record* r = Find(window);
  if (!r || !r->placeholder)
    return;
  GtkWidget* placeholder = r->placeholder;
  r->placeholder = nullptr;
  // The first picture's report comes from inside the view's draw, while the window still holds
  // the placeholder among the children it is drawing: hide it now and destroy it once that draw
  // is over, or the window would go on to draw a freed widget. (Not at idle priority: a stream's
  // redraws would hold it off.) The first picture also brings the window to the front, which
  // shows its children all again: the placeholder stays out of that, or it would cover the
  // picture once more and take the pointer's moves meant for the machine until it went.
  gtk_widget_set_no_show_all(placeholder, TRUE);
  gtk_widget_hide(placeholder);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(placeholder), g_object_unref);
}

std::optional<std::pair<double, double>> GtkWindowSystem::HeadDrawable(WindowRef window) {
  Record* r = Find(window);
  if (!r || !r->view)
    return std::nullopt;
  const int scale = gtk_widget_get_scale_factor(r->view);
  int w = gtk_widget_get_allocated_width(r->view), h = gtk_widget_get_allocated_height(r->view);
  if (w <= 1 && h <= 1) // not allocated yet: the window's own size
    gtk_window_get_size(r->window, &w, &h);
  return std::pair<double, double>{double(w) * scale, double(h) * scale};
}

void GtkWindowSystem::SetKioskPresentation(WindowRef window, bool on,
                                           const Platform::Rect& screenFrame) {
  Record* r = Find(window);
  if (!r)
    return;
  if (r->kiosk && !on)
    r->kioskLeaving = (r->state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  r->kiosk = on;
  // A window over its whole screen has no menu bar of its own (revealed menus come as a strip
  // over the picture), and it is gone before full screen is asked for: the window manager's
  // full-screen size then reaches the view whole in one allocation, the one the layout announced
  // at did-enter is taken from. Taken away afterwards, the view was still a bar's height short
  // at did-enter, and the second allocation, when it came, came after the layout went out.
  if (GTK_IS_APPLICATION_WINDOW(r->window))
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(r->window), !on);
  gtk_window_set_decorated(r->window, !on);
  gtk_window_set_keep_above(r->window, on);
  if (on) {
    // GDK moves the window onto that monitor before it asks for full screen there. A screen GDK
    // does not list (RandR's split of one output): moved there, the window manager takes the
    // screen the window is on.
    const int monitor = MonitorIndexWithFrame(screenFrame);
    if (monitor >= 0) {
      gtk_window_fullscreen_on_monitor(r->window, gtk_window_get_screen(r->window), monitor);
    } else {
      if (screenFrame.width > 0 && screenFrame.height > 0)
        gtk_window_move(r->window, int(screenFrame.x), int(screenFrame.y));
      gtk_window_fullscreen(r->window);
    }
  } else {
    gtk_window_unfullscreen(r->window);
  }
}

Platform::Subscription WatchScreenChanges(Platform::MainExecutor& main,
                                          std::function<void()> changed) {
  return Platform::WatchScreens(main, std::move(changed));
}

} // namespace Quorvane::Windows
