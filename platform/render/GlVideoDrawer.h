#pragma once
// Draws decoded pictures with OpenGL 3.3 core (or OpenGL ES 3.0) into whatever framebuffer is
// bound: the planes go into textures kept from frame to frame, one draw of 6 vertices without a
// vertex buffer covers the viewport, and everything around the viewport is cleared to black.
// The colour conversion runs in the fragment shader from the picture's YCbCrBlock.
//
// Threads: every call needs the drawer's GL context current on the calling thread; the drawer
// must be destroyed with that context current (its GL objects are deleted then).

#include "base/LogSink.h"
#include "platform/render/ColourBlock.h"
#include "platform/video/VideoFrame.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Render {

// A rectangle in pixels with its origin at the drawable's top-left corner.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

enum class UploadResult : uint8_t {
  ok,
  badFrame, // no picture, unknown format or zero size
  tooLarge, // beyond the GL texture limit
  failed,   // GL refused the upload
};

class GlVideoDrawer {
public:
  // Compiles the shaders in the current context; nothing (with the reason) when that fails.
  struct Options {
    // Draw 10-bit planes from integer textures as on ES contexts without normalised 16-bit
    // ones (tests run that path on desktop GL too).
    bool integerTenBitPlanes = false;
  };
  static std::unique_ptr<GlVideoDrawer> Create(Base::LogSink log, std::string* error = nullptr);
  static std::unique_ptr<GlVideoDrawer> Create(Base::LogSink log, Options options,
                                               std::string* error);
  ~GlVideoDrawer();
  GlVideoDrawer(const GlVideoDrawer&) = delete;
  GlVideoDrawer& operator=(const GlVideoDrawer&) = delete;

  // Copies the picture's planes into the textures; the picture is not kept.
  UploadResult Upload(const Video::VideoFrame& frame);
  bool HasPicture() const { return format_ != Video::PixelFormat::none; }
  // Until the next upload there is no picture (the textures stay for it).
  void ForgetPicture() { format_ = Video::PixelFormat::none; }
  // Clears the bound framebuffer (drawableWidth x drawableHeight) to black and, with a picture
  // uploaded, draws it into `viewport`. False when no picture was drawn (none uploaded, or no
  // program for its format).
  bool Draw(const PixelRect& viewport, int drawableWidth, int drawableHeight);

  int MaxTextureSize() const { return maxTextureSize_; }
  const YCbCrBlock& LastBlock() const { return block_; }

private:
  struct Program;
  GlVideoDrawer(Base::LogSink log);
  bool Init(Options options, std::string* error);
  Program* ProgramFor(bool integerPlanes, std::string* error);

  Base::LogSink log_;
  bool es_ = false;
  bool norm16_ = true; // normalised 16-bit textures exist (desktop GL, or the ES extension)
  int maxTextureSize_ = 0;
  unsigned vertexArray_ = 0;
  unsigned textures_[3] = {0, 0, 0};
  int texWidth_[3] = {0, 0, 0};
  int texHeight_[3] = {0, 0, 0};
  unsigned texInternal_[3] = {0, 0, 0};
  std::unique_ptr<Program> normalised_;
  std::unique_ptr<Program> integer_;
  Video::PixelFormat format_ = Video::PixelFormat::none;
  YCbCrBlock block_;
};

// The bound framebuffer's pixels as RGBA rows, top row first (GL keeps the bottom row first).
std::vector<uint8_t> ReadBackRgba(int width, int height);
// The current context's renderer (GL_RENDERER: "llvmpipe (LLVM 15.0.6, 256 bits)", a GPU's
// name); call with a context current, as inside a paint.
std::string CurrentRendererName();

} // namespace Quorvane::Render
