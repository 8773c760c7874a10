// The YCbCr block: coefficients by matrix tag, range by depth and range in the decoder's low-bit
// layout of 10-bit samples, and the PQ flag.

#include "platform/render/ColourBlock.h"

#include <gtest/gtest.h>

namespace Quorvane::Render {
namespace {

using Video::ColourRange;
using Video::ColourTags;
using Video::PixelFormat;

TEST(ColourBlock, CoefficientsByMatrixTag) {
  struct Case {
    uint8_t matrix;
    std::array<float, 4> want;
  };
  // Written out again rather than taken from CoefficientsFor, so that a changed constant in the
  // code fails here.
  const std::array<float, 4> bt601{1.402f, -0.344136f, -0.714136f, 1.772f};
  const std::array<float, 4> bt709{1.5748f, -0.187324f, -0.468124f, 1.8556f};
  const std::array<float, 4> bt2020{1.4746f, -0.164553f, -0.571353f, 1.8814f};
  const Case cases[] = {
      {1, bt709},  {5, bt601}, {6, bt601}, {9, bt2020}, {10, bt2020}, {2, bt709}, // unspecified
      {0, bt709},  // identity: not a YCbCr matrix we draw, falls back
      {99, bt709}, // outside the table
  };
  for (const auto& c : cases) {
    ColourTags tags;
    tags.matrix = c.matrix;
    // Goes through ColourBlockFor to cover the tag lookup and the coefficients together. The tag
    // is cast to int because a uint8_t would print as a character.
    EXPECT_EQ(ColourBlockFor(PixelFormat::yuv420p8, tags).coefficients, c.want) << int(c.matrix);
  }
}

TEST(ColourBlock, RangeByDepthAndRangeTag) {
  struct Case {
    PixelFormat format;
    ColourRange range;
    std::array<double, 4> want;
  };
  // The unspecified row expects the same numbers as the video row above it: only an explicit full
  // tag widens the range.
  const Case cases[] = {
      {PixelFormat::yuv420p8, ColourRange::video, {16 / 255., 255 / 219., 128 / 255., 255 / 224.}},
      {PixelFormat::yuv444p8, ColourRange::video, {16 / 255., 255 / 219., 128 / 255., 255 / 224.}},
      {PixelFormat::yuv420p8,
       ColourRange::unspecified,
       {16 / 255., 255 / 219., 128 / 255., 255 / 224.}},
      {PixelFormat::yuv420p8, ColourRange::full, {0, 1, 128 / 255., 1}},
      {PixelFormat::yuv444p8, ColourRange::full, {0, 1, 128 / 255., 1}},
      // 10-bit codes in the low bits: a texel reads code / 65535.
      {PixelFormat::yuv420p10,
       ColourRange::video,
       {64 / 65535., 65535 / 876., 512 / 65535., 65535 / 896.}},
      {PixelFormat::yuv420p10, ColourRange::full, {0, 65535 / 1023., 512 / 65535., 65535 / 1023.}},
  };
  for (const auto& c : cases) {
    ColourTags tags;
    tags.range = c.range;
    auto block = ColourBlockFor(c.format, tags);
    // Exact comparison works because both sides divide in double and round to float once; doing
    // the division in float could differ in the last bit.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(block.range[i], float(c.want[i]))
          << PixelFormatName(c.format) << " range " << int(c.range) << " [" << i << "]";
  }
}

TEST(ColourBlock, TenBitVideoRangeMapsTheNominalCodesToZeroAndOne) {
  // Applies the offset and scale as (texel - offset) * scale, which checks that the two fit each
  // other, not just their separate values.
  auto r = RangeFor(10, false);
  EXPECT_NEAR((64 / 65535. - r[0]) * r[1], 0.0, 1e-6);
  // The subtraction leaves a small difference that is then scaled by about 75, which magnifies
  // float rounding; hence a tolerance here instead of equality.
  EXPECT_NEAR((940 / 65535. - r[0]) * r[1], 1.0, 1e-5);
  // Chroma is centred on 512: code 960 gives (960 - 512) / 896 = 0.5, and code 64 gives -448 / 896
  // = -0.5.
  EXPECT_NEAR((960 / 65535. - r[2]) * r[3], 0.5, 1e-5);
  EXPECT_NEAR((64 / 65535. - r[2]) * r[3], -0.5, 1e-5);
}

TEST(ColourBlock, HdrVectorOnlyForTenBitPq) {
  EXPECT_EQ(ColourBlockFor(PixelFormat::yuv420p10, Video::kHdr10Tags).hdr,
            (std::array<float, 4>{1, 0, 1, 0}));
  // The same tags must also select the BT.2020 coefficients, as the flag and the matrix come from
  // separate tags.
  EXPECT_EQ(ColourBlockFor(PixelFormat::yuv420p10, Video::kHdr10Tags).coefficients,
            CoefficientsFor(Matrix::bt2020));
  // Depth and transfer tag are both needed: PQ tags on an 8-bit picture leave the flag at 0, and
  // so does a 10-bit picture with default tags. The headroom stays 1 in each case.
  EXPECT_EQ(ColourBlockFor(PixelFormat::yuv420p8, Video::kHdr10Tags).hdr,
            (std::array<float, 4>{0, 0, 1, 0}));
  EXPECT_EQ(ColourBlockFor(PixelFormat::yuv420p10, ColourTags{}).hdr,
            (std::array<float, 4>{0, 0, 1, 0}));
}

} // namespace
} // namespace Quorvane::Render
