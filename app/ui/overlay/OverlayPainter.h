#pragma once
// Draws an overlay scene with cairo and pango: rounded boxes and capsules, text in the system sans
// (or monospace) at the scene's sizes and weights, the app's logo as a tinted mask, gradients, the
// spinner and the connecting bar. Shadows are blurred masks made once per size and kept. The
// measurer it hands out measures with the same fonts it draws with.
//
// Threads: main thread only (pango contexts and the caches are not shared).

#include "app/ui/overlay/OverlayScene.h"

#include <filesystem>
#include <map>
#include <memory>
#include <tuple>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace Quorvane::Overlay {

class PangoTextMeasure final : public TextMeasure {
public:
  PangoTextMeasure();
  ~PangoTextMeasure() override;
  PangoTextMeasure(const PangoTextMeasure&) = delete;
  PangoTextMeasure& operator=(const PangoTextMeasure&) = delete;
  double Width(const std::string& text, const Font& font) override;
  double LineHeight(const Font& font) override;
  int Lines(const std::string& text, const Font& font, double maxWidth) override;
  // A layout of the text in the font (the caller unrefs it).
  PangoLayout* Layout(const std::string& text, const Font& font);
  PangoContext* Context() const { return context_; }

private:
  PangoContext* context_;
  std::map<std::pair<std::string, std::tuple<double, bool, bool, double>>, double> widths_;
  std::map<std::tuple<double, bool, bool, double>, double> lineHeights_;
};

class OverlayPainter {
public:
  // `resources` holds the app's pictures ("logo.png"); a missing or unreadable logo leaves the
  // painter without one (hasLogo() false).
  explicit OverlayPainter(const std::filesystem::path& resources);
  ~OverlayPainter();
  OverlayPainter(const OverlayPainter&) = delete;
  OverlayPainter& operator=(const OverlayPainter&) = delete;

  // Draws over what the surface holds (the overlay's own surface is cleared by GTK).
  void Paint(cairo_t* cr, const Scene& scene);
  TextMeasure& Measure() { return measure_; }
  bool HasLogo() const { return logo_ != nullptr; }
  double LogoAspect() const;
  size_t ShadowsMade() const { return shadowsMade_; }
  // The app's pictures folder: $QUORVANE_RESOURCES/pictures, else the one in the share folder
  // beside the executable's (the build tree has one there too), never the source tree's.
  static std::filesystem::path DefaultResources();

private:
  void PaintNode(cairo_t* cr, const Node& node);
  void PaintText(cairo_t* cr, const Node& node);
  void PaintShadow(cairo_t* cr, const Node& node);
  cairo_surface_t* ShadowMask(double w, double h, double radius, double blur);
  // The laid-out text of a node, kept across frames (most texts do not change between repaints).
  PangoLayout* TextLayout(const Node& node);
  // The tinted logo at one size, kept: the watermark draws hundreds of the same tile.
  cairo_surface_t* TintedLogo(const Node& node, double scale);

  PangoTextMeasure measure_;
  cairo_surface_t* logo_ = nullptr;
  std::map<std::tuple<int, int, int, int>, cairo_surface_t*> shadows_;
  size_t shadowsMade_ = 0;
  std::map<std::string, PangoLayout*> layouts_;
  std::map<std::string, cairo_surface_t*> tiles_;
};

// A rounded rectangle path (a capsule when the radius is half the height).
void RoundedRectPath(cairo_t* cr, const Rect& rect, double radius);

} // namespace Quorvane::Overlay
