/*
 * Sends each picture down one of three routes, chosen by whether Takes accepts it and whether it
 * already has the target size. last_ is set before the work starts, so it names the route tried
 * even when the conversion returns false.
 */
#include "platform/render/PictureConverter.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace Quorvane::Render {

bool PictureConverter::Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride,
                               int width, int height, bool spareRow) {
  if (!YuvPictureConverter::Takes(frame)) {
    last_ = Route::sws;
    return sws_.Convert(frame, pixels, stride, width, height, spareRow);
  }
  if (frame.Width() == width && frame.Height() == height) {
    last_ = Route::yuv;
    return YuvPictureConverter::Convert(frame, pixels, stride);
  }
  last_ = Route::swsScaledYuv;
  return ConvertScaled(frame, pixels, stride, width, height);
}

// The scaled planes keep the picture's format and colour; libyuv converts them at their size.
bool PictureConverter::ConvertScaled(const Video::VideoFrame& frame, uint8_t* pixels, int stride,
                                     int width, int height) {
  // Checked before scaling, so a refused call costs no scale; ScaleAside sees neither pixels nor
  // stride.
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4)
    return false;
  // sws_ owns this frame and reuses it for its next scale, so it isn't freed here.
  const AVFrame* scaled = sws_.ScaleAside(frame, width, height);
  return scaled &&
         YuvPictureConverter::ConvertPlanes(
             frame.Format(), frame.Colour(), {scaled->data[0], scaled->data[1], scaled->data[2]},
             {scaled->linesize[0], scaled->linesize[1], scaled->linesize[2]}, pixels, stride, width,
             height);
}

std::string PictureConverter::LastMethod() const {
  switch (last_) {
  case Route::yuv:
    return "converted";
  case Route::swsScaledYuv:
    // Relies on ScaleAside having marked the picture as scaled; otherwise the text would leave out
    // the scale.
    return sws_.LastMethod() + " by libyuv";
  case Route::sws:
    break;
  }
  return sws_.LastMethod();
}

} // namespace Quorvane::Render
