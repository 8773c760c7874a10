#pragma once
// How the YCbCr shader turns a picture's samples into RGB: 48 bytes of uniforms per frame, chosen
// from the picture's plane layout and its colour tags.

#include "platform/video/VideoFrame.h"

#include <array>

namespace Quorvane::Render {

enum class Matrix : uint8_t { bt601, bt709, bt2020 };

struct YCbCrBlock {
  // (Cr->R, Cb->G, Cr->G, Cb->B)
  std::array<float, 4> coefficients{};
  // (luma offset, luma scale, chroma offset, chroma scale), in units of the texture's normalised
  // value; 10-bit samples sit in the low bits of 16-bit words, so the offsets are the code values
  // over 65535 and the scales stretch the 10-bit span to 1.
  std::array<float, 4> range{};
  // (PQ flag, extended-range output flag, headroom, 0); this build never writes extended range.
  std::array<float, 4> hdr{0, 0, 1, 0};
};
static_assert(sizeof(YCbCrBlock) == 48);

// BT.601 for H.273 matrices 5 and 6, BT.2020 for 9 and 10, BT.709 for everything else.
Matrix MatrixFor(const Video::ColourTags& tags);
std::array<float, 4> CoefficientsFor(Matrix matrix);
// Full range only when tagged so; unspecified reads as video range.
std::array<float, 4> RangeFor(int bitDepth, bool fullRange);
bool IsPq(const Video::ColourTags& tags);
int BitDepthOf(Video::PixelFormat format); // 0 for none
YCbCrBlock ColourBlockFor(Video::PixelFormat format, const Video::ColourTags& tags);

} // namespace Quorvane::Render
