#pragma once
// The drawer of views that present without a GPU: a picture is converted once, at the size of
// its place in the view (libyuv or libswscale), into an X shared-memory image, and put on the
// paint's X drawable with one request; the bars around it are filled black through cairo. GTK draws
// the overlays over it afterwards, as over the GL picture. Where the paint target is no X drawable
// of the screen's depth, or the server has no shared memory, the same pixels are painted through
// cairo.
//
// Threads: main thread only; every call is made inside a paint, with the paint's cairo context.

#include "app/stream/media/StreamRenderer.h"
#include "platform/render/PictureConverter.h"
#include "platform/render/XShmCanvas.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace Quorvane::Stream {

class ShmFrameDrawer final : public FrameDrawer {
public:
  ShmFrameDrawer(Display* display, int converterThreads);

  // The paint that the next calls draw into (none between paints).
  void BeginPaint(cairo_t* cr) { cr_ = cr; }
  void EndPaint() { cr_ = nullptr; }
  // Drawing straight onto the window as a picture arrives, outside GTK's paint: the picture only
  // (the bars are GTK's), and none of it under the widgets that float over the view, which GTK
  // paints over it at its next frame; small see-through ones hand over their pixels instead,
  // which are laid over the picture here, so that GTK has nothing to paint.
  // A small see-through widget's pixels (premultiplied ARGB, its device offset placing them in
  // the widget's pixels), laid over the picture where they lie before it is put.
  struct Laid {
    int x = 0, y = 0; // the widget's top-left, view pixels
    std::shared_ptr<cairo_surface_t> pixels;
    Render::PixelRect Box() const; // what the pixels cover, view pixels
  };
  struct DirectTarget {
    unsigned long window = 0;               // the native X window holding the view
    int originX = 0, originY = 0;           // the view's top-left in it, pixels
    std::vector<Render::PixelRect> covered; // the floating widgets GTK paints, view pixels
    std::vector<Laid> laid;                 // the floating widgets laid over the picture here
  };
  void BeginDirect(DirectTarget target) { direct_ = std::move(target); }
  void EndDirect() { direct_.reset(); }
  // The last direct draw put the picture somewhere else than the one before (GTK must then paint
  // the bars again).
  bool DirectViewportMoved() const { return directMoved_; }

  Render::UploadResult Upload(const Video::VideoFrame& frame) override;
  bool Draw(const Render::PixelRect& viewport, int drawableWidth, int drawableHeight) override;
  void ForgetPicture() override {
    frame_ = Video::VideoFrame();
    converted_ = false;
  }

  // How the last picture went on the screen: "X shared memory" or "cairo (why)".
  const std::string& Method() const { return method_; }
  bool ShmAvailable() const { return canvas_.ShmAvailable(); }
  int ConverterThreads() const { return converter_.Threads(); }
  // How the last picture was converted ("converted", "scaled in yuv420p, converted").
  std::string Conversion() const { return converter_.LastMethod(); }
  // The library that converted the last picture ("libyuv", "libswscale").
  const char* ConversionLibrary() const { return converter_.LastLibrary(); }
  // The view as last drawn, RGBA rows from the top: black bars and the picture.
  std::vector<uint8_t> ReadBack(int drawableWidth, int drawableHeight) const;

private:
  bool ConvertIfNeeded(const Render::PixelRect& viewport);
  bool PutShm(const Render::PixelRect& viewport);
  bool PutDirect(const Render::PixelRect& viewport);
  void PutLaid(const Render::PixelRect& viewport, const Laid& laid);
  void PaintCairo(const Render::PixelRect& viewport);
  void FillBars(const Render::PixelRect& viewport, int drawableWidth, int drawableHeight);

  Render::XShmCanvas canvas_;
  Render::PictureConverter converter_;
  cairo_t* cr_ = nullptr;
  std::optional<DirectTarget> direct_;
  bool directMoved_ = false;
  Video::VideoFrame frame_;
  bool converted_ = false; // canvas_ holds frame_ at its size
  Render::PixelRect lastViewport_;
  std::string method_;
  std::vector<uint8_t> patch_; // a laid widget's part of the picture, BGRX
};

} // namespace Quorvane::Stream
