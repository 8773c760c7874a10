// The stream view's shared-memory path putting pictures on the window as they arrive.
#include "app/stream/view/StreamView.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

namespace Quorvane::Stream {
namespace {

constexpr const char* kSeeThrough = "quorvane-see-through-holder";

// What `widget`, laid over `area`, covers of it (view pixels): a transparent layer says where it
// draws (and hands over what it draws there when that is small enough to lay over each picture),
// a see-through holder covers what its children cover, anything else its allocation.
void AddCovered(GtkWidget* widget, GtkWidget* area, int scale, ShmFrameDrawer::DirectTarget& out) {
  int x = 0, y = 0;
  if (!gtk_widget_is_drawable(widget) ||
      !gtk_widget_translate_coordinates(widget, area, 0, 0, &x, &y))
    return;
  if (auto* pixels = static_cast<cairo_surface_t*>(
          g_object_get_data(G_OBJECT(widget), "quorvane-drawn-pixels"))) {
    out.laid.push_back(
        {x * scale, y * scale,
         std::shared_ptr<cairo_surface_t>(cairo_surface_reference(pixels), cairo_surface_destroy)});
    return;
  }
  if (auto* drawn = static_cast<cairo_region_t*>(
          g_object_get_data(G_OBJECT(widget), "quorvane-drawn-region"))) {
    for (int i = 0; i < cairo_region_num_rectangles(drawn); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(drawn, i, &r);
      out.covered.push_back(
          {(x + r.x) * scale, (y + r.y) * scale, r.width * scale, r.height * scale});
    }
    return;
  }
  if (GTK_IS_CONTAINER(widget) && g_object_get_data(G_OBJECT(widget), kSeeThrough)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* it = children; it; it = it->next)
      AddCovered(static_cast<GtkWidget*>(it->data), area, scale, out);
    g_list_free(children);
    return;
  }
  out.covered.push_back({x * scale, y * scale, gtk_widget_get_allocated_width(widget) * scale,
                         gtk_widget_get_allocated_height(widget) * scale});
}

std::string Boxes(const std::vector<Render::PixelRect>& boxes) {
  std::string out;
  for (const auto& b : boxes)
    out += (out.empty() ? "" : " ") + std::to_string(b.width) + "x" + std::to_string(b.height) +
           "@" + std::to_string(b.x) + "," + std::to_string(b.y);
  return out.empty() ? "none" : out;
}

} // namespace

void StreamView::MarkSeeThroughHolder(GtkWidget* holder) {
  g_object_set_data(G_OBJECT(holder), kSeeThrough, GINT_TO_POINTER(1));
}

// What floats over the view in the overlays that hold it (the HUD, panels), in view pixels.
void StreamView::AddCoveredRects(int scale, ShmFrameDrawer::DirectTarget& out) const {
  GtkWidget* inner = area_;
  for (GtkWidget* parent = gtk_widget_get_parent(area_); parent;
       inner = parent, parent = gtk_widget_get_parent(parent)) {
    if (!GTK_IS_OVERLAY(parent))
      continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
    for (GList* it = children; it; it = it->next)
      if (auto* child = static_cast<GtkWidget*>(it->data); child != inner)
        AddCovered(child, area_, scale, out);
    g_list_free(children);
  }
}

std::optional<ShmFrameDrawer::DirectTarget> StreamView::DirectTarget() const {
  if (!shmDrawer_ || !shmDrawer_->ShmAvailable() || !Ready())
    return std::nullopt;
  // The view's own window is GDK's (client-side); X knows only the native one holding it.
  GdkWindow* window = gtk_widget_get_window(area_);
  double x = 0, y = 0;
  while (window && !gdk_window_has_native(window)) {
    gdk_window_coords_to_parent(window, x, y, &x, &y);
    window = gdk_window_get_parent(window);
  }
  if (!window || !GDK_IS_X11_WINDOW(window))
    return std::nullopt;
  const int scale = gtk_widget_get_scale_factor(area_);
  ShmFrameDrawer::DirectTarget target;
  target.window = gdk_x11_window_get_xid(window);
  target.originX = int(std::lround(x * scale));
  target.originY = int(std::lround(y * scale));
  AddCoveredRects(scale, target);
  // Wholly covered: GTK's paint shows the picture under what floats over it.
  cairo_rectangle_int_t whole{0, 0, gtk_widget_get_allocated_width(area_) * scale,
                              gtk_widget_get_allocated_height(area_) * scale};
  cairo_region_t* open = cairo_region_create_rectangle(&whole);
  for (const auto& c : target.covered) {
    cairo_rectangle_int_t box{c.x, c.y, c.width, c.height};
    cairo_region_subtract_rectangle(open, &box);
  }
  const bool covered = cairo_region_is_empty(open);
  cairo_region_destroy(open);
  if (covered)
    return std::nullopt;
  return target;
}

bool StreamView::PresentNow() {
  auto target = DirectTarget();
  if (!target)
    return false;
  const int scale = gtk_widget_get_scale_factor(area_);
  const auto covered = target->covered;
  LogCovered(*target);
  shmDrawer_->BeginDirect(std::move(*target));
  PaintWith(*shmDrawer_, gtk_widget_get_allocated_width(area_) * scale,
            gtk_widget_get_allocated_height(area_) * scale, false);
  shmDrawer_->EndDirect();
  if (shmDrawer_->DirectViewportMoved()) {
    gtk_widget_queue_draw(area_); // the bars around the picture's new place
  } else {
    for (const auto& c : covered) // GTK paints the floating widgets over the new picture
      gtk_widget_queue_draw_area(area_, c.x / scale, c.y / scale, (c.width + scale - 1) / scale,
                                 (c.height + scale - 1) / scale);
  }
  // A newer picture came during the pass: it goes on once this call has returned.
  if (std::exchange(repaintAfterPaint_, false) && !presentIdle_)
    presentIdle_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<StreamView*>(data);
          self->presentIdle_ = 0;
          self->RequestPaint();
          return G_SOURCE_REMOVE;
        },
        this);
  return true;
}

// What floats over the pictures put straight on the window, told when the count changes: what
// GTK paints again after each picture, and what is laid over it before the put.
void StreamView::LogCovered(const ShmFrameDrawer::DirectTarget& target) {
  std::vector<Render::PixelRect> laid;
  for (const auto& l : target.laid)
    laid.push_back(l.Box());
  const std::pair<size_t, size_t> counts{target.covered.size(), laid.size()};
  if (counts == loggedCovered_)
    return;
  loggedCovered_ = counts;
  if (auto& log = renderer_->EnvironmentLog())
    log("[Renderer] over the pictures put on the window: painted by GTK " + Boxes(target.covered) +
        "; laid over each picture " + Boxes(laid));
}

void StreamView::PutDirect(int width, int height) {
  auto target = DirectTarget();
  if (!target)
    return;
  shmDrawer_->BeginDirect(std::move(*target));
  shmDrawer_->Draw(renderer_->VideoRect(), width, height);
  shmDrawer_->EndDirect();
}

} // namespace Quorvane::Stream
