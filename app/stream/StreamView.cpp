/*
 * Hosts decoded video in a GtkGLArea and turns GTK's signals into calls on a shared StreamRenderer
 * and on an input delegate. Realize builds the GL drawer and unrealize discards it; between the
 * two, each queued render has the renderer paint through that drawer. Repaints are asked for
 * through requestPaint, which postpones a request made during a paint. Pointer presses and scrolls
 * become Channels events for the delegate. MakeMainStreamView at the end joins renderer, view and
 * input handler to an owner held weakly.
 */
#include "app/stream/StreamView.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace Quorvane::Stream {
namespace {

Channels::PointerEvent PointerFrom(GtkWidget* area, double x, double y, double rootX,
                                   double rootY) {
  Channels::PointerEvent e;
  e.x = x;
  e.y = y;
  e.globalX = rootX;
  e.globalY = rootY;
  // The window id is that of the toplevel, not of the area. Without a realized X11 toplevel, as
  // under Wayland, e.window keeps its default.
  if (GtkWidget* top = gtk_widget_get_toplevel(area); top && gtk_widget_get_window(top)) {
    GdkWindow* w = gtk_widget_get_window(top);
    if (GDK_IS_X11_WINDOW(w))
      e.window = gdk_x11_window_get_xid(w);
  }
  return e;
}

} // namespace

StreamView::StreamView(std::shared_ptr<StreamRenderer> renderer)
    : area_(gtk_gl_area_new()), renderer_(std::move(renderer)) {
  // Takes over the floating reference, so area_ stays valid until the destructor's unref even if a
  // container drops the widget earlier.
  g_object_ref_sink(area_);
  GtkGLArea* gl = GTK_GL_AREA(area_);
  // With auto render off, GTK redraws the last picture by itself and emits render only after a
  // queued request or a resize.
  gtk_gl_area_set_auto_render(gl, FALSE);
  gtk_gl_area_set_has_alpha(gl, FALSE);
  gtk_gl_area_set_has_depth_buffer(gl, FALSE);
  // Has to be set before the widget is realized, because that is when the context is created.
  gtk_gl_area_set_required_version(gl, 3, 3);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(area_, "realize", G_CALLBACK(OnRealize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(OnUnrealize), this);
  g_signal_connect(area_, "render", G_CALLBACK(OnRender), this);
  g_signal_connect(area_, "resize", G_CALLBACK(OnResize), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(OnScroll), this);
  renderer_->attachSurface(this);
}

StreamView::~StreamView() {
  // The renderer is shared and may outlive the view, so it lets go of the view before anything is
  // taken apart.
  renderer_->attachSurface(nullptr);
  // The tick callback and the idle source are not signal handlers, so the disconnect below would
  // miss them and they could run with a dead pointer.
  setTickCallback({});
  if (deferredPaint_ != 0)
    g_source_remove(deferredPaint_);
  // Must precede the unref: disposing the widget can emit unrealize, which would otherwise reach a
  // half-destroyed view.
  g_signal_handlers_disconnect_by_data(area_, this);
  // Deleting GL objects needs their context current, and the context exists only while the area is
  // realized.
  if (drawer_ && gtk_widget_get_realized(area_)) {
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    drawer_.reset();
  }
  drawer_.reset();
  g_object_unref(area_);
}

void StreamView::OnRealize(GtkWidget* area, StreamView* self) {
  GtkGLArea* gl = GTK_GL_AREA(area);
  gtk_gl_area_make_current(gl);
  // The error is meaningful only after the make_current above. On this path drawer_ stays null, so
  // OnRender declines to draw and ready() is false.
  if (GError* error = gtk_gl_area_get_error(gl)) {
    if (auto& log = self->renderer_->environmentLog())
      log(std::string("[Renderer] no usable GL context: ") + error->message);
    return;
  }
  std::string why;
  self->drawer_ = Render::GlVideoDrawer::Create(self->renderer_->environmentLog(), &why);
  if (!self->drawer_ && self->renderer_->environmentLog())
    self->renderer_->environmentLog()("[Renderer] shaders unavailable: " + why);
  // A cursor name set before the window existed was only stored; this puts it into effect.
  self->applyCursor();
}

void StreamView::OnUnrealize(GtkWidget* area, StreamView* self) {
  // Handlers connected to unrealize run before GtkGLArea's own, so the context still exists here.
  gtk_gl_area_make_current(GTK_GL_AREA(area));
  self->drawer_.reset(); // its GL objects go with this context
}

int StreamView::OnRender(GtkWidget*, void*, StreamView* self) {
  if (!self->drawer_)
    return FALSE;
  GlFrameDrawer drawer(*self->drawer_);
  // Allocations are in logical units and the drawer works in device pixels: 800x600 at scale 2 is
  // painted as 1600x1200.
  int scale = gtk_widget_get_scale_factor(self->area_);
  int width = gtk_widget_get_allocated_width(self->area_) * scale;
  int height = gtk_widget_get_allocated_height(self->area_) * scale;
  // Covers afterPaint too, so a requestPaint from either call is deferred instead of being lost.
  self->inRender_ = true;
  self->renderer_->paint(drawer, width, height);
  if (self->afterPaint)
    self->afterPaint(width, height);
  self->inRender_ = false;
  return TRUE;
}

void StreamView::OnResize(GtkWidget*, int width, int height, StreamView* self) {
  // GtkGLArea gives the size in device pixels already.
  self->drawableWidth_ = width;
  self->drawableHeight_ = height;
  // An empty size is recorded but not passed on to the renderer.
  if (width > 0 && height > 0)
    self->renderer_->drawableSizeChanged(width, height);
}

int StreamView::OnButtonPress(GtkWidget* area, void* raw, StreamView* self) {
  auto* event = static_cast<GdkEventButton*>(raw);
  // Comes before the delegate check, so a click takes keyboard focus even when nobody handles
  // input.
  gtk_widget_grab_focus(area);
  // GDK follows the second press of a double click with an extra GDK_2BUTTON_PRESS. Dropping it
  // leaves the delegate exactly two presses.
  if (!self->inputDelegate_ || event->type != GDK_BUTTON_PRESS)
    return FALSE;
  auto e = PointerFrom(area, event->x, event->y, event->x_root, event->y_root);
  e.kind = Channels::PointerKind::press;
  // GDK numbers 1 left, 2 middle, 3 right; the handler 0 left, 1 right, 2 middle.
  e.button = event->button == 1   ? 0
             : event->button == 3 ? 1
             : event->button == 2 ? 2
                                  : int(event->button) - 1;
  self->inputDelegate_->viewMouseDown(e);
  return FALSE; // and on to GTK, as a click without a handler
}

int StreamView::OnScroll(GtkWidget* area, void* raw, StreamView* self) {
  auto* event = static_cast<GdkEventScroll*>(raw);
  if (!self->inputDelegate_)
    return FALSE;
  auto e = PointerFrom(area, event->x, event->y, event->x_root, event->y_root);
  e.kind = Channels::PointerKind::scroll;
  switch (event->direction) {
  case GDK_SCROLL_UP:
    e.scrollDeltaY = 1;
    break;
  case GDK_SCROLL_DOWN:
    e.scrollDeltaY = -1;
    break;
  // GDK counts downward as positive, so a delta_y of 0.5 becomes -5.
  case GDK_SCROLL_SMOOTH:
    // Touchpads: precise deltas in points, up positive like the line deltas.
    e.scrollDeltaY = -event->delta_y * 10;
    e.preciseScroll = true;
    e.scrollEnded = event->is_stop;
    break;
  default:
    return TRUE;
  }
  self->inputDelegate_->viewScrollWheel(e);
  return TRUE;
}

void StreamView::requestPaint() {
  // GtkGLArea clears its render request after the render signal returns, so a request made
  // inside a paint (the next picture, arrived meanwhile) is asked again once the paint is over.
  if (inRender_) {
    // A nonzero id means an idle call is already pending, so several requests during one paint
    // lead to a single queued render.
    if (deferredPaint_ == 0)
      deferredPaint_ = g_idle_add_full(
          G_PRIORITY_HIGH_IDLE,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<StreamView*>(data);
            // Cleared first because returning G_SOURCE_REMOVE ends this source; a stale id would
            // block later deferrals and make the destructor remove a source that is gone.
            self->deferredPaint_ = 0;
            gtk_gl_area_queue_render(GTK_GL_AREA(self->area_));
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    return;
  }
  gtk_gl_area_queue_render(GTK_GL_AREA(area_));
}

int StreamView::OnTick(GtkWidget*, GdkFrameClock*, void* data) {
  auto* self = static_cast<StreamView*>(data);
  if (self->tick_)
    self->tick_();
  return G_SOURCE_CONTINUE;
}

void StreamView::setTickCallback(std::function<void()> tick) {
  tick_ = std::move(tick);
  // Swapping one callback for another keeps the existing registration, since OnTick reads tick_
  // afresh on each frame. Only going from none to some, or back, touches GTK.
  if (tick_ && !tickId_)
    tickId_ = gtk_widget_add_tick_callback(area_, OnTick, this, nullptr);
  else if (!tick_ && tickId_) {
    gtk_widget_remove_tick_callback(area_, tickId_);
    tickId_ = 0;
  }
}

bool StreamView::ready() const {
  return drawer_ && gtk_widget_get_realized(area_) && gtk_widget_get_mapped(area_) &&
         !gtk_gl_area_get_error(GTK_GL_AREA(area_));
}

Channels::WindowId StreamView::window() const {
  GtkWidget* top = gtk_widget_get_toplevel(area_);
  // Yields 0 when there is no realized toplevel or it is not an X11 window.
  GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
  return w && GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}

double StreamView::scaleFactor() const {
  return gtk_widget_get_scale_factor(area_);
}

Channels::Rect StreamView::bounds() const {
  // Logical units, unlike the device pixels kept by OnResize: at scale 2, an 800-wide area has a
  // 1600-wide drawable.
  return {0, 0, double(gtk_widget_get_allocated_width(area_)),
          double(gtk_widget_get_allocated_height(area_))};
}

Channels::Rect StreamView::videoRect() const {
  auto r = renderer_->videoRect();
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

void StreamView::setHostCursor(const std::string& cursorName) {
  hostCursor_ = cursorName.empty() ? "default" : cursorName;
  applyCursor();
}

void StreamView::applyCursor() {
  GdkWindow* w = gtk_widget_get_window(area_);
  // Before realization there is no window; the name waits in hostCursor_ until OnRealize applies
  // it.
  if (!w)
    return;
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), hostCursor_.c_str());
  // The lookup gives null for a name the cursor theme lacks. If "default" is missing too, a null
  // cursor makes the window inherit its parent's.
  if (!cursor)
    cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), "default");
  gdk_window_set_cursor(w, cursor);
  // The window holds its own reference, so the one from the lookup is dropped here.
  if (cursor)
    g_object_unref(cursor);
}

std::unique_ptr<StreamView> MakeMainStreamView(std::weak_ptr<StreamViewOwner> owner,
                                               RendererEnvironment env) {
  // Copied out because env is moved into the renderer on the way and the log is still needed
  // below.
  auto log = env.log;
  auto& main = env.main;
  auto renderer = StreamRenderer::Create(std::move(env));
  // The callback only posts to the main executor, and the owner is locked there, when the task
  // runs. An owner destroyed in the meantime is skipped, and the weak pointer keeps the renderer
  // from prolonging its life.
  renderer->onDrawableSizeChanged = [owner, &main](int width, int height) {
    main.Post([owner, width, height] {
      if (auto o = owner.lock())
        o->drawableSizeChanged(width, height);
    });
  };
  renderer->onFirstFrameRendered = [owner, &main] {
    main.Post([owner] {
      if (auto o = owner.lock())
        o->firstFrameRendered();
    });
  };
  auto view = std::make_unique<StreamView>(renderer);
  auto o = owner.lock();
  // With the owner gone, the caller still gets a view with a renderer, but one without an input
  // delegate.
  if (!o)
    return view;
  o->setMainViewRenderer(renderer);
  if (!o->useAllScreens())
    o->attachMainRenderer(renderer);
  Channels::InputHandler* handler = o->inputHandler();
  if (handler) {
    if (log)
      log(std::string("[StreamMetalView] reusing existing InputHandler (networkClient=") +
          (o->hasTransport() ? "set" : "nil") + ")");
    // An existing handler survives a change of view, so it is pointed at the new one instead of
    // being replaced.
    handler->setView(view.get());
  } else {
    if (log)
      log(std::string("[StreamMetalView] creating new InputHandler with transport=") +
          (o->hasTransport() ? "set" : "nil"));
    handler = o->makeInputHandler(*view);
  }
  // Checked again because makeInputHandler's result may be null, which leaves the view without
  // input.
  if (handler) {
    handler->hudVisible = o->hudVisible();
    view->setInputDelegate(handler);
  }
  return view;
}

} // namespace Quorvane::Stream
