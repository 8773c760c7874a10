#include "app/windows/StreamWindow.h"

#include "app/stream/session/StreamManager.h"
#include "app/windows/MonitorPlacement.h"
#include "app/windows/WindowMenuBar.h"
#include "app/windows/WindowSystem.h"
#include "platform/render/GlVideoDrawer.h"

#include <gtk/gtk.h>

namespace Quorvane::Entry {

namespace {
constexpr int kPictureWidth = Windows::kMinMonitorWidth;
constexpr int kPictureHeight = Windows::kMinMonitorHeight;
} // namespace

std::shared_ptr<StreamWindow> StreamWindow::Create(Environment env) {
  return std::shared_ptr<StreamWindow>(new StreamWindow(std::move(env)));
}

StreamWindow::StreamWindow(Environment env) : env_(std::move(env)) {
  createdAt_ = Now();
}

StreamWindow::~StreamWindow() {
  if (auto manager = manager_.lock())
    media_->RefreshDecodeRenderers({});
  view_.reset();
  if (window_) {
    gtk_widget_destroy(window_);
    g_object_unref(window_); // the reference taken in Show
  }
}

double StreamWindow::Now() const {
  return std::chrono::duration<double>(env_.clock->MonotonicNow().time_since_epoch()).count();
}

void StreamWindow::Show() {
  if (window_)
    return;
  Make();
  gtk_widget_show(window_);
}

void StreamWindow::Make() {
  if (window_)
    return;
  window_ = env_.optionalApplication ? gtk_application_window_new(env_.optionalApplication)
                                     : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Quorvane Stream");
  SizeForThePicture();
  gtk_widget_set_name(window_, Windows::kStreamSurfaceTag);
  // Keep a reference of our own: the destructor destroys the window, not GTK's close.
  g_object_ref_sink(window_);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<StreamWindow*>(data);
                     const bool allow = self->env_.closeRequested();
                     // Either way the window stays until the application lets it go.
                     (void)allow;
                     return TRUE;
                   }),
                   this);
  // Each time the window is mapped: what shows over the screens is read from the log.
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<StreamWindow*>(data);
                     self->env_.log("[StreamWindow] stream window mapped");
                   }),
                   this);
  Stream::RendererEnvironment renderEnv{*env_.clock, *env_.main, *env_.settings,
                                        [log = env_.log](std::string_view line) { log(line); }};
  view_ = Stream::MakeMainStreamView(weak_from_this(), std::move(renderEnv));
  view_->afterPaint = [this](int w, int h) { AfterPaint(w, h); };
  // The HUD's text floats over the picture and lets the pointer through to the view.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view_->Widget());
  hudLabel_ = MakeHudLabel();
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), hudLabel_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), hudLabel_, TRUE);
  gtk_widget_set_no_show_all(hudLabel_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  gtk_widget_show_all(overlay);
  if (hooks_)
    hooks_->MainViewMade(*view_);
}

// The machine's desktop is asked for the view's size, and no smaller than 1280 x 720: a view that
// lost rows to the menu bar would show that desktop scaled down. An application window builds its
// bar from the menu model as it is realised, so the bar's rows are added to the default size
// then: realising is still the first show's (realising earlier left the view deaf to the
// pointer), and GTK holds the children's allocation until the window manager has answered the
// new size, so the view is never laid out, nor announced, a bar's height short.
void StreamWindow::SizeForThePicture() {
  gtk_window_set_default_size(GTK_WINDOW(window_), kPictureWidth, kPictureHeight);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                     gtk_window_set_default_size(GTK_WINDOW(window), kPictureWidth,
                                                 kPictureHeight +
                                                     MenuBarHeight(window, kPictureWidth));
                   }),
                   nullptr);
}

void StreamWindow::SetHudText(const std::string& text) {
  if (!hudLabel_)
    return;
  gtk_label_set_text(GTK_LABEL(hudLabel_), text.c_str());
  gtk_widget_set_visible(hudLabel_, !text.empty());
}

std::optional<std::pair<int, int>> StreamWindow::DrawableSize() const {
  if (!view_)
    return std::nullopt;
  auto size = view_->DrawableSize();
  if (size.first <= 0 || size.second <= 0)
    return std::nullopt;
  return size;
}

void StreamWindow::SetMainViewRenderer(std::weak_ptr<Stream::StreamRenderer> renderer) {
  renderer_ = std::move(renderer);
}

void StreamWindow::AttachMainRenderer(std::shared_ptr<Stream::FrameSink> renderer) {
  auto manager = manager_.lock();
  if (!renderer) {
    sink_.reset();
    if (hooks_)
      hooks_->MainSinkChanged(nullptr);
    else if (manager)
      media_->RefreshDecodeRenderers({});
    return;
  }
  sink_ = std::move(renderer);
  if (hooks_)
    hooks_->MainSinkChanged(sink_);
  else if (manager)
    media_->RefreshDecodeRenderers({{uint8_t{0}, sink_}});
}

void StreamWindow::FirstFrameRendered() {
  if (!firstFrameAt_)
    firstFrameAt_ = Now();
  if (auto manager = manager_.lock())
    manager->FirstFrameRendered();
  env_.firstFrame();
}

bool StreamWindow::HasTransport() const {
  auto manager = manager_.lock();
  return manager && manager->CurrentLink() != nullptr;
}

void StreamWindow::OrderOut() {
  if (window_)
    gtk_widget_hide(window_);
}

void StreamWindow::MakeKeyAndOrderFront() {
  Show(); // made on first use
  gtk_window_present(GTK_WINDOW(window_));
}

void StreamWindow::ActivateApp() {
  // The application comes forward with its stream window where that window shows; hidden while
  // every screen has a window of its own, it stays hidden (shown, it would cover one of them).
  if (window_ && gtk_widget_get_visible(window_))
    MakeKeyAndOrderFront();
}

bool StreamWindow::Miniaturised() {
  GdkWindow* w = window_ ? gtk_widget_get_window(window_) : nullptr;
  return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}

void StreamWindow::Deminiaturise() {
  if (window_)
    gtk_window_deiconify(GTK_WINDOW(window_));
}

void StreamWindow::Miniaturise() {
  if (window_)
    gtk_window_iconify(GTK_WINDOW(window_));
}

RunFigures StreamWindow::Figures() const {
  RunFigures f;
  if (auto renderer = renderer_.lock())
    f.SetPictures(renderer->PresentTotals());
  if (firstFrameAt_)
    f.firstFrameSeconds = *firstFrameAt_ - createdAt_;
  return f;
}

void StreamWindow::CaptureWhenSettled(std::string path, double settleSeconds,
                                      std::function<void(std::optional<std::string>)> done) {
  capture_ = Capture{std::move(path), settleSeconds, std::move(done), false};
}

void StreamWindow::AfterPaint(int width, int height) {
  // Read at every paint: the first comes before any picture, and how pictures are converted and
  // put changes with the view's size and with what the X server allows.
  // Said when it changes: whether a picture is converted at its own size or scaled first shows
  // in the log, not only in the HUD.
  if (std::string now = view_->DeviceName(); now != glRenderer_) {
    glRenderer_ = std::move(now);
    env_.log("[StreamWindow] pictures shown through " + glRenderer_);
  }
  if (!capture_ || !firstFrameAt_ || width <= 0 || height <= 0)
    return;
  // The first picture is written at once, so a short run still leaves one; the settled one
  // replaces it.
  const bool settled = Now() - *firstFrameAt_ >= capture_->settle;
  if (capture_->written && !settled)
    return;
  auto pixels = view_->ReadBack(width, height);
  // The view is opaque; whatever the framebuffer kept as alpha is not part of the picture.
  for (size_t i = 3; i < pixels.size(); i += 4)
    pixels[i] = 255;
  auto error = WritePng(capture_->path, pixels, width, height);
  capture_->written = true;
  auto done = capture_->done;
  if (settled)
    capture_.reset();
  if (done)
    done(error);
}

GtkWidget* MakeHudLabel() {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_widget_set_name(label, "quorvane-hud");
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  gtk_widget_set_valign(label, GTK_ALIGN_START);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  static GtkCssProvider* css = [] {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        provider,
        "#quorvane-hud { font-family: monospace; font-size: 9pt; color: #f2f2f2;"
        " background-color: rgba(0,0,0,0.62); padding: 8px; margin: 12px; }",
        -1, nullptr);
    return provider;
  }();
  gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_set_no_show_all(label, TRUE);
  return label;
}

std::optional<std::string> WritePng(const std::string& path, const std::vector<uint8_t>& rgba,
                                    int width, int height) {
  if (rgba.size() < size_t(width) * size_t(height) * 4)
    return std::string("the read-back picture is short");
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width,
                                               height, width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (ok)
    return std::nullopt;
  std::string reason = error ? error->message : "cannot write the PNG";
  g_clear_error(&error);
  return reason;
}

} // namespace Quorvane::Entry
