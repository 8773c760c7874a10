// Pictures converted for presenting without a GPU, whichever library takes them: each colour
// matrix and range gives the colours its equations give, at the picture's own size and scaled;
// the common 8-bit pictures are converted by libyuv (scaled ones after libswscale scaled them)
// and the rest by libswscale; a scaled picture's thin strokes keep their ink; and libyuv writes
// nothing outside each row's pixels, at odd sizes and scaled too.

#include "platform/render/PictureConverter.h"

#include "platform/render/testing/TestFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace Quorvane::Render {
namespace {

using Testing::MakeFrame;
using Testing::Sample;
using Testing::SolidFrame;
using Video::ColourRange;
using Video::PixelFormat;

struct ExpectedRgb {
  int r, g, b;
};

// The colour of an 8-bit sample by the matrix's equations (ITU-T H.273), as 8-bit RGB.
ExpectedRgb Expected(Sample s, uint8_t matrix, ColourRange range) {
  double kr = 0.2126, kb = 0.0722; // BT.709, and unspecified
  if (matrix == 5 || matrix == 6)
    kr = 0.299, kb = 0.114;
  if (matrix == 9)
    kr = 0.2627, kb = 0.0593;
  const bool full = range == ColourRange::full;
  const double y = full ? s.y / 255.0 : (s.y - 16) / 219.0;
  const double pb = (s.cb - 128) / (full ? 255.0 : 224.0);
  const double pr = (s.cr - 128) / (full ? 255.0 : 224.0);
  const double r = y + 2 * (1 - kr) * pr, b = y + 2 * (1 - kb) * pb;
  const double g = (y - kr * r - kb * b) / (1 - kr - kb);
  auto to8 = [](double v) { return int(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return {to8(r), to8(g), to8(b)};
}

TEST(PictureConverter, EveryMatrixAndRangeGivesItsEquationsColours) {
  // Far from grey, so that every matrix gives another colour.
  const Sample sample{120, 90, 180};
  const struct {
    PixelFormat format;
    int width, height; // where the picture goes (it is 64 x 36)
  } shapes[] = {
      {PixelFormat::yuv420p8, 64, 36},  {PixelFormat::yuv420p8, 41, 23},
      {PixelFormat::yuv444p8, 64, 36},  {PixelFormat::yuv444p8, 41, 23},
      {PixelFormat::yuv420p10, 64, 36}, {PixelFormat::yuv420p10, 41, 23},
  };
  for (const auto& shape : shapes)
    for (const uint8_t matrix : {1, 2, 5, 6, 9})
      for (const ColourRange range : {ColourRange::video, ColourRange::full}) {
        SCOPED_TRACE(testing::Message() << PixelFormatName(shape.format) << " to " << shape.width
                                        << "x" << shape.height << ", matrix " << int(matrix)
                                        << (range == ColourRange::full ? " full" : " video"));
        Video::ColourTags tags;
        tags.matrix = matrix;
        tags.range = range;
        const bool tenBit = shape.format == PixelFormat::yuv420p10;
        const int shift = tenBit ? 2 : 0;
        const auto frame =
            SolidFrame(shape.format, 64, 36,
                       Sample{sample.y << shift, sample.cb << shift, sample.cr << shift}, tags);
        PictureConverter converter(1);
        std::vector<uint8_t> pixels(size_t(shape.width) * shape.height * 4);
        ASSERT_TRUE(
            converter.Convert(frame, pixels.data(), shape.width * 4, shape.width, shape.height));
        // Video-range BT.2020 is libswscale's: libyuv's table for it is several levels off.
        const bool yuv = !tenBit && !(matrix == 9 && range == ColourRange::video);
        EXPECT_STREQ(converter.LastLibrary(), yuv ? "libyuv" : "libswscale");
        const ExpectedRgb want = Expected(sample, matrix, range);
        const size_t count = pixels.size() / 4;
        for (const size_t at : {size_t(0), count / 2, count - 1}) {
          const uint8_t* p = pixels.data() + at * 4; // B G R X
          EXPECT_TRUE(std::abs(p[2] - want.r) <= 4 && std::abs(p[1] - want.g) <= 4 &&
                      std::abs(p[0] - want.b) <= 4)
              << "pixel " << at << ": " << int(p[2]) << " " << int(p[1]) << " " << int(p[0])
              << ", not " << want.r << " " << want.g << " " << want.b;
        }
      }
}

TEST(PictureConverter, EightBitPicturesTakeLibyuvsConversionAndTheRestLibswscale) {
  const struct {
    PixelFormat format;
    uint8_t matrix;
    int srcWidth, srcHeight, width, height;
    const char* library;
    const char* method;
  } cases[] = {
      {PixelFormat::yuv420p8, 1, 192, 108, 192, 108, "libyuv", "converted"},
      {PixelFormat::yuv444p8, 6, 192, 108, 192, 108, "libyuv", "converted"},
      {PixelFormat::yuv420p8, 1, 1920, 1080, 1236, 696, "libyuv",
       "scaled in yuv420p, converted by libyuv"},
      {PixelFormat::yuv420p8, 1, 1280, 720, 1920, 1080, "libyuv",
       "scaled in yuv420p, converted by libyuv"},
      {PixelFormat::yuv444p8, 6, 192, 108, 124, 70, "libyuv",
       "scaled in yuv444p, converted by libyuv"},
      {PixelFormat::yuv420p8, 7, 192, 108, 124, 70, "libswscale", "scaled in yuv420p, converted"},
      // No table of libyuv's: SMPTE 240M, and another depth.
      {PixelFormat::yuv420p8, 7, 192, 108, 192, 108, "libswscale", "converted"},
      {PixelFormat::yuv420p10, 1, 192, 108, 192, 108, "libswscale", "converted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << PixelFormatName(c.format) << " matrix " << int(c.matrix) << " " << c.srcWidth
                 << "x" << c.srcHeight << " to " << c.width << "x" << c.height);
    Video::ColourTags tags;
    tags.matrix = c.matrix;
    tags.range = ColourRange::video;
    PictureConverter converter(2);
    const int stride = PictureConverter::RowBytes(c.width);
    std::vector<uint8_t> pixels(size_t(stride) * (c.height + 1));
    ASSERT_TRUE(converter.Convert(SolidFrame(c.format, c.srcWidth, c.srcHeight, {}, tags),
                                  pixels.data(), stride, c.width, c.height, true));
    EXPECT_STREQ(converter.LastLibrary(), c.library);
    EXPECT_EQ(converter.LastMethod(), c.method);
  }
}

// A view smaller than the picture (text on the machine's desktop in a window): every one-pixel
// stroke keeps about its share of ink. A filter that samples rather than averages keeps some
// strokes whole and all but drops others.
TEST(PictureConverter, EveryThinStrokeKeepsItsShareScaledDown) {
  constexpr int kPitch = 10;
  const struct {
    int srcWidth, srcHeight, width, height;
  } sizes[] = {{1920, 108, 1236, 70}, {960, 108, 401, 45}};
  Video::ColourTags tags;
  tags.matrix = 1;
  tags.range = ColourRange::video;
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.srcWidth << " to " << s.width);
    const auto strokes =
        MakeFrame(PixelFormat::yuv420p8, s.srcWidth, s.srcHeight, tags, [](int x, int) {
          return x % kPitch == kPitch / 2 ? Sample{16, 128, 128} : Sample{235, 128, 128};
        });
    PictureConverter converter(1);
    std::vector<uint8_t> pixels(size_t(s.width) * s.height * 4);
    ASSERT_TRUE(converter.Convert(strokes, pixels.data(), s.width * 4, s.width, s.height));
    const uint8_t* row = pixels.data() + size_t(s.height / 2) * s.width * 4;
    const double scale = double(s.width) / s.srcWidth;
    std::vector<double> ink;
    for (int x = kPitch / 2; x < s.srcWidth - kPitch; x += kPitch) {
      double sum = 0;
      for (int out = int((x - kPitch / 2) * scale) + 1; out <= int((x + kPitch / 2) * scale); ++out)
        sum += 255 - row[size_t(out) * 4 + 1];
      ink.push_back(sum);
    }
    const double mean = std::accumulate(ink.begin(), ink.end(), 0.0) / double(ink.size());
    ASSERT_GT(mean, 100 * scale) << "the strokes are gone";
    for (size_t i = 0; i < ink.size(); ++i)
      EXPECT_NEAR(ink[i], mean, mean * 0.3) << "stroke " << i << " of " << ink.size();
  }
}

// libyuv writes each row's pixels and nothing past them, at any width and height and after a
// scale: rows of just the picture's pixels and padded ones keep everything past the picture, the
// spare row too.
// (libswscale's writing is checked in its own test.)
TEST(PictureConverter, NothingPastTheRowsPixelsIsWritten) {
  constexpr uint8_t kGuard = 0xa5;
  const struct {
    PixelFormat format;
    int srcWidth, srcHeight, width, height;
  } cases[] = {
      {PixelFormat::yuv420p8, 70, 36, 70, 36}, {PixelFormat::yuv420p8, 71, 37, 71, 37},
      {PixelFormat::yuv420p8, 1, 1, 1, 1},     {PixelFormat::yuv420p8, 3, 5, 3, 5},
      {PixelFormat::yuv444p8, 47, 27, 47, 27}, {PixelFormat::yuv420p8, 70, 36, 41, 23},
      {PixelFormat::yuv420p8, 36, 20, 71, 37}, {PixelFormat::yuv444p8, 47, 27, 30, 17},
  };
  Video::ColourTags tags;
  tags.matrix = 1;
  tags.range = ColourRange::video;
  for (const auto& c : cases)
    for (const int padding : {0, 24}) {
      SCOPED_TRACE(testing::Message()
                   << PixelFormatName(c.format) << " " << c.srcWidth << "x" << c.srcHeight << " to "
                   << c.width << "x" << c.height << ", padding " << padding);
      const int stride = c.width * 4 + padding;
      std::vector<uint8_t> buffer(size_t(stride) * (c.height + 1) + 64, kGuard);
      PictureConverter converter(2);
      ASSERT_TRUE(converter.Convert(
          SolidFrame(c.format, c.srcWidth, c.srcHeight, Sample{235, 128, 128}, tags), buffer.data(),
          stride, c.width, c.height, true));
      EXPECT_STREQ(converter.LastLibrary(), "libyuv");
      int outside = 0, white = 0;
      for (size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = i < size_t(stride) * c.height && int(i % stride) < c.width * 4;
        if (!inside)
          outside += buffer[i] != kGuard;
        else
          white += buffer[i] >= 250;
      }
      EXPECT_EQ(outside, 0) << "bytes written outside the picture's pixels";
      EXPECT_EQ(white, c.width * c.height * 4) << "pixels left unconverted";
    }
}

} // namespace
} // namespace Quorvane::Render
