#include "app/ui/overlay/SceneCache.h"

#include <gtk/gtk.h>

namespace Quorvane::Overlay {

SceneCache::~SceneCache() {
  Drop();
}

void SceneCache::Drop() {
  if (surface_)
    cairo_surface_destroy(surface_);
  surface_ = nullptr;
  stale_ = true;
}

bool SceneCache::Paint(cairo_t* cr, GtkWidget* widget, const std::function<void(cairo_t*)>& draw) {
  GdkWindow* window = gtk_widget_get_window(widget);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const int scale = gtk_widget_get_scale_factor(widget);
  if (!window || width <= 0 || height <= 0)
    return false;
  if (!surface_ || width != width_ || height != height_ || scale != scale_) {
    Drop();
    // Sized in widget units; GDK gives it the window's scale.
    surface_ = gdk_window_create_similar_surface(window, CAIRO_CONTENT_COLOR_ALPHA, width, height);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      Drop();
      return false;
    }
    width_ = width;
    height_ = height;
    scale_ = scale;
  }
  if (stale_) {
    cairo_t* into = cairo_create(surface_);
    cairo_set_operator(into, CAIRO_OPERATOR_CLEAR);
    cairo_paint(into);
    cairo_set_operator(into, CAIRO_OPERATOR_OVER);
    draw(into);
    cairo_destroy(into);
    stale_ = false;
    ++draws_;
  }
  // Everything the scene draws is laid over what is beneath: so is the surface holding it.
  cairo_save(cr);
  cairo_set_source_surface(cr, surface_, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

} // namespace Quorvane::Overlay
