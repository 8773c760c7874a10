#pragma once
// Turns decoded pictures into 32-bit BGRX pixels of any size for presenting without a GPU: a
// common 8-bit picture shown at its own size with libyuv's quicker conversion, everything else
// (scaled pictures, other formats and matrices) with libswscale.
//
// Threads: one caller at a time; convert blocks until the picture is done.

#include "platform/render/SwsPictureConverter.h"
#include "platform/render/YuvPictureConverter.h"

#include <cstdint>
#include <string>

namespace Quorvane::Render {

class PictureConverter {
public:
  // threads: the most slices libswscale cuts a pass into (at least 1).
  explicit PictureConverter(int threads) : sws_(threads) {}

  // As SwsPictureConverter::Convert, whichever library converts: with a stride of at least
  // RowBytes(width) each row's bytes up to RowBytes(width) may be written, with a narrower one
  // nothing past each row's first width * 4 bytes; with spareRow the row after the picture's too.
  bool Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride, int width, int height,
               bool spareRow = false);
  static int RowBytes(int width) { return SwsPictureConverter::RowBytes(width); }
  int Threads() const { return sws_.Threads(); }
  // How the last picture was made ("converted", "scaled in yuv420p, converted").
  std::string LastMethod() const;
  // The library that made it: "libyuv" or "libswscale".
  const char* LastLibrary() const { return lastYuv_ ? "libyuv" : "libswscale"; }
  static int DefaultThreads() { return SwsPictureConverter::DefaultThreads(); }

private:
  SwsPictureConverter sws_;
  bool lastYuv_ = true;
};

} // namespace Quorvane::Render
