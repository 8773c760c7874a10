#pragma once
// The overlay scene as last painted, kept in a surface like the window's (an X pixmap with alpha
// on X11), so that a paint with no change in the scene only lays that surface over what lies
// beneath. The stream view repaints the overlay's area with every picture while something floats
// over it (the HUD, a banner): text laid out and drawn again 60 times a second cost more than the
// picture under it.
//
// Threads: main thread only.

#include <functional>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Overlay {

class SceneCache {
public:
  SceneCache() = default;
  ~SceneCache();
  SceneCache(const SceneCache&) = delete;
  SceneCache& operator=(const SceneCache&) = delete;

  // The scene changed: the next paint draws it again.
  void Invalidate() { stale_ = true; }
  // The widget left the screen: the surface (the display's) goes with it.
  void Drop();
  // Lays the scene over `cr`, drawing it first through `draw` (into a clear surface of the
  // widget's size, in widget coordinates) when it changed or the widget's size or scale did.
  // False when no surface could be made: the caller draws straight into `cr`.
  bool Paint(cairo_t* cr, GtkWidget* widget, const std::function<void(cairo_t*)>& draw);
  // How many times the scene was drawn into the surface (tests count them).
  size_t Draws() const { return draws_; }

private:
  cairo_surface_t* surface_ = nullptr;
  int width_ = 0, height_ = 0, scale_ = 0;
  bool stale_ = true;
  size_t draws_ = 0;
};

} // namespace Quorvane::Overlay
