/*
 * Keeps the latest frame, converts it to the viewport's size when a draw needs it, and sends the
 * result to X, or to cairo if that does not work out. Upload only stores the frame; Draw then
 * takes one of two routes. With a direct target set, it puts the picture on the window around the
 * floating widgets and composes the laid ones over it. Otherwise it needs the cairo context of the
 * current paint, fills the bars and puts the picture within the paint's clip. Both routes share
 * the canvas pixels and the last viewport, which ReadBack also uses.
 */
#include "app/stream/view/ShmFrameDrawer.h"

#include <cairo-xlib.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Quorvane::Stream {
namespace {

struct BackendBox {
  int x1, y1, x2, y2;
};

// A point of the paint's user space in the target surface's pixels: the context's transformation,
// then the surface's device scale (HiDPI) and offset (where GDK's paint buffer starts).
void ToBackend(cairo_t* cr, double* x, double* y) {
  // With a device scale of 2 and an offset of -20, a device x of 30 becomes 30 * 2 - 20 = 40.
  cairo_user_to_device(cr, x, y);
  cairo_surface_t* target = cairo_get_target(cr);
  double sx = 1, sy = 1, ox = 0, oy = 0;
  cairo_surface_get_device_scale(target, &sx, &sy);
  cairo_surface_get_device_offset(target, &ox, &oy);
  *x = *x * sx + ox;
  *y = *y * sy + oy;
}

} // namespace

ShmFrameDrawer::ShmFrameDrawer(Display* display, int converterThreads)
    : canvas_(display), converter_(converterThreads) {}

Render::UploadResult ShmFrameDrawer::Upload(const Video::VideoFrame& frame) {
  // A bad frame is turned away before anything changes, so the previous picture stays drawable.
  if (!frame || frame.Format() == Video::PixelFormat::none || frame.Width() <= 0 ||
      frame.Height() <= 0)
    return Render::UploadResult::badFrame;
  // Conversion waits for the draw because the target size is known only there; frames replaced
  // before a draw are never converted.
  frame_ = frame;
  converted_ = false;
  return Render::UploadResult::ok;
}

bool ShmFrameDrawer::ConvertIfNeeded(const Render::PixelRect& viewport) {
  // Only the size counts: a viewport that merely moved reuses the converted pixels.
  if (converted_ && viewport.width == canvas_.Width() && viewport.height == canvas_.Height())
    return true;
  if (!canvas_.Resize(viewport.width, viewport.height))
    return false;
  // With shared memory the server reads these same bytes, so earlier puts must be finished before
  // the conversion overwrites them.
  canvas_.AwaitPuts();
  converted_ = converter_.Convert(frame_, canvas_.Pixels(), canvas_.Stride(), viewport.width,
                                  viewport.height, true);
  return converted_;
}

bool ShmFrameDrawer::Draw(const Render::PixelRect& viewport, int drawableWidth,
                          int drawableHeight) {
  // The direct route comes first and needs no cairo context; it leaves the bars alone.
  if (direct_)
    return frame_ && viewport.width > 0 && viewport.height > 0 && ConvertIfNeeded(viewport) &&
           PutDirect(viewport);
  if (!cr_)
    return false;
  const bool picture = frame_ && viewport.width > 0 && viewport.height > 0;
  // Bars go first, so a paint without a picture, or with a failed conversion, still has its black.
  // An empty rectangle blackens the whole drawable.
  FillBars(picture ? viewport : Render::PixelRect{}, drawableWidth, drawableHeight);
  if (!picture || !ConvertIfNeeded(viewport))
    return false;
  lastViewport_ = viewport;
  if (PutShm(viewport)) {
    method_ = "X shared memory";
    return true;
  }
  // A put the server refused, or a target it cannot take: the same pixels through cairo.
  PaintCairo(viewport);
  return true;
}

// Black around the picture (everything when there is none), in drawable pixels.
void ShmFrameDrawer::FillBars(const Render::PixelRect& v, int width, int height) {
  cairo_save(cr_);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr_), &sx, &sy);
  // Undoes the surface's device scale, so the rectangles below can be given in drawable pixels.
  cairo_scale(cr_, 1 / sx, 1 / sy);
  cairo_set_source_rgb(cr_, 0, 0, 0);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  if (v.width <= 0 || v.height <= 0) {
    cairo_rectangle(cr_, 0, 0, width, height);
  } else {
    // Four strips that do not overlap. A 960x540 picture at y 30 in a 960x600 drawable gets 30
    // rows above, 30 rows from y 570, and side strips of zero width.
    cairo_rectangle(cr_, 0, 0, width, v.y);
    cairo_rectangle(cr_, 0, v.y + v.height, width, height - v.y - v.height);
    cairo_rectangle(cr_, 0, v.y, v.x, v.height);
    cairo_rectangle(cr_, v.x + v.width, v.y, width - v.x - v.width, v.height);
  }
  cairo_fill(cr_);
  cairo_restore(cr_);
}

bool ShmFrameDrawer::PutShm(const Render::PixelRect& v) {
  cairo_surface_t* target = cairo_get_target(cr_);
  if (!canvas_.UsesShm()) {
    method_ = "cairo (" + canvas_.WhyNot() + ")";
    return false;
  }
  // An X put needs image and drawable to have the same depth, so other targets are left to cairo.
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_XLIB ||
      cairo_xlib_surface_get_depth(target) != 24) {
    method_ = "cairo (the paint target is no 24-bit X drawable)";
    return false;
  }
  // The picture's box and the paint's clip, in the target's pixels.
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(target, &sx, &sy);
  double ox = 0, oy = 0;
  ToBackend(cr_, &ox, &oy);
  // The viewport is already in pixels, so it is added to the converted origin without scaling.
  const int px = int(std::lround(ox)) + v.x, py = int(std::lround(oy)) + v.y;
  double cx1, cy1, cx2, cy2;
  cairo_clip_extents(cr_, &cx1, &cy1, &cx2, &cy2);
  ToBackend(cr_, &cx1, &cy1);
  ToBackend(cr_, &cx2, &cy2);
  // The clip is rounded outwards and cut to the picture. If the picture starts at x 10 and the
  // clip at 50, the put starts at 50 and reads from canvas column 40.
  const int x1 = std::max(px, int(std::floor(cx1))), y1 = std::max(py, int(std::floor(cy1)));
  const int x2 = std::min(px + v.width, int(std::ceil(cx2)));
  const int y2 = std::min(py + v.height, int(std::ceil(cy2)));
  if (x2 <= x1 || y2 <= y1)
    return true;               // nothing of the picture lies in this paint
  cairo_surface_flush(target); // cairo's own drawing reaches the drawable first
  const bool put = canvas_.Put(cairo_xlib_surface_get_drawable(target), x1 - px, y1 - py, x1, y1,
                               x2 - x1, y2 - y1);
  // The put bypassed cairo, which must be told that the drawable's contents changed.
  cairo_surface_mark_dirty(target);
  return put;
}

bool ShmFrameDrawer::PutDirect(const Render::PixelRect& v) {
  // Must be compared before the next line overwrites the old value, which a draw inside a paint
  // may also have set.
  directMoved_ = !(v == lastViewport_);
  lastViewport_ = v;
  const int x = direct_->originX + v.x, y = direct_->originY + v.y;
  // The region is in window pixels, hence the view's origin is added here and to each excluded
  // box. A hole in the middle of the picture leaves four rectangles to put.
  cairo_rectangle_int_t whole{x, y, v.width, v.height};
  cairo_region_t* region = cairo_region_create_rectangle(&whole);
  auto exclude = [&](const Render::PixelRect& c) {
    cairo_rectangle_int_t box{direct_->originX + c.x, direct_->originY + c.y, c.width, c.height};
    cairo_region_subtract_rectangle(region, &box);
  };
  for (const auto& c : direct_->covered)
    exclude(c);
  for (const auto& laid : direct_->laid)
    exclude(laid.Box());
  std::vector<Render::XShmCanvas::Box> clip;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    clip.push_back({r.x, r.y, r.width, r.height});
  }
  cairo_region_destroy(region);
  if (!canvas_.PutClipped(direct_->window, x, y, clip))
    return false;
  for (const auto& laid : direct_->laid)
    PutLaid(v, laid);
  method_ = "X shared memory";
  return true;
}

Render::PixelRect ShmFrameDrawer::Laid::Box() const {
  double dx = 0, dy = 0;
  cairo_surface_get_device_offset(pixels.get(), &dx, &dy);
  // A device offset of 5 means the pixels begin 5 to the left of the widget: with x at 100 the box
  // starts at 95.
  return {x - int(std::lround(dx)), y - int(std::lround(dy)),
          cairo_image_surface_get_width(pixels.get()),
          cairo_image_surface_get_height(pixels.get())};
}

// The picture under a laid widget, with the widget's pixels over it, put in place of the part
// the main put left out. Outside the picture lie the bars, which GTK painted with the widget.
void ShmFrameDrawer::PutLaid(const Render::PixelRect& v, const Laid& laid) {
  const Render::PixelRect box = laid.Box();
  // Only the overlap of box and picture is composed; a widget lying wholly on the bars needs no
  // patch.
  const int x0 = std::max(box.x, v.x), y0 = std::max(box.y, v.y);
  const int x1 = std::min(box.x + box.width, v.x + v.width);
  const int y1 = std::min(box.y + box.height, v.y + v.height);
  if (x1 <= x0 || y1 <= y0)
    return;
  const int width = x1 - x0, height = y1 - y0, stride = width * 4;
  patch_.resize(size_t(stride) * size_t(height));
  // Works on a copy, so the widget's pixels never get into the canvas, which later draws may reuse
  // without converting again.
  for (int row = 0; row < height; ++row)
    std::memcpy(patch_.data() + size_t(row) * size_t(stride),
                canvas_.Pixels() + size_t(y0 - v.y + row) * size_t(canvas_.Stride()) +
                    size_t(x0 - v.x) * 4,
                size_t(stride));
  cairo_surface_t* target =
      cairo_image_surface_create_for_data(patch_.data(), CAIRO_FORMAT_RGB24, width, height, stride);
  cairo_t* cr = cairo_create(target);
  // The pixels' own origin (their device offset) at the widget's top-left.
  cairo_set_source_surface(cr, laid.pixels.get(), laid.x - x0, laid.y - y0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  canvas_.PutPatch(direct_->window, direct_->originX + x0, direct_->originY + y0, patch_.data(),
                   stride, width, height);
}

void ShmFrameDrawer::PaintCairo(const Render::PixelRect& v) {
  // Wraps the canvas memory without copying it, so the image must be gone before the canvas is
  // resized.
  cairo_surface_t* image = cairo_image_surface_create_for_data(canvas_.Pixels(), CAIRO_FORMAT_RGB24,
                                                               v.width, v.height, canvas_.Stride());
  cairo_save(cr_);
  double sx = 1, sy = 1;
  cairo_surface_get_device_scale(cairo_get_target(cr_), &sx, &sy);
  cairo_scale(cr_, 1 / sx, 1 / sy);
  cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr_, image, v.x, v.y);
  cairo_rectangle(cr_, v.x, v.y, v.width, v.height);
  cairo_fill(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(image);
}

std::vector<uint8_t> ShmFrameDrawer::ReadBack(int width, int height) const {
  // Negative sizes count as zero and give an empty result.
  std::vector<uint8_t> rgba(size_t(std::max(0, width)) * size_t(std::max(0, height)) * 4, 0);
  for (size_t i = 3; i < rgba.size(); i += 4)
    rgba[i] = 255;
  // Without a converted picture the result is opaque black throughout.
  if (!converted_ || !canvas_.Pixels())
    return rgba;
  const auto& v = lastViewport_;
  // Rows and columns are clamped to the requested size, so a viewport reaching past its edges is
  // cropped rather than written out of bounds.
  for (int row = std::max(0, v.y); row < std::min(height, v.y + v.height); ++row) {
    const uint8_t* in = canvas_.Pixels() + size_t(row - v.y) * size_t(canvas_.Stride());
    uint8_t* out = rgba.data() + size_t(row) * size_t(width) * 4;
    for (int col = std::max(0, v.x); col < std::min(width, v.x + v.width); ++col) {
      const uint8_t* p = in + size_t(col - v.x) * 4; // B G R X
      uint8_t* q = out + size_t(col) * 4;
      q[0] = p[2];
      q[1] = p[1];
      q[2] = p[0];
    }
  }
  return rgba;
}

} // namespace Quorvane::Stream
