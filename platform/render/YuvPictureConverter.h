#pragma once
// Turns 8-bit 4:2:0 and 4:4:4 pictures into 32-bit BGRX pixels at their own size with libyuv,
// for presenting without a GPU: a 1080p picture in about two thirds of libswscale's time.
//
// It does not scale: a scaled picture is scaled by libswscale first (see PictureConverter).
//
// It writes each row's first width * 4 bytes and nothing else, at any width and height.
// Threads: any; it runs on the caller's thread alone and keeps nothing between pictures.

#include "platform/video/VideoFrame.h"

#include <array>
#include <cstdint>

namespace Quorvane::Render {

class YuvPictureConverter {
public:
  // The picture's format and colour matrix are ones this converter gets right (8-bit 4:2:0 or
  // 4:4:4; BT.601, BT.709 or unspecified in either range, BT.2020 in full range: libyuv's
  // video-range BT.2020 table clamps the blue factor, and strong blues come out several levels
  // off).
  static bool Takes(const Video::VideoFrame& frame);
  // Writes the picture into `pixels` (rows of `stride` bytes, at least the picture's width * 4).
  // False when it does not take the picture.
  static bool Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride);
  // The same for planes of `format` at width x height (a picture scaled aside), with the
  // picture's colour tags; false for what Takes would refuse.
  static bool ConvertPlanes(Video::PixelFormat format, const Video::ColourTags& colour,
                            std::array<const uint8_t*, 3> planes, std::array<int, 3> strides,
                            uint8_t* pixels, int stride, int width, int height);
};

} // namespace Quorvane::Render
