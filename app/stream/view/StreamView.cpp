#include "app/stream/view/StreamView.h"

#include "app/stream/view/ShmFrameDrawer.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <utility>

namespace Quorvane::Stream {
namespace {

Channels::PointerEvent PointerFrom(GtkWidget* area, double x, double y, double rootX,
                                   double rootY) {
  Channels::PointerEvent e;
  e.x = x;
  e.y = y;
  e.globalX = rootX;
  e.globalY = rootY;
  if (GtkWidget* top = gtk_widget_get_toplevel(area); top && gtk_widget_get_window(top)) {
    GdkWindow* w = gtk_widget_get_window(top);
    if (GDK_IS_X11_WINDOW(w))
      e.window = gdk_x11_window_get_xid(w);
  }
  return e;
}

// Desktop OpenGL 3.3 core first; a driver that offers only OpenGL ES gets an ES 3.0 context,
// which the shaders are written for as well. None (with GTK's reason in `error`) when neither.
GdkGLContext* CreateGlContext(GdkWindow* window, bool openGlEs, const Base::LogSink& log,
                              GError** error) {
  for (bool es : {false, true}) {
    if (!es && openGlEs)
      continue;
    GdkGLContext* context = gdk_window_create_gl_context(window, error);
    if (context) {
      gdk_gl_context_set_use_es(context, es ? TRUE : FALSE);
      gdk_gl_context_set_required_version(context, 3, es ? 0 : 3);
      if (gdk_gl_context_realize(context, error))
        return context;
      g_object_unref(context);
    }
    if (log)
      log(std::string("[Renderer] no ") + (es ? "OpenGL ES 3.0" : "OpenGL 3.3") +
          " context: " + (*error ? (*error)->message : "unknown"));
    if (!es || !*error)
      g_clear_error(error);
  }
  return nullptr;
}

// The offscreen probe asks the driver, not GTK: GTK can still fail to make the area's context
// (GDK_GL=disable, a GLX without a fitting visual), and such an area stays black. So GTK is asked
// too, once per process, on a window that is never shown. "" when it makes one.
std::string TryGtkGl(bool openGlEs) {
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = attributes.height = 1;
  GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
  if (!window)
    return "no window to make it on";
  GError* error = nullptr;
  GdkGLContext* context = CreateGlContext(window, openGlEs, {}, &error);
  std::string why;
  if (context)
    g_object_unref(context);
  else
    why = error ? error->message : "unknown";
  g_clear_error(&error);
  gdk_window_destroy(window);
  return why;
}

const std::string& GtkGlError(bool openGlEs) {
  static std::optional<std::string> answers[2];
  auto& answer = answers[openGlEs ? 1 : 0];
  if (!answer)
    answer = TryGtkGl(openGlEs);
  return *answer;
}

// The shared-memory path needs an X display; elsewhere the pictures go through GL.
Render::PresentPath MachinePathFor(std::optional<Render::PresentPath> asked, std::string* reason) {
  if (asked) {
    *reason = "asked for";
    return *asked;
  }
  // For measuring one path against the other on the same machine (scripts/bench).
  if (const char* forced = std::getenv("QUORVANE_PRESENT_PATH")) {
    if (std::string(forced) == "gl" || std::string(forced) == "xshm") {
      *reason = std::string("QUORVANE_PRESENT_PATH=") + forced;
      return std::string(forced) == "gl" ? Render::PresentPath::gl : Render::PresentPath::xshm;
    }
  }
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) {
    *reason = "no X display";
    return Render::PresentPath::gl;
  }
  const auto& choice = Render::MachinePresentChoice();
  *reason = choice.reason;
  return choice.path;
}

// A GL path that GTK cannot draw falls back to the drawing area, as a software rasteriser does
// (there the pictures are painted through cairo when the display is no X server).
Render::PresentPath PathFor(std::optional<Render::PresentPath> asked, bool openGlEs,
                            std::string* reason) {
  const auto path = MachinePathFor(asked, reason);
  if (path != Render::PresentPath::gl || !gdk_display_get_default())
    return path;
  if (const std::string& error = GtkGlError(openGlEs); !error.empty()) {
    *reason = "GTK makes no GL context (" + error + "), though GL was chosen (" + *reason + ")";
    return Render::PresentPath::xshm;
  }
  return path;
}

} // namespace

StreamView::StreamView(std::shared_ptr<StreamRenderer> renderer, bool openGlEs,
                       std::optional<Render::PresentPath> path)
    : renderer_(std::move(renderer)), path_([&] {
        std::string reason;
        auto chosen = PathFor(path, openGlEs, &reason);
        LogPath(chosen, reason);
        return chosen;
      }()),
      area_(path_ == Render::PresentPath::gl ? gtk_gl_area_new() : gtk_drawing_area_new()),
      openGlEs_(openGlEs), liveResize_(renderer_->MainExecutor()) {
  g_object_ref_sink(area_);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
  g_signal_connect(area_, "realize", G_CALLBACK(OnRealize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(OnUnrealize), this);
  if (path_ == Render::PresentPath::gl) {
    ConnectGlSignals();
  } else {
    // Every pixel is ours: GTK need not clear the area first.
    gtk_widget_set_app_paintable(area_, TRUE);
    g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
    g_signal_connect(area_, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
  }
  g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButtonPress), this);
  g_signal_connect(area_, "scroll-event", G_CALLBACK(OnScroll), this);
  renderer_->AttachSurface(this);
}

void StreamView::ConnectGlSignals() {
  GtkGLArea* gl = GTK_GL_AREA(area_);
  gtk_gl_area_set_auto_render(gl, FALSE);
  gtk_gl_area_set_has_alpha(gl, FALSE);
  gtk_gl_area_set_has_depth_buffer(gl, FALSE);
  gtk_gl_area_set_required_version(gl, 3, 3);
  g_signal_connect(area_, "create-context", G_CALLBACK(OnCreateContext), this);
  g_signal_connect(area_, "render", G_CALLBACK(OnRender), this);
  g_signal_connect(area_, "resize", G_CALLBACK(OnResize), this);
  g_signal_connect(area_, "size-allocate", G_CALLBACK(OnGlAllocate), this);
}

// Called while the members are being made: only renderer_ is there yet.
void StreamView::LogPath(Render::PresentPath path, const std::string& reason) {
  auto& log = renderer_->EnvironmentLog();
  if (!log)
    return;
  std::string how = Render::PresentPathName(path);
  if (path == Render::PresentPath::xshm)
    how += " (libyuv, or libswscale with up to " +
           std::to_string(Render::PictureConverter::DefaultThreads()) + " threads)";
  log("[Renderer] presenting through " + how + ": " + reason);
}

StreamView::~StreamView() {
  renderer_->AttachSurface(nullptr);
  SetTickCallback({});
  if (presentIdle_)
    g_source_remove(presentIdle_);
  DisconnectWindowSignals();
  g_signal_handlers_disconnect_by_data(area_, this);
  if (drawer_ && gtk_widget_get_realized(area_)) {
    gtk_gl_area_make_current(GTK_GL_AREA(area_));
    drawer_.reset();
  }
  drawer_.reset();
  shmDrawer_.reset();
  g_object_unref(area_);
}

void* StreamView::OnCreateContext(GtkWidget* area, StreamView* self) {
  GError* error = nullptr;
  if (GdkGLContext* context = CreateGlContext(gtk_widget_get_window(area), self->openGlEs_,
                                              self->renderer_->EnvironmentLog(), &error))
    return context;
  if (!error)
    error = g_error_new_literal(GDK_GL_ERROR, GDK_GL_ERROR_NOT_AVAILABLE, "no GL context");
  gtk_gl_area_set_error(GTK_GL_AREA(area), error);
  g_error_free(error);
  return nullptr;
}

bool StreamView::UsesEs() const {
  if (path_ != Render::PresentPath::gl)
    return false;
  GdkGLContext* context = gtk_gl_area_get_context(GTK_GL_AREA(area_));
  return context && gdk_gl_context_get_use_es(context);
}

void StreamView::OnRealize(GtkWidget* area, StreamView* self) {
  if (self->path_ == Render::PresentPath::xshm) {
    GdkDisplay* display = gtk_widget_get_display(area);
    self->shmDrawer_ = std::make_unique<ShmFrameDrawer>(
        GDK_IS_X11_DISPLAY(display) ? gdk_x11_display_get_xdisplay(display) : nullptr,
        Render::PictureConverter::DefaultThreads());
    if (!self->shmDrawer_->ShmAvailable() && self->renderer_->EnvironmentLog())
      self->renderer_->EnvironmentLog()(
          "[Renderer] X shared memory unavailable; pictures are painted through cairo");
    self->ApplyCursor();
    self->ConnectWindowSignals();
    return;
  }
  GtkGLArea* gl = GTK_GL_AREA(area);
  gtk_gl_area_make_current(gl);
  if (GError* error = gtk_gl_area_get_error(gl)) {
    if (auto& log = self->renderer_->EnvironmentLog())
      log(std::string("[Renderer] no usable GL context: ") + error->message);
    return;
  }
  std::string why;
  self->drawer_ = Render::GlVideoDrawer::Create(self->renderer_->EnvironmentLog(), &why);
  if (!self->drawer_ && self->renderer_->EnvironmentLog())
    self->renderer_->EnvironmentLog()("[Renderer] shaders unavailable: " + why);
  self->ApplyCursor();
  self->ConnectWindowSignals();
}

void StreamView::OnUnrealize(GtkWidget* area, StreamView* self) {
  self->DisconnectWindowSignals();
  if (self->path_ == Render::PresentPath::xshm) {
    self->shmDrawer_.reset(); // its segment goes with the display connection's use
    return;
  }
  gtk_gl_area_make_current(GTK_GL_AREA(area));
  self->drawer_.reset(); // its GL objects go with this context
}

int StreamView::OnRender(GtkWidget*, void*, StreamView* self) {
  if (!self->drawer_)
    return FALSE;
  GlFrameDrawer drawer(*self->drawer_);
  int scale = gtk_widget_get_scale_factor(self->area_);
  self->PaintWith(drawer, gtk_widget_get_allocated_width(self->area_) * scale,
                  gtk_widget_get_allocated_height(self->area_) * scale, true);
  return TRUE;
}

int StreamView::OnDraw(GtkWidget*, cairo_t* cr, StreamView* self) {
  if (!self->shmDrawer_)
    return FALSE;
  int scale = gtk_widget_get_scale_factor(self->area_);
  const int width = gtk_widget_get_allocated_width(self->area_) * scale;
  const int height = gtk_widget_get_allocated_height(self->area_) * scale;
  self->shmDrawer_->BeginPaint(cr);
  const bool fresh = self->PaintWith(*self->shmDrawer_, width, height, true);
  self->shmDrawer_->EndPaint();
  // A new picture drawn by a paint of part of the view (under a floating widget) goes on the
  // rest of the view too.
  GdkRectangle clip;
  if (fresh && gdk_cairo_get_clip_rectangle(cr, &clip) &&
      (clip.x > 0 || clip.y > 0 || clip.width * scale < width || clip.height * scale < height))
    self->PutDirect(width, height);
  return TRUE;
}

bool StreamView::PaintWith(FrameDrawer& drawer, int width, int height, bool onFrameClock) {
  // Paint requests made from here on (by the pass, or by work the main executor runs inline)
  // wait for the end of the frame.
  rendering_ = true;
  const auto arrival = renderer_->Paint(drawer, width, height);
  if (arrival && frameClock_ && onFrameClock)
    presentation_.Painted(gdk_frame_clock_get_frame_counter(frameClock_), *arrival);
  if (afterPaint)
    afterPaint(width, height);
  rendering_ = false;
  return arrival.has_value();
}

// The drawing area has no resize signal of its own; its allocation is in logical pixels.
void StreamView::OnSizeAllocate(GtkWidget* area, void* raw, StreamView* self) {
  auto* allocation = static_cast<GtkAllocation*>(raw);
  const int scale = gtk_widget_get_scale_factor(area);
  OnResize(area, allocation->width * scale, allocation->height * scale, self);
}

// The GL area reports its new size only before its next draw; the size is known now, when the
// window's allocation reaches it, and whoever reads the view's size at that moment (a full screen
// that has just covered its screen, which announces the layout) must read this one.
void StreamView::OnGlAllocate(GtkWidget* area, void* raw, StreamView* self) {
  auto* allocation = static_cast<GtkAllocation*>(raw);
  const int scale = gtk_widget_get_scale_factor(area);
  if (allocation->width > 1 && allocation->height > 1 && gtk_widget_get_realized(area))
    OnResize(area, allocation->width * scale, allocation->height * scale, self);
}

std::vector<uint8_t> StreamView::ReadBack(int width, int height) const {
  if (path_ == Render::PresentPath::gl)
    return Render::ReadBackRgba(width, height);
  return shmDrawer_ ? shmDrawer_->ReadBack(width, height) : std::vector<uint8_t>{};
}

std::string StreamView::DeviceName() const {
  if (path_ == Render::PresentPath::gl)
    return Render::CurrentRendererName();
  const auto& probe = Render::MachinePresentChoice();
  const std::string via =
      std::string(" via ") + (shmDrawer_ ? shmDrawer_->ConversionLibrary() : "libyuv");
  std::string name = "X shared memory" + via;
  if (shmDrawer_ && !shmDrawer_->Method().empty() && shmDrawer_->Method() != "X shared memory")
    name = shmDrawer_->Method() + via;
  name += probe.glRenderer.empty() ? ", no OpenGL" : ", OpenGL " + probe.glRenderer;
  return shmDrawer_ ? name + "; " + shmDrawer_->Conversion() : name;
}

void StreamView::ConnectWindowSignals() {
  DisconnectWindowSignals();
  if ((frameClock_ = gtk_widget_get_frame_clock(area_))) {
    g_object_ref(frameClock_);
    afterPaintId_ = g_signal_connect(frameClock_, "after-paint", G_CALLBACK(OnAfterPaint), this);
  }
  GtkWidget* top = gtk_widget_get_toplevel(area_);
  if (top && GTK_IS_WINDOW(top)) {
    toplevel_ = GTK_WIDGET(g_object_ref(top));
    gtk_widget_add_events(top, GDK_STRUCTURE_MASK);
    configureId_ = g_signal_connect(top, "configure-event", G_CALLBACK(OnConfigure), this);
    windowStateId_ = g_signal_connect(top, "window-state-event", G_CALLBACK(OnWindowState), this);
  }
}

void StreamView::DisconnectWindowSignals() {
  if (frameClock_) {
    g_signal_handler_disconnect(frameClock_, afterPaintId_);
    g_object_unref(frameClock_);
    frameClock_ = nullptr;
  }
  if (toplevel_) {
    g_signal_handler_disconnect(toplevel_, configureId_);
    g_signal_handler_disconnect(toplevel_, windowStateId_);
    g_object_unref(toplevel_);
    toplevel_ = nullptr;
  }
}

// Frame timings complete a frame or two after the paint; a window system without presentation
// feedback (X11 without a compositing manager, Xvfb) completes them with no presentation time.
void StreamView::OnAfterPaint(GdkFrameClock* clock, StreamView* self) {
  if (std::exchange(self->repaintAfterPaint_, false))
    self->QueuePaint();
  auto presented = self->presentation_.Collect(
      [clock](int64_t counter) -> std::optional<PresentationTimes::Timing> {
        GdkFrameTimings* timings = gdk_frame_clock_get_timings(clock, counter);
        if (!timings)
          return std::nullopt;
        return PresentationTimes::Timing{gdk_frame_timings_get_complete(timings) != FALSE,
                                         gdk_frame_timings_get_presentation_time(timings)};
      });
  for (const auto& p : presented)
    self->renderer_->NotePresentationTime(p.arrival, p.presented);
}

int StreamView::OnConfigure(GtkWidget*, void* raw, StreamView* self) {
  auto* event = static_cast<GdkEventConfigure*>(raw);
  self->liveResize_.WindowConfigured(event->width, event->height);
  return FALSE;
}

int StreamView::OnWindowState(GtkWidget*, void* raw, StreamView* self) {
  // Only the states that bring a size of their own; focus and the like change nothing.
  constexpr int kSizing = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED |
                          GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED |
                          GDK_WINDOW_STATE_TOP_TILED | GDK_WINDOW_STATE_RIGHT_TILED |
                          GDK_WINDOW_STATE_BOTTOM_TILED | GDK_WINDOW_STATE_LEFT_TILED;
  const auto* event = static_cast<GdkEventWindowState*>(raw);
  if (event->changed_mask & kSizing)
    self->liveResize_.WindowStateChanged();
  constexpr int kUnseen = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN;
  if (event->changed_mask & kUnseen)
    self->renderer_->SetShowing((event->new_window_state & kUnseen) == 0);
  return FALSE;
}

void StreamView::OnResize(GtkWidget*, int width, int height, StreamView* self) {
  // GtkGLArea gives the size in device pixels already.
  self->drawableWidth_ = width;
  self->drawableHeight_ = height;
  if (width > 0 && height > 0)
    self->renderer_->DrawableSizeChanged(width, height);
}

int StreamView::OnButtonPress(GtkWidget* area, void* raw, StreamView* self) {
  auto* event = static_cast<GdkEventButton*>(raw);
  // First of the area's press handlers (connected as the view is made, before any input source
  // can reach the area), so that every one of them sees the live resize over.
  self->liveResize_.PointerPressed();
  gtk_widget_grab_focus(area);
  if (!self->inputDelegate_ || event->type != GDK_BUTTON_PRESS)
    return FALSE;
  auto e = PointerFrom(area, event->x, event->y, event->x_root, event->y_root);
  e.kind = Channels::PointerKind::press;
  // GDK numbers 1 left, 2 middle, 3 right; the handler 0 left, 1 right, 2 middle.
  e.button = event->button == 1   ? 0
             : event->button == 3 ? 1
             : event->button == 2 ? 2
                                  : int(event->button) - 1;
  self->inputDelegate_->ViewMouseDown(e);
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
  case GDK_SCROLL_SMOOTH:
    // Touchpads: precise deltas in points, up positive like the line deltas.
    e.scrollDeltaY = -event->delta_y * 10;
    e.preciseScroll = true;
    e.scrollEnded = event->is_stop;
    break;
  default:
    return TRUE;
  }
  self->inputDelegate_->ViewScrollWheel(e);
  return TRUE;
}

bool StreamView::OnScreen() const {
  GtkWidget* top = gtk_widget_get_toplevel(area_);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  if (!window || !gtk_widget_get_visible(top))
    return false;
  return (gdk_window_get_state(window) &
          (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) == 0;
}

void StreamView::RequestPaint() {
  // Nothing is drawn for a window no one sees: the renderer keeps the newest picture, and GTK
  // draws it when the window shows again.
  if (!OnScreen())
    return;
  if (rendering_ && frameClock_) {
    repaintAfterPaint_ = true;
    return;
  }
  if (path_ == Render::PresentPath::xshm && PresentNow())
    return;
  QueuePaint();
}

void StreamView::QueuePaint() {
  if (path_ == Render::PresentPath::gl)
    gtk_gl_area_queue_render(GTK_GL_AREA(area_));
  else
    gtk_widget_queue_draw(area_);
}

int StreamView::OnTick(GtkWidget*, GdkFrameClock*, void* data) {
  auto* self = static_cast<StreamView*>(data);
  if (self->tick_)
    self->tick_();
  return G_SOURCE_CONTINUE;
}

void StreamView::SetTickCallback(std::function<void()> tick) {
  tick_ = std::move(tick);
  if (tick_ && !tickId_)
    tickId_ = gtk_widget_add_tick_callback(area_, OnTick, this, nullptr);
  else if (!tick_ && tickId_) {
    gtk_widget_remove_tick_callback(area_, tickId_);
    tickId_ = 0;
  }
}

bool StreamView::Ready() const {
  if (path_ == Render::PresentPath::xshm)
    return shmDrawer_ && gtk_widget_get_realized(area_) && gtk_widget_get_mapped(area_);
  return drawer_ && gtk_widget_get_realized(area_) && gtk_widget_get_mapped(area_) &&
         !gtk_gl_area_get_error(GTK_GL_AREA(area_));
}

void StreamView::ResetSession() {
  presentation_ = PresentationTimes();
  loggedCovered_.reset(); // the next session tells what floats over its pictures again
  renderer_->ResetSession();
}

Channels::WindowId StreamView::Window() const {
  GtkWidget* top = gtk_widget_get_toplevel(area_);
  GdkWindow* w = top ? gtk_widget_get_window(top) : nullptr;
  return w && GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
}

double StreamView::ScaleFactor() const {
  return gtk_widget_get_scale_factor(area_);
}

Channels::Rect StreamView::Bounds() const {
  return {0, 0, double(gtk_widget_get_allocated_width(area_)),
          double(gtk_widget_get_allocated_height(area_))};
}

Channels::Rect StreamView::VideoRect() const {
  auto r = renderer_->VideoRect();
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

void StreamView::SetHostCursor(const std::string& cursorName) {
  hostCursor_ = cursorName.empty() ? "default" : cursorName;
  ApplyCursor();
}

void StreamView::ApplyCursor() {
  GdkWindow* w = gtk_widget_get_window(area_);
  if (!w)
    return;
  GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), hostCursor_.c_str());
  if (!cursor)
    cursor = gdk_cursor_new_from_name(gdk_window_get_display(w), "default");
  gdk_window_set_cursor(w, cursor);
  if (cursor)
    g_object_unref(cursor);
}

std::unique_ptr<StreamView> MakeMainStreamView(std::weak_ptr<StreamViewOwner> owner,
                                               RendererEnvironment env) {
  auto log = env.log;
  auto& main = env.main;
  auto renderer = StreamRenderer::Create(std::move(env));
  renderer->onDrawableSizeChanged = [owner, &main](int width, int height) {
    main.Post([owner, width, height] {
      if (auto o = owner.lock())
        o->DrawableSizeChanged(width, height);
    });
  };
  renderer->onFirstFrameRendered = [owner, &main] {
    main.Post([owner] {
      if (auto o = owner.lock())
        o->FirstFrameRendered();
    });
  };
  auto view = std::make_unique<StreamView>(renderer);
  auto o = owner.lock();
  if (!o)
    return view;
  o->SetMainViewRenderer(renderer);
  if (!o->UseAllScreens())
    o->AttachMainRenderer(renderer);
  Channels::InputHandler* handler = o->InputHandler();
  if (handler) {
    log(std::string("[StreamMetalView] reusing existing InputHandler (networkClient=") +
        (o->HasTransport() ? "set" : "nil") + ")");
    handler->SetView(view.get());
  } else {
    log(std::string("[StreamMetalView] creating new InputHandler with transport=") +
        (o->HasTransport() ? "set" : "nil"));
    handler = o->MakeInputHandler(*view);
  }
  if (handler) {
    handler->hudVisible = o->HudVisible();
    view->SetInputDelegate(handler);
  }
  return view;
}

} // namespace Quorvane::Stream
