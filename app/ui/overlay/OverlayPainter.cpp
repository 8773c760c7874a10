/*
 * Turns a scene's nodes into cairo drawing calls. Paint walks the layers in order and hands each
 * node to PaintNode, which draws by kind and calls the shadow, text and logo helpers. Those
 * helpers keep blurred masks, pango layouts and tinted tiles in caches that the painter owns. A
 * pointer taken from a cache is good only until a later miss clears it, so it is used at once.
 * PangoTextMeasure builds the layouts for both measuring and drawing, so the two agree.
 */
#include "app/ui/overlay/OverlayPainter.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Quorvane::Overlay {

namespace {

PangoFontDescription* Describe(const Font& font) {
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, font.mono ? "Monospace" : "Sans");
  pango_font_description_set_weight(description,
                                    font.medium ? PANGO_WEIGHT_MEDIUM : PANGO_WEIGHT_NORMAL);
  // Points of the scene are cairo's user units.
  pango_font_description_set_absolute_size(description, font.size * PANGO_SCALE);
  return description;
}

void SetSource(cairo_t* cr, const Rgba& colour, double opacity) {
  cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, colour.a * opacity);
}

// Three box blurs approximate a Gaussian of the given radius on an A8 surface.
void BlurAlpha(cairo_surface_t* surface, int radius) {
  // The pixels are read and written directly, so cairo must first finish pending drawing here and
  // be told of the change by the mark_dirty call at the end.
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // Each pass averages 2r + 1 pixels, so three rounds spread an edge by 3r: a radius of 10 gives r
  // = 3 and a reach of 9 pixels.
  const int r = std::max(1, radius / 3);
  std::vector<unsigned char> line(static_cast<size_t>(std::max(w, h)));
  auto pass = [&](int count, int length, auto at) {
    for (int i = 0; i < count; ++i) {
      int sum = 0;
      for (int k = -r; k <= r; ++k)
        sum += *at(i, std::clamp(k, 0, length - 1));
      for (int k = 0; k < length; ++k) {
        line[k] = static_cast<unsigned char>(sum / (2 * r + 1));
        sum += *at(i, std::min(k + r + 1, length - 1)) - *at(i, std::max(k - r, 0));
      }
      // Results wait in the buffer until the line is done, because the sliding sum still needs the
      // old values behind it.
      for (int k = 0; k < length; ++k)
        *at(i, k) = line[k];
    }
  };
  for (int round = 0; round < 3; ++round) {
    pass(h, w, [&](int y, int x) { return data + y * stride + x; });
    pass(w, h, [&](int x, int y) { return data + y * stride + x; });
  }
  cairo_surface_mark_dirty(surface);
}

} // namespace

void RoundedRectPath(cairo_t* cr, const Rect& rect, double radius) {
  // The radius is held to half the shorter side: a 100 by 20 box asked for 50 gets 10 and becomes
  // a capsule.
  double r = std::clamp(radius, 0.0, std::min(rect.width, rect.height) / 2);
  // Starts afresh, or the first arc would be joined by a line to whatever point the context was
  // left at.
  cairo_new_sub_path(cr);
  cairo_arc(cr, rect.x + rect.width - r, rect.y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, rect.x + rect.width - r, rect.y + rect.height - r, r, 0, M_PI / 2);
  cairo_arc(cr, rect.x + r, rect.y + rect.height - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, rect.x + r, rect.y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

PangoTextMeasure::PangoTextMeasure()
    : context_(pango_font_map_create_context(pango_cairo_font_map_get_default())) {}

PangoTextMeasure::~PangoTextMeasure() {
  g_object_unref(context_);
}

PangoLayout* PangoTextMeasure::Layout(const std::string& text, const Font& font) {
  PangoLayout* layout = pango_layout_new(context_);
  PangoFontDescription* description = Describe(font);
  pango_layout_set_font_description(layout, description);
  pango_font_description_free(description);
  if (font.tracking != 0) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(
        attributes, pango_attr_letter_spacing_new(static_cast<int>(font.tracking * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

double PangoTextMeasure::Width(const std::string& text, const Font& font) {
  auto key =
      std::make_pair(text, std::make_tuple(font.size, font.medium, font.mono, font.tracking));
  if (auto it = widths_.find(key); it != widths_.end())
    return it->second;
  if (widths_.size() > 4096)
    widths_.clear();
  PangoLayout* l = Layout(text, font);
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  g_object_unref(l);
  // Rounded up to a whole point: a frame cut to the exact fraction could be too narrow, and
  // TextLayout would then end the text in an ellipsis.
  double w = std::ceil(static_cast<double>(logical.width) / PANGO_SCALE);
  widths_.emplace(std::move(key), w);
  return w;
}

double PangoTextMeasure::LineHeight(const Font& font) {
  auto key = std::make_tuple(font.size, font.medium, font.mono, font.tracking);
  if (auto it = lineHeights_.find(key); it != lineHeights_.end())
    return it->second;
  PangoLayout* l = Layout("Ag", font);
  PangoRectangle logical;
  pango_layout_get_extents(l, nullptr, &logical);
  g_object_unref(l);
  double h = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
  lineHeights_.emplace(key, h);
  return h;
}

int PangoTextMeasure::Lines(const std::string& text, const Font& font, double maxWidth) {
  PangoLayout* l = Layout(text, font);
  // Pango reads a width of -1 as no wrapping, so the width is kept positive. The wrap mode must
  // match TextLayout's, or the count would differ from the lines drawn.
  pango_layout_set_width(l, static_cast<int>(std::max(1.0, maxWidth) * PANGO_SCALE));
  pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
  int count = pango_layout_get_line_count(l);
  g_object_unref(l);
  return std::max(1, count);
}

std::filesystem::path OverlayPainter::DefaultResources() {
  if (const char* root = std::getenv("QUORVANE_RESOURCES"))
    return std::filesystem::path(root) / "pictures";
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return {};
  // Two steps up from the executable: /opt/q/bin/app gives /opt/q/share/quorvane/pictures.
  return exe.parent_path().parent_path() / "share" / "quorvane" / "pictures";
}

OverlayPainter::OverlayPainter(const std::filesystem::path& resources) {
  // On failure cairo returns an error surface rather than null, so it still has to be destroyed.
  // Empty pictures are turned down too, as TintedLogo divides by the logo's size.
  cairo_surface_t* logo = cairo_image_surface_create_from_png((resources / "logo.png").c_str());
  if (cairo_surface_status(logo) == CAIRO_STATUS_SUCCESS &&
      cairo_image_surface_get_width(logo) > 0 && cairo_image_surface_get_height(logo) > 0)
    logo_ = logo;
  else
    cairo_surface_destroy(logo);
}

OverlayPainter::~OverlayPainter() {
  if (logo_)
    cairo_surface_destroy(logo_);
  for (auto& [key, surface] : shadows_)
    cairo_surface_destroy(surface);
  for (auto& [key, layout] : layouts_)
    g_object_unref(layout);
  for (auto& [key, surface] : tiles_)
    cairo_surface_destroy(surface);
}

PangoLayout* OverlayPainter::TextLayout(const Node& node) {
  // The key lists what shapes the layout. Position, colour and opacity are left out because
  // PaintText applies them when drawing, so a fading text keeps its layout.
  char shape[160];
  std::snprintf(shape, sizeof shape, "%.2f|%d|%d|%.2f|%.2f|%d|%d\x01", node.font.size,
                node.font.medium, node.font.mono, node.font.tracking, node.frame.width, node.wrap,
                static_cast<int>(node.align));
  std::string key = shape + node.text;
  if (auto it = layouts_.find(key); it != layouts_.end())
    return it->second;
  // Clearing comes before the new layout is made, so the one returned survives. The map holds the
  // reference, and callers must not unref it.
  if (layouts_.size() >= 1024) {
    for (auto& [k, layout] : layouts_)
      g_object_unref(layout);
    layouts_.clear();
  }
  PangoLayout* layout = measure_.Layout(node.text, node.font);
  pango_layout_set_width(layout, static_cast<int>(std::max(0.0, node.frame.width) * PANGO_SCALE));
  if (node.wrap)
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  else
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  pango_layout_set_alignment(layout, node.align == Node::Align::centre     ? PANGO_ALIGN_CENTER
                                     : node.align == Node::Align::trailing ? PANGO_ALIGN_RIGHT
                                                                           : PANGO_ALIGN_LEFT);
  layouts_.emplace(std::move(key), layout);
  return layout;
}

cairo_surface_t* OverlayPainter::TintedLogo(const Node& node, double scale) {
  char key[160];
  std::snprintf(key, sizeof key, "%.3f|%.3f|%.3f|%.4f|%.4f|%.4f|%.4f", node.frame.width,
                node.frame.height, scale, node.colour.r, node.colour.g, node.colour.b,
                node.colour.a * node.opacity);
  if (auto it = tiles_.find(key); it != tiles_.end())
    return it->second;
  if (tiles_.size() >= 16) {
    for (auto& [k, surface] : tiles_)
      cairo_surface_destroy(surface);
    tiles_.clear();
  }
  // At the device's own pixel size, with the opacity baked in: each tile is then a plain blit.
  const int w = std::max(1, static_cast<int>(std::ceil(node.frame.width * scale)));
  // Both sides are rounded up so a part pixel has room: 50 by 10.3 at scale 2 gives a 100 by 21
  // tile.
  const int h = std::max(1, static_cast<int>(std::ceil(node.frame.height * scale)));
  cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(tile);
  cairo_scale(cr, node.frame.width * scale / cairo_image_surface_get_width(logo_),
              node.frame.height * scale / cairo_image_surface_get_height(logo_));
  SetSource(cr, node.colour, node.opacity);
  cairo_mask_surface(cr, logo_, 0, 0);
  cairo_destroy(cr);
  // Set after the drawing, which worked in pixels. From here on the tile measures itself in
  // points, so PaintNode can place it at the frame's size without scaling.
  cairo_surface_set_device_scale(tile, scale, scale);
  tiles_.emplace(key, tile);
  return tile;
}

double OverlayPainter::LogoAspect() const {
  if (!logo_)
    return 76 / 16.862278511476788;
  return static_cast<double>(cairo_image_surface_get_width(logo_)) /
         cairo_image_surface_get_height(logo_);
}

void OverlayPainter::Paint(cairo_t* cr, const Scene& scene) {
  for (const Layer& layer : scene.layers)
    for (const Node& node : layer.nodes) {
      // The restore undoes a node's clip, source and line settings; the bar case sets a clip of
      // its own and relies on it.
      cairo_save(cr);
      if (node.clip) {
        RoundedRectPath(cr, *node.clip, node.clipRadius);
        cairo_clip(cr);
      }
      PaintNode(cr, node);
      cairo_restore(cr);
    }
}

cairo_surface_t* OverlayPainter::ShadowMask(double w, double h, double radius, double blur) {
  // Rounding lets nearly equal boxes share a mask. Colour, opacity and offset are not in the key,
  // as PaintShadow applies them.
  auto key =
      std::make_tuple(static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)),
                      static_cast<int>(std::lround(radius)), static_cast<int>(std::lround(blur)));
  if (auto it = shadows_.find(key); it != shadows_.end())
    return it->second;
  // Room for the blur to fade out on each side: blur 10 gives a pad of 20, so a 100 by 40 box
  // needs a 140 by 80 mask.
  const int pad = static_cast<int>(std::ceil(blur * 2));
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, std::get<0>(key) + 2 * pad,
                                                     std::get<1>(key) + 2 * pad);
  cairo_t* cr = cairo_create(mask);
  RoundedRectPath(cr, {static_cast<double>(pad), static_cast<double>(pad), w, h}, radius);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  BlurAlpha(mask, static_cast<int>(blur));
  // The new mask is not yet in the map, so clearing the old ones leaves it alive for the caller.
  if (shadows_.size() > 32) {
    for (auto& [k, surface] : shadows_)
      cairo_surface_destroy(surface);
    shadows_.clear();
  }
  shadows_.emplace(key, mask);
  ++shadowsMade_;
  return mask;
}

void OverlayPainter::PaintShadow(cairo_t* cr, const Node& node) {
  cairo_surface_t* mask =
      ShadowMask(node.frame.width, node.frame.height, node.radius, node.shadowBlur);
  // Must equal the pad used in ShadowMask, or the shadow would be shifted against its box.
  const double pad = std::ceil(node.shadowBlur * 2);
  SetSource(cr, *node.shadow, node.opacity);
  cairo_mask_surface(cr, mask, node.frame.x - pad, node.frame.y - pad + node.shadowDy);
}

void OverlayPainter::PaintText(cairo_t* cr, const Node& node) {
  PangoLayout* layout = TextLayout(node);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double textH = static_cast<double>(logical.height) / PANGO_SCALE;
  // One-line texts sit in the middle of their frame's height.
  double y = node.wrap ? node.frame.y : node.frame.y + (node.frame.height - textH) / 2;
  cairo_move_to(cr, node.frame.x, y);
  SetSource(cr, node.colour, node.opacity);
  pango_cairo_show_layout(cr, layout);
}

void OverlayPainter::PaintNode(cairo_t* cr, const Node& node) {
  const Rect& f = node.frame;
  switch (node.kind) {
  case NodeKind::box:
    if (node.shadow && node.shadowBlur > 0)
      PaintShadow(cr, node);
    RoundedRectPath(cr, f, node.radius);
    SetSource(cr, node.fill, node.opacity);
    cairo_fill(cr);
    if (node.strokeWidth > 0 && node.stroke.a > 0) {
      // A stroke straddles its path, so the path moves in by half the width: a 100 by 40 box with
      // radius 12 and stroke 2 is traced at 98 by 38 with radius 11.
      double half = node.strokeWidth / 2;
      RoundedRectPath(
          cr, {f.x + half, f.y + half, f.width - node.strokeWidth, f.height - node.strokeWidth},
          std::max(0.0, node.radius - half));
      cairo_set_line_width(cr, node.strokeWidth);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
      cairo_set_miter_limit(cr, 10);
      SetSource(cr, node.stroke, node.opacity);
      cairo_stroke(cr);
    }
    break;
  case NodeKind::text:
    PaintText(cr, node);
    break;
  case NodeKind::image:
    if (logo_ && f.width > 0 && f.height > 0) {
      double sx = 1, sy = 0;
      cairo_user_to_device_distance(cr, &sx, &sy);
      const double scale = std::max(0.25, std::hypot(sx, sy));
      cairo_surface_t* tile = TintedLogo(node, scale);
      // On whole device pixels, so the blit needs no filtering.
      double x = f.x, y = f.y;
      cairo_user_to_device(cr, &x, &y);
      x = std::round(x);
      y = std::round(y);
      cairo_device_to_user(cr, &x, &y);
      cairo_set_source_surface(cr, tile, x, y);
      cairo_rectangle(cr, x, y, f.width, f.height);
      cairo_fill(cr);
    }
    break;
  case NodeKind::linearGradient:
  case NodeKind::radialGradient: {
    cairo_pattern_t* pattern =
        node.kind == NodeKind::linearGradient
            ? cairo_pattern_create_linear(node.x0, node.y0, node.x1, node.y1)
            : cairo_pattern_create_radial(node.x0, node.y0, node.r0, node.x0, node.y0, node.r1);
    for (const GradientStop& stop : node.stops)
      cairo_pattern_add_color_stop_rgba(pattern, stop.at, stop.colour.r, stop.colour.g,
                                        stop.colour.b, stop.colour.a * node.opacity);
    cairo_rectangle(cr, f.x, f.y, f.width, f.height);
    cairo_set_source(cr, pattern);
    cairo_fill(cr);
    cairo_pattern_destroy(pattern);
    break;
  }
  case NodeKind::spinner: {
    // Eight spokes; the brightest one turns with the phase.
    const double cx = f.x + f.width / 2, cy = f.y + f.height / 2, outer = f.width / 2,
                 inner = outer * 0.45;
    // The modulo folds phase 1 back to spoke 0; phase 0.5 gives lead 4.
    const int lead = static_cast<int>(node.phase * 8) % 8;
    cairo_set_line_width(cr, std::max(1.5, f.width / 9));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    for (int i = 0; i < 8; ++i) {
      double angle = i * M_PI / 4 - M_PI / 2;
      // Steps since the lead passed this spoke; adding 8 keeps it from going negative. With lead
      // 4, spoke 4 gets full opacity, spoke 3 gets 0.9 and spoke 5, at age 7, gets 0.3.
      int age = (lead - i + 8) % 8;
      SetSource(cr, node.colour, node.opacity * (1.0 - age * 0.1));
      cairo_move_to(cr, cx + std::cos(angle) * inner, cy + std::sin(angle) * inner);
      cairo_line_to(cr, cx + std::cos(angle) * outer, cy + std::sin(angle) * outer);
      cairo_stroke(cr);
    }
    break;
  }
  case NodeKind::bar: {
    // Clips to the track, since the segment starts and ends outside it. The clip uses up the path,
    // so it is traced again for the fill.
    RoundedRectPath(cr, f, f.height / 2);
    cairo_clip(cr);
    RoundedRectPath(cr, f, f.height / 2);
    SetSource(cr, node.fill, node.opacity);
    cairo_fill(cr);
    const double segmentW = 0.32 * f.width;
    // The segment enters from just left of the track at phase 0 and has just left it at phase 1.
    // On a 200 wide track it is 64 wide, and phase 0.5 puts it at 264 * 0.5 - 64 = 68.
    const double x = f.x + (segmentW + f.width) * node.phase - segmentW;
    RoundedRectPath(cr, {x, f.y, segmentW, f.height}, f.height / 2);
    SetSource(cr, node.colour, node.opacity);
    cairo_fill(cr);
    break;
  }
  }
}

} // namespace Quorvane::Overlay
