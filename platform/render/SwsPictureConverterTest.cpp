// Pictures converted for presenting without a GPU: every decoded format at its own size and
// scaled to odd and even sizes lands in the caller's rows as the right colours, in place (each
// quadrant of a four-colour picture where it belongs), and nothing outside the rows' pixels is
// written: rows of just the picture's pixels keep everything past them, and rows with room for
// whole blocks of pixels everything past those blocks (the stride's padding and the bytes past
// the last row keep their guard values; with a spare row offered, that row may change as well).
// The last column and row are checked too: SIMD kernels writing whole blocks leave them out in
// rows too narrow for a block.

#include "platform/render/SwsPictureConverter.h"

#include "platform/render/testing/TestFrames.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

namespace Quorvane::Render {
namespace {

using Testing::MakeFrame;
using Testing::Sample;
using Video::PixelFormat;

constexpr uint8_t kGuard = 0xa5;
constexpr int kPadding = 24; // bytes past each row's pixels

struct QuadrantRgb {
  int r, g, b;
};

// BT.709 video-range code values for the four quadrants, at 8 bits: red, green, blue, white.
constexpr std::array<Sample, 4> kQuadrants{Sample{63, 102, 240}, Sample{173, 42, 26},
                                           Sample{32, 240, 118}, Sample{235, 128, 128}};
constexpr std::array<QuadrantRgb, 4> kQuadrantRgb{QuadrantRgb{255, 0, 0}, QuadrantRgb{0, 255, 0},
                                                  QuadrantRgb{0, 0, 255},
                                                  QuadrantRgb{255, 255, 255}};

Video::VideoFrame Quadrants(PixelFormat format, int width, int height) {
  const int shift = format == PixelFormat::yuv420p10 ? 2 : 0;
  Video::ColourTags tags;
  tags.matrix = 1;
  tags.range = Video::ColourRange::video;
  return MakeFrame(format, width, height, tags, [=](int x, int y) {
    const Sample s = kQuadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
    return Sample{s.y << shift, s.cb << shift, s.cr << shift};
  });
}

struct ScaleCase {
  PixelFormat format;
  int srcWidth, srcHeight, width, height;
  bool spareRow = false;
};

// Where the pixel's colour is checked: the middle of each quadrant, clear of the scaler's blend at
// the seams, and the quadrant's far corner (the last column and row, which kernels that write
// whole blocks of pixels can leave out).
struct Spot {
  int x, y, quadrant;
};
std::vector<Spot> SpotsOf(int width, int height) {
  std::vector<Spot> spots;
  for (int q = 0; q < 4; ++q) {
    const bool right = q & 1, bottom = q >> 1;
    spots.push_back({width / 4 + right * (width / 2), height / 4 + bottom * (height / 2), q});
    spots.push_back({right ? width - 1 : 0, bottom ? height - 1 : 0, q});
  }
  return spots;
}

// Bytes changed outside what the converter may write: each row's first `rowLimit` bytes, in
// `rows` rows (the picture's and a spare one).
int WrittenOutside(const std::vector<uint8_t>& buffer, int stride, int rowLimit, int rows) {
  int written = 0;
  for (int y = 0; y < rows; ++y)
    for (int i = rowLimit; i < stride; ++i)
      written += buffer[size_t(y) * stride + size_t(i)] != kGuard;
  for (size_t i = size_t(stride) * size_t(rows); i < buffer.size(); ++i)
    written += buffer[i] != kGuard;
  return written;
}

TEST(SwsPictureConverter, QuadrantsLandInPlaceAndNothingOutsideTheRowsIsWritten) {
  const ScaleCase cases[] = {
      {PixelFormat::yuv420p8, 64, 36, 64, 36},         // its own size: the one conversion
      {PixelFormat::yuv420p8, 70, 36, 70, 36},         // its own size, not whole blocks
      {PixelFormat::yuv420p8, 192, 108, 64, 36},       // scaled down, even rows
      {PixelFormat::yuv420p8, 192, 108, 61, 35},       // scaled down, odd width and rows
      {PixelFormat::yuv420p8, 192, 108, 61, 36},       // scaled down, odd width, even rows
      {PixelFormat::yuv420p8, 64, 36, 127, 71},        // scaled up, odd
      {PixelFormat::yuv420p8, 192, 108, 61, 35, true}, // odd rows finished in the spare row
      {PixelFormat::yuv420p8, 64, 36, 127, 71, true},
      {PixelFormat::yuv420p8, 192, 108, 64, 36, true}, // even: the spare row is not needed
      {PixelFormat::yuv444p8, 96, 54, 47, 27},
      {PixelFormat::yuv420p10, 96, 54, 47, 27},
      {PixelFormat::yuv420p10, 96, 54, 96, 54},
  };
  for (const auto& c : cases) {
    // Rows of just the picture's pixels (converted aside and copied), and rows with room for
    // whole blocks of pixels and a little more (converted in place).
    for (const bool tight : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << PixelFormatName(c.format) << " " << c.srcWidth << "x" << c.srcHeight << " to "
                   << c.width << "x" << c.height << (c.spareRow ? ", a spare row" : "")
                   << (tight ? ", tight rows" : ", padded rows"));
      SwsPictureConverter converter(2);
      const int rowLimit = tight ? c.width * 4 : SwsPictureConverter::RowBytes(c.width);
      const int stride = tight ? c.width * 4 : rowLimit + kPadding;
      const int rows = c.height + (c.spareRow ? 1 : 0);
      std::vector<uint8_t> buffer(size_t(stride) * size_t(rows) + 64, kGuard);
      // Twice: the second picture reuses the passes the first made.
      for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(converter.Convert(Quadrants(c.format, c.srcWidth, c.srcHeight), buffer.data(),
                                      stride, c.width, c.height, c.spareRow));
      for (const Spot& s : SpotsOf(c.width, c.height)) {
        const uint8_t* p = buffer.data() + size_t(s.y) * stride + size_t(s.x) * 4; // B G R X
        const QuadrantRgb& want = kQuadrantRgb[s.quadrant];
        EXPECT_TRUE(std::abs(p[2] - want.r) <= 8 && std::abs(p[1] - want.g) <= 8 &&
                    std::abs(p[0] - want.b) <= 8)
            << "at (" << s.x << ", " << s.y << "): " << int(p[2]) << " " << int(p[1]) << " "
            << int(p[0]) << ", not quadrant " << s.quadrant << "'s colour";
      }
      EXPECT_EQ(WrittenOutside(buffer, stride, rowLimit, rows), 0)
          << "bytes outside the picture's rows";
    }
  }
}

// A view smaller than the picture (text on the machine's desktop in a window): every one-pixel
// stroke keeps about its share of ink. A filter that samples rather than averages keeps some
// strokes whole and all but drops others.
TEST(SwsPictureConverter, EveryThinStrokeKeepsItsShareScaledDown) {
  constexpr int kSrcWidth = 310, kSrcHeight = 108, kWidth = 200, kHeight = 70, kPitch = 10;
  Video::ColourTags tags;
  tags.matrix = 1;
  tags.range = Video::ColourRange::video;
  const auto strokes =
      MakeFrame(PixelFormat::yuv420p8, kSrcWidth, kSrcHeight, tags, [](int x, int) {
        return x % kPitch == kPitch / 2 ? Sample{16, 128, 128} : Sample{235, 128, 128};
      });
  SwsPictureConverter converter(1);
  std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * 4);
  ASSERT_TRUE(converter.Convert(strokes, pixels.data(), kWidth * 4, kWidth, kHeight));
  const uint8_t* row = pixels.data() + size_t(kHeight / 2) * kWidth * 4;
  const double scale = double(kWidth) / kSrcWidth;
  std::vector<double> ink;
  for (int x = kPitch / 2; x < kSrcWidth - kPitch; x += kPitch) {
    double sum = 0;
    for (int out = int((x - kPitch / 2) * scale) + 1; out <= int((x + kPitch / 2) * scale); ++out)
      sum += 255 - row[size_t(out) * 4 + 1];
    ink.push_back(sum);
  }
  const double mean = std::accumulate(ink.begin(), ink.end(), 0.0) / double(ink.size());
  ASSERT_GT(mean, 100) << "the strokes are gone";
  for (size_t i = 0; i < ink.size(); ++i)
    EXPECT_NEAR(ink[i], mean, mean * 0.3) << "stroke " << i << " of " << ink.size();
}

TEST(SwsPictureConverter, RefusesWhatItCannotConvert) {
  SwsPictureConverter converter(1);
  std::vector<uint8_t> buffer(64 * 36 * 4);
  const auto frame = Quadrants(PixelFormat::yuv420p8, 64, 36);
  EXPECT_FALSE(converter.Convert(Video::VideoFrame{}, buffer.data(), 64 * 4, 64, 36));
  EXPECT_FALSE(converter.Convert(frame, buffer.data(), 64 * 4 - 4, 64, 36)) << "short stride";
  EXPECT_FALSE(converter.Convert(frame, buffer.data(), 64 * 4, 0, 36));
  EXPECT_FALSE(converter.Convert(frame, nullptr, 64 * 4, 64, 36));
}

} // namespace
} // namespace Quorvane::Render
