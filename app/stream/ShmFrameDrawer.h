#pragma once
// The drawer of views that present without a GPU: a picture is converted once, at the size of
// its place in the view (libswscale), into an X shared-memory image, and put on the paint's X
// drawable with one request; the bars around it are filled black through cairo. GTK draws the
// overlays over it afterwards, as over the GL picture. Where the paint target is no X drawable of
// the screen's depth, or the server has no shared memory, the same pixels are painted through
// cairo.
//
// Threads: main thread only; every call is made inside a paint, with the paint's cairo context.

#include "app/stream/StreamRenderer.h"
#include "platform/render/SwsPictureConverter.h"
#include "platform/render/XShmCanvas.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

namespace Quorvane::Stream {

class ShmFrameDrawer final : public FrameDrawer {
public:
  ShmFrameDrawer(Display* display, int converterThreads);

  // The paint that the next calls draw into (none between paints).
  void beginPaint(cairo_t* cr) { cr_ = cr; }
  void endPaint() { cr_ = nullptr; }

  Render::UploadResult upload(const Video::VideoFrame& frame) override;
  void draw(const Render::PixelRect& viewport, int drawableWidth, int drawableHeight) override;

  // How the last picture went on the screen: "X shared memory" or "cairo (why)".
  const std::string& method() const { return method_; }
  bool shmAvailable() const { return canvas_.shmAvailable(); }
  int converterThreads() const { return converter_.threads(); }
  // The view as last drawn, RGBA rows from the top: black bars and the picture.
  std::vector<uint8_t> readBack(int drawableWidth, int drawableHeight) const;

private:
  bool convertIfNeeded(const Render::PixelRect& viewport);
  bool putShm(const Render::PixelRect& viewport);
  void paintCairo(const Render::PixelRect& viewport);
  void fillBars(const Render::PixelRect& viewport, int drawableWidth, int drawableHeight);

  Render::XShmCanvas canvas_;
  Render::SwsPictureConverter converter_;
  cairo_t* cr_ = nullptr;
  Video::VideoFrame frame_;
  bool converted_ = false; // canvas_ holds frame_ at its size
  Render::PixelRect lastViewport_;
  std::string method_;
};

} // namespace Quorvane::Stream
