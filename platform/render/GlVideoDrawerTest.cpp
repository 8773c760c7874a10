// The GL drawer on Mesa's software rasteriser, offscreen: colour bars of every format, range and
// matrix read back as the RGB they were made from, PQ pictures tone-mapped, the picture upright,
// letterboxed in black, and decoded fixtures drawn.

#include "platform/render/GlVideoDrawer.h"
#include "platform/render/EglOffscreen.h"
#include "platform/render/testing/TestFrames.h"

#include "lab/fixtures/FixtureStreams.h"
#include "platform/video/VideoDecoder.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace Quorvane::Render {
namespace {

using Testing::MakeFrame;
using Testing::Sample;
using Testing::SolidFrame;
using Video::ColourRange;
using Video::ColourTags;
using Video::PixelFormat;

struct Rgb {
  int r, g, b;
};

// Every case runs on a desktop OpenGL 3.3 context and on an OpenGL ES 3.0 one.
class GlDrawerTest : public ::testing::TestWithParam<EglOffscreen::Api> {
protected:
  void SetUp() override {
    // Set before the context is made, since Mesa reads the variable while choosing its driver.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::string error;
    offscreen_ = EglOffscreen::Create(64, 64, &error, GetParam());
    ASSERT_TRUE(offscreen_) << error;
    // Makes sure the ES run does not quietly test a desktop context. The other run has no such
    // check, as Create may fall back to ES there.
    if (GetParam() == EglOffscreen::Api::esOnly) {
      ASSERT_TRUE(offscreen_->IsEs());
    }
    // The sink writes into log_ through this fixture, so the drawer must not log after log_ is
    // gone; TearDown destroys it earlier.
    drawer_ =
        GlVideoDrawer::Create([this](std::string_view line) { log_.emplace_back(line); }, &error);
    ASSERT_TRUE(drawer_) << error;
  }
  void TearDown() override {
    // googletest calls TearDown even after a fatal failure in SetUp, so the context may be missing
    // here.
    if (offscreen_)
      offscreen_->MakeCurrent();
    // The drawer goes first, because its destructor deletes GL objects and needs the context that
    // offscreen_ owns.
    drawer_.reset();
    offscreen_.reset();
  }

  // Draws the frame over the whole framebuffer of the given size and reads it back.
  std::vector<uint8_t> DrawFull(const Video::VideoFrame& frame, int width, int height) {
    // Resize also binds the framebuffer that Draw and the read-back then work on.
    offscreen_->Resize(width, height);
    EXPECT_EQ(drawer_->Upload(frame), UploadResult::ok);
    EXPECT_TRUE(drawer_->Draw({0, 0, width, height}, width, height));
    return ReadBackRgba(width, height);
  }
  static Rgb At(const std::vector<uint8_t>& rgba, int width, int x, int y) {
    // Four bytes per pixel, rows from the top: in an image 40 wide, x 20 and y 5 start at byte (5
    // * 40 + 20) * 4 = 880. Alpha is left out.
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  std::unique_ptr<EglOffscreen> offscreen_;
  std::unique_ptr<GlVideoDrawer> drawer_;
  std::vector<std::string> log_;
};

// RGB in [0, 1] to code values, with the forward matrix of the given luma weights.
Sample Encode(double r, double g, double b, double kr, double kb, int depth, bool full) {
  // The three luma weights add up to 1, so green takes what red and blue leave.
  double kg = 1 - kr - kb;
  double y = kr * r + kg * g + kb * b;
  // The divisors bring both differences into -0.5 to 0.5. Pure blue has y = kb, so cb is (1 - kb)
  // / (2 * (1 - kb)) = 0.5.
  double cb = (b - y) / (2 * (1 - kb));
  double cr = (r - y) / (2 * (1 - kr));
  double maxCode = depth == 10 ? 1023 : 255;
  double scale = depth == 10 ? 4 : 1;
  // The clamp matters for full-range chroma: a cb of 0.5 at 8 bits gives 128 + 127.5 = 255.5, just
  // past the largest code.
  auto clampCode = [&](double v) { return int(std::lround(std::clamp(v, 0.0, maxCode))); };
  // Full range stretches luma over all the codes, with chroma centred on 128, or 512 at 10 bits.
  // Video range puts white at 16 + 219 = 235, which is 940 at 10 bits.
  if (full)
    return {clampCode(y * maxCode), clampCode(128 * scale + cb * maxCode),
            clampCode(128 * scale + cr * maxCode)};
  return {clampCode((16 + 219 * y) * scale), clampCode((128 + 224 * cb) * scale),
          clampCode((128 + 224 * cr) * scale)};
}

// Runs 3 formats, 2 ranges and 3 matrices. Each bar is encoded with the weights that belong to its
// matrix tag, so the RGB comes back only if the drawer picks the matching inverse. The tolerance
// of 2 covers rounding to code values and back.
TEST_P(GlDrawerTest, ColourBarsOfEveryFormatRangeAndMatrixReadBackAsTheirRgb) {
  const Rgb bars[] = {{255, 255, 255}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                      {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0},
                      {255, 0, 0},     {0, 255, 0},   {0, 0, 255},   {128, 128, 128}};
  constexpr int kBars = sizeof bars / sizeof bars[0];
  constexpr int kBarWidth = 8, kWidth = kBars * kBarWidth, kHeight = 8;
  struct Matrix {
    uint8_t tag;
    double kr, kb;
  };
  const Matrix matrices[] = {{5, 0.299, 0.114}, {1, 0.2126, 0.0722}, {9, 0.2627, 0.0593}};
  for (auto format : {PixelFormat::yuv420p8, PixelFormat::yuv444p8, PixelFormat::yuv420p10})
    for (bool full : {false, true})
      for (const auto& m : matrices) {
        SCOPED_TRACE(std::string(PixelFormatName(format)) + (full ? " full" : " video") +
                     " matrix " + std::to_string(m.tag));
        ColourTags tags{1, 1, m.tag, full ? ColourRange::full : ColourRange::video};
        int depth = format == PixelFormat::yuv420p10 ? 10 : 8;
        auto frame = MakeFrame(format, kWidth, kHeight, tags, [&](int x, int) {
          const Rgb& c = bars[x / kBarWidth];
          return Encode(c.r / 255.0, c.g / 255.0, c.b / 255.0, m.kr, m.kb, depth, full);
        });
        auto rgba = DrawFull(frame, kWidth, kHeight);
        for (int i = 0; i < kBars; ++i) {
          // Reads the middle of the bar, because with 4:2:0 the linear filter mixes the chroma of
          // neighbouring bars near their edges.
          Rgb got = At(rgba, kWidth, i * kBarWidth + kBarWidth / 2, kHeight / 2);
          EXPECT_NEAR(got.r, bars[i].r, 2) << "bar " << i;
          EXPECT_NEAR(got.g, bars[i].g, 2) << "bar " << i;
          EXPECT_NEAR(got.b, bars[i].b, 2) << "bar " << i;
        }
      }
}

// The option makes contexts that do have normalised 16-bit textures take the integer path too, so
// both API runs cover the usampler2D shader.
TEST_P(GlDrawerTest, TenBitBarsFromIntegerPlanesAsOnEsWithoutNorm16) {
  std::string error;
  // The new drawer is complete before the assignment destroys the old one, and both use the same
  // current context. It gets no log sink, which Upload allows for by testing log_ before calling
  // it.
  drawer_ = GlVideoDrawer::Create(nullptr, {.integerTenBitPlanes = true}, &error);
  ASSERT_TRUE(drawer_) << error;
  const Rgb bars[] = {{255, 255, 255}, {191, 191, 0}, {0, 191, 191}, {191, 0, 0}, {0, 0, 0}};
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full" : "video");
    ColourTags tags{9, 1, 9, full ? ColourRange::full : ColourRange::video};
    auto frame = MakeFrame(PixelFormat::yuv420p10, 40, 8, tags, [&](int x, int) {
      const Rgb& c = bars[x / 8];
      return Encode(c.r / 255.0, c.g / 255.0, c.b / 255.0, 0.2627, 0.0593, 10, full);
    });
    auto rgba = DrawFull(frame, 40, 8);
    for (int i = 0; i < 5; ++i) {
      // Bars are 8 pixels wide, so the probes sit at x = 4, 12, 20, 28 and 36. This path fetches
      // single texels, so colours do not blend even at the bar edges.
      Rgb got = At(rgba, 40, i * 8 + 4, 4);
      EXPECT_NEAR(got.r, bars[i].r, 2) << "bar " << i;
      EXPECT_NEAR(got.g, bars[i].g, 2) << "bar " << i;
      EXPECT_NEAR(got.b, bars[i].b, 2) << "bar " << i;
    }
  }
}

// Tag 77 is not among the matrices used above, and the range is unspecified too. The sample is
// made with the BT.709 weights in video range, which gives {63, 193, 204}; getting the colour back
// shows that both fallbacks hold. The expected 191 is 0.75 * 255 rounded.
TEST_P(GlDrawerTest, UnknownMatrixTagDrawsAsBt709) {
  const double r = 0.75, g = 0.0, b = 0.75;
  Sample s = Encode(r, g, b, 0.2126, 0.0722, 8, false);
  ColourTags tags{2, 2, 77, ColourRange::unspecified};
  auto rgba = DrawFull(SolidFrame(PixelFormat::yuv420p8, 8, 8, s, tags), 8, 8);
  Rgb got = At(rgba, 8, 4, 4);
  EXPECT_NEAR(got.r, 191, 2);
  EXPECT_NEAR(got.g, 0, 2);
  EXPECT_NEAR(got.b, 191, 2);
}

// PQ signal value for a luminance in cd/m2.
double PqSignal(double nits) {
  // The inverse of pqToLinear in the fragment shader, with the same constants, so a luminance
  // encoded here is decoded to the same value there.
  const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  double y = std::pow(nits / 10000.0, m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

// The grey ramp runs from code 64 at x = 0 to 940 at x = 255, about 3.4 codes per pixel.
// Brightness may stay level but must not fall, since all signals above reference white clip to the
// same value. Grey has to stay neutral through the change of primaries, whose matrix rows each add
// up to about 1.
TEST_P(GlDrawerTest, PqRampIsMonotonicWithBlackBlackAndReferenceWhiteWhite) {
  constexpr int kWidth = 256;
  auto frame = MakeFrame(PixelFormat::yuv420p10, kWidth, 4, Video::kHdr10Tags, [](int x, int) {
    return Sample{64 + x * (940 - 64) / (kWidth - 1), 512, 512};
  });
  auto rgba = DrawFull(frame, kWidth, 4);
  int previous = -1;
  for (int x = 0; x < kWidth; ++x) {
    Rgb c = At(rgba, kWidth, x, 2);
    // Neutral within one code: ES drivers may round the tone curve differently per channel.
    EXPECT_NEAR(c.r, c.g, 1) << x;
    EXPECT_NEAR(c.g, c.b, 1) << x;
    EXPECT_GE(c.r, previous) << "at " << x;
    previous = c.r;
  }
  EXPECT_EQ(At(rgba, kWidth, 0, 2).r, 0);

  // 203 cd/m2 has a PQ signal of about 0.581, so the code is 64 + 876 * 0.581, rounded to 573.
  int whiteCode = int(std::lround(64 + 876 * PqSignal(203)));
  auto white = DrawFull(
      SolidFrame(PixelFormat::yuv420p10, 8, 8, {whiteCode, 512, 512}, Video::kHdr10Tags), 8, 8);
  Rgb w = At(white, 8, 4, 4);
  EXPECT_GE(w.r, 253);
  EXPECT_GE(w.g, 253);
  EXPECT_GE(w.b, 253);
  // 100 cd/m2 is about half of reference white in linear light: mid-grey, neither end.
  int midCode = int(std::lround(64 + 876 * PqSignal(100)));
  auto mid = DrawFull(
      SolidFrame(PixelFormat::yuv420p10, 8, 8, {midCode, 512, 512}, Video::kHdr10Tags), 8, 8);
  // In linear light 100 / 203 is about 0.493, which the sRGB curve turns into 0.73, or code 186,
  // inside the allowed 184 to 192.
  EXPECT_NEAR(At(mid, 8, 4, 4).r, 188, 4);
}

// Only the top-left 8x8 block is white. A vertical flip would move it to the probe at (2, 29) and
// a mirrored picture to the one at (29, 2), so either mistake fails. The 4:4:4 format keeps chroma
// subsampling out of the test.
TEST_P(GlDrawerTest, TopLeftMarkerReadsBackTopLeft) {
  constexpr int kSize = 32;
  auto frame = MakeFrame(PixelFormat::yuv444p8, kSize, kSize, ColourTags{}, [](int x, int y) {
    return x < 8 && y < 8 ? Sample{235, 128, 128} : Sample{16, 128, 128};
  });
  auto rgba = DrawFull(frame, kSize, kSize);
  EXPECT_GE(At(rgba, kSize, 2, 2).r, 253);
  EXPECT_LE(At(rgba, kSize, kSize - 3, 2).r, 2);
  EXPECT_LE(At(rgba, kSize, 2, kSize - 3).r, 2);
  EXPECT_LE(At(rgba, kSize, kSize - 3, kSize - 3).r, 2);
}

// The viewport has the picture's 2:1 shape, 40x20 for a 16x8 frame. The probes lie on both sides
// of each edge, rows 4 and 5 and rows 24 and 25, so a shift by a single row shows.
TEST_P(GlDrawerTest, LetterboxIsBlackAroundTheViewport) {
  offscreen_->Resize(40, 30);
  ASSERT_EQ(drawer_->Upload(SolidFrame(PixelFormat::yuv420p8, 16, 8, {235, 128, 128})),
            UploadResult::ok);
  EXPECT_TRUE(drawer_->Draw({0, 5, 40, 20}, 40, 30)); // top-left origin: rows 5..24 hold it
  auto rgba = ReadBackRgba(40, 30);
  EXPECT_EQ(At(rgba, 40, 20, 4).r, 0);
  EXPECT_GE(At(rgba, 40, 20, 5).r, 253);
  EXPECT_GE(At(rgba, 40, 20, 24).r, 253);
  EXPECT_EQ(At(rgba, 40, 20, 25).r, 0);
}

TEST_P(GlDrawerTest, BadFramesAreRefusedWithoutGlErrors) {
  EXPECT_EQ(drawer_->Upload(Video::VideoFrame{}), UploadResult::badFrame);
  auto frame = SolidFrame(PixelFormat::yuv420p8, 8, 8, {16, 128, 128});
  // Wraps the same AVFrame under an unknown format. The deleter frees nothing itself but holds a
  // copy of frame, which keeps the picture alive as long as unknown uses it.
  Video::VideoFrame unknown(std::shared_ptr<const AVFrame>(frame.Raw(), [keep = frame](auto*) {}),
                            PixelFormat::none, ColourTags{});
  EXPECT_EQ(drawer_->Upload(unknown), UploadResult::badFrame);
  EXPECT_FALSE(drawer_->HasPicture());
  // The view is cleared, but no picture reached it: a draw that says so is not counted shown.
  offscreen_->Resize(8, 8);
  EXPECT_FALSE(drawer_->Draw({0, 0, 8, 8}, 8, 8));

  int limit = drawer_->MaxTextureSize();
  ASSERT_GT(limit, 0);
  // Only the width goes over the limit; a height of 2 keeps the allocation small.
  auto huge = SolidFrame(PixelFormat::yuv420p8, limit + 2, 2, {16, 128, 128});
  EXPECT_EQ(drawer_->Upload(huge), UploadResult::tooLarge);
  // The two refusals above log nothing, so the one line comes from the oversized frame.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("exceeds the texture limit"), std::string::npos) << log_[0];
  // Each refusal here returns before Upload makes a GL call, so no error may be pending.
  EXPECT_EQ(glGetError(), unsigned(GL_NO_ERROR));
}

TEST_P(GlDrawerTest, DecodedFixtureOfEachKindDraws) {
  for (const auto& fx : Lab::FixtureStreams()) {
    SCOPED_TRACE(fx.file);
    Video::VideoFrame picture;
    Video::VideoDecoder decoder;
    decoder.SetLogSink(nullptr);
    // The handler writes to picture, which is declared before the decoder and therefore outlives
    // it. Checking picture right after Decode relies on the handler having run by then.
    decoder.onFrameDecoded = [&](const Video::VideoFrame& f, uint32_t, uint32_t) { picture = f; };
    auto units = Lab::SplitAccessUnits(Lab::ReadFixtureFile(fx.file), fx.hevc);
    ASSERT_FALSE(units.empty());
    // The flags describe the stream to the decoder from the fixture's own data. keyFrame is set
    // for all fixtures, because only the first access unit is decoded.
    uint32_t flags = (fx.hevc ? Video::StreamFlags::hevc : 0) |
                     (fx.chromaFormat == 3 ? Video::StreamFlags::chroma444 : 0) |
                     (fx.bitDepth == 10 ? Video::StreamFlags::tenBit : 0) |
                     Video::StreamFlags::keyFrame;
    ASSERT_TRUE(decoder.Decode(units[0].bytes, 1, flags));
    ASSERT_TRUE(picture);
    auto rgba = DrawFull(picture, fx.width, fx.height);
    long sum = 0;
    // Alpha is skipped: the shader writes it as 1.0, so counting it would make the sum positive
    // even for a black picture.
    for (size_t i = 0; i < rgba.size(); i += 4)
      sum += rgba[i] + rgba[i + 1] + rgba[i + 2];
    EXPECT_GT(sum, 0) << "the picture is not all black";
  }
}

INSTANTIATE_TEST_SUITE_P(Apis, GlDrawerTest,
                         ::testing::Values(EglOffscreen::Api::desktopThenEs,
                                           EglOffscreen::Api::esOnly),
                         [](const auto& info) {
                           // Becomes the last part of the test name, in place of an index.
                           // googletest accepts only letters, digits and underscores here.
                           return info.param == EglOffscreen::Api::esOnly ? "Es30" : "Desktop";
                         });

} // namespace
} // namespace Quorvane::Render
