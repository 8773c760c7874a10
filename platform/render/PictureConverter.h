#pragma once
// Turns decoded pictures into 32-bit BGRX pixels of any size for presenting without a GPU: a
// common 8-bit picture is converted with libyuv's quicker conversion, at its own size or after
// libswscale scaled it in its own format; everything else (other formats and matrices) goes
// through libswscale alone.
//
// The scale stays libswscale's: libyuv's I420Scale took as long (1080p into 1236x696 and into
// 1600x900 in 4:2:0, within a tenth of each other), as did converting first and scaling the
// 32-bit pixels, and libyuv's bilinear filter reads two source pixels for each one it writes, so
// below about four fifths of the size it steps over some one-pixel strokes (text) and keeps
// others whole, where libswscale's widens with the scale. Its conversion of the scaled planes
// is libyuv's, about two thirds of libswscale's time.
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
  // How the last picture was made ("converted", "scaled in yuv420p, converted", "scaled in
  // yuv420p, converted by libyuv").
  std::string LastMethod() const;
  // The library that converted it: "libyuv" or "libswscale".
  const char* LastLibrary() const { return last_ == Route::sws ? "libswscale" : "libyuv"; }
  static int DefaultThreads() { return SwsPictureConverter::DefaultThreads(); }

private:
  enum class Route { yuv, swsScaledYuv, sws };

  bool ConvertScaled(const Video::VideoFrame& frame, uint8_t* pixels, int stride, int width,
                     int height);

  SwsPictureConverter sws_;
  Route last_ = Route::yuv;
};

} // namespace Quorvane::Render
