/*
 * Derives the YCbCr shader's uniforms from a picture's pixel format and colour tags.
 * ColourBlockFor joins three independent choices: the matrix tag picks the coefficients, depth and
 * range tag pick the offsets and scales, and depth and transfer tag decide the PQ flag. The
 * functions keep no state.
 */
#include "platform/render/ColourBlock.h"

namespace Quorvane::Render {

Matrix MatrixFor(const Video::ColourTags& tags) {
  switch (tags.matrix) {
  case 5:
  case 6:
    return Matrix::bt601;
  case 9:
  case 10:
    return Matrix::bt2020;
  default:
    return Matrix::bt709;
  }
}

std::array<float, 4> CoefficientsFor(Matrix matrix) {
  switch (matrix) {
  case Matrix::bt601:
    // The outer two follow from the luma weights: 2 * (1 - 0.299) = 1.402 for red and 2 * (1 -
    // 0.114) = 1.772 for blue.
    return {1.402f, -0.344136f, -0.714136f, 1.772f};
  case Matrix::bt2020:
    return {1.4746f, -0.164553f, -0.571353f, 1.8814f};
  case Matrix::bt709:
    break;
  }
  return {1.5748f, -0.187324f, -0.468124f, 1.8556f};
}

std::array<float, 4> RangeFor(int bitDepth, bool fullRange) {
  if (bitDepth == 10) {
    // Low-bit layout: a texel reads code/65535.
    if (fullRange)
      return {0.0f, float(65535.0 / 1023.0), float(512.0 / 65535.0), float(65535.0 / 1023.0)};
    // Luma codes 64 to 940 span 876 and chroma codes 64 to 960 span 896; luma 940 gives (940 - 64)
    // / 876 = 1.
    return {float(64.0 / 65535.0), float(65535.0 / 876.0), float(512.0 / 65535.0),
            float(65535.0 / 896.0)};
  }
  if (fullRange)
    return {0.0f, 1.0f, float(128.0 / 255.0), 1.0f};
  return {float(16.0 / 255.0), float(255.0 / 219.0), float(128.0 / 255.0), float(255.0 / 224.0)};
}

bool IsPq(const Video::ColourTags& tags) {
  return tags.transfer == 16;
}

int BitDepthOf(Video::PixelFormat format) {
  switch (format) {
  case Video::PixelFormat::yuv420p8:
  case Video::PixelFormat::yuv444p8:
    return 8;
  case Video::PixelFormat::yuv420p10:
    return 10;
  case Video::PixelFormat::none:
    break;
  }
  return 0;
}

YCbCrBlock ColourBlockFor(Video::PixelFormat format, const Video::ColourTags& tags) {
  YCbCrBlock block;
  block.coefficients = CoefficientsFor(MatrixFor(tags));
  int depth = BitDepthOf(format);
  // A format of depth 0 gets the 8-bit range.
  block.range = RangeFor(depth == 10 ? 10 : 8, tags.range == Video::ColourRange::full);
  // Only 10-bit pictures carry PQ; an 8-bit picture so tagged is drawn as it stands.
  if (depth == 10 && IsPq(tags))
    block.hdr = {1, 0, 1, 0};
  return block;
}

} // namespace Quorvane::Render
