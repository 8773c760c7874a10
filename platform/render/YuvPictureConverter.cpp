#include "platform/render/YuvPictureConverter.h"

#include <libyuv/convert_argb.h>

namespace Quorvane::Render {
namespace {

// The colour matrix by its tag (ISO/IEC 23091-2) and the picture's range; null for what goes to
// libswscale (SMPTE 240M, the rarer matrices, video-range BT.2020).
const libyuv::YuvConstants* YuvMatrix(const Video::ColourTags& colour) {
  const bool full = colour.range == Video::ColourRange::full;
  switch (colour.matrix) {
  case 1: // BT.709
  case 2: // unspecified, read as libswscale reads it
    return full ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
  case 5:
  case 6:
    return full ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
  case 9:
  case 10:
    return full ? &libyuv::kYuvV2020Constants : nullptr;
  default:
    return nullptr;
  }
}

} // namespace

bool YuvPictureConverter::Takes(const Video::VideoFrame& frame) {
  const auto format = frame.Format();
  return frame &&
         (format == Video::PixelFormat::yuv420p8 || format == Video::PixelFormat::yuv444p8) &&
         YuvMatrix(frame.Colour()) != nullptr;
}

bool YuvPictureConverter::Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride) {
  return frame && ConvertPlanes(frame.Format(), frame.Colour(),
                                {frame.Plane(0), frame.Plane(1), frame.Plane(2)},
                                {frame.Stride(0), frame.Stride(1), frame.Stride(2)}, pixels, stride,
                                frame.Width(), frame.Height());
}

bool YuvPictureConverter::ConvertPlanes(Video::PixelFormat format, const Video::ColourTags& colour,
                                        std::array<const uint8_t*, 3> planes,
                                        std::array<int, 3> strides, uint8_t* pixels, int stride,
                                        int width, int height) {
  const bool subsampled = format == Video::PixelFormat::yuv420p8;
  const auto* matrix = YuvMatrix(colour);
  if ((!subsampled && format != Video::PixelFormat::yuv444p8) || !matrix || !pixels || width <= 0 ||
      height <= 0 || stride < width * 4)
    return false;
  const auto convert = subsampled ? libyuv::I420ToARGBMatrix : libyuv::I444ToARGBMatrix;
  // libyuv's ARGB is B, G, R, A in memory: the BGRX the caller wants, with opaque alpha.
  return convert(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], pixels,
                 stride, matrix, width, height) == 0;
}

} // namespace Quorvane::Render
