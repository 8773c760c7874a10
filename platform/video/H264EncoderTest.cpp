// Camera pictures (YUYV and MJPEG colour bars) through libx264 and back through our decoder: the
// size holds, key frames come every 60 pictures with their parameter sets, and the bars keep
// their brightness; bytes that are no picture of the size give nothing.
#include "platform/video/H264Encoder.h"
#include "platform/video/ParameterSets.h"
#include "platform/video/VideoDecoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdlib>

namespace Quorvane::Video {
namespace {

constexpr int kW = 1280, kH = 720;
// Eight bars' luma (white, yellow, cyan, green, magenta, red, blue, black), video range.
constexpr uint8_t kBarY[8] = {235, 210, 170, 145, 106, 81, 41, 16};
// Chroma is centred on 128, so white and black, which have no colour, carry 128 in both tables.
constexpr uint8_t kBarU[8] = {128, 16, 166, 54, 202, 90, 240, 128};
constexpr uint8_t kBarV[8] = {128, 146, 16, 34, 222, 240, 110, 128};

// Packed as Y U Y V: four bytes for two pixels that share their chroma, hence the step of two. A
// bar is 1280 / 8 = 160 pixels wide, an even number, so no pair straddles two bars.
std::vector<uint8_t> YuyvBars() {
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; x += 2) {
      int bar = x * 8 / kW;
      uint8_t* p = &out[(static_cast<size_t>(y) * kW + x) * 2];
      p[0] = kBarY[bar];
      p[1] = kBarU[bar];
      p[2] = kBarY[bar];
      p[3] = kBarV[bar];
    }
  return out;
}

// The same bars as a camera's JPEG (4:2:2, full range as cameras send it).
std::vector<uint8_t> MjpegBars() {
  // Gives an empty vector when the encoder does not open or yields no packet; the test checks for
  // that before using the picture.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = kW;
  c->height = kH;
  c->pix_fmt = AV_PIX_FMT_YUVJ422P;
  c->time_base = {1, 30};
  c->global_quality = FF_QP2LAMBDA * 2;
  // Makes the encoder hold the fixed quality set in global_quality instead of aiming at a bitrate,
  // so the bars lose little before the H.264 step.
  c->flags |= AV_CODEC_FLAG_QSCALE;
  std::vector<uint8_t> out;
  if (avcodec_open2(c, codec, nullptr) == 0) {
    AVFrame* f = av_frame_alloc();
    f->format = c->pix_fmt;
    f->width = kW;
    f->height = kH;
    av_frame_get_buffer(f, 0);
    // Stretches video range to full range: luma 16 becomes 0 and 235 becomes 255. Chroma 240 gives
    // 128 + 112 * 255 / 224 = 255.5, which rounding takes to 256, so the clamp is needed to fit a
    // byte.
    auto full = [](uint8_t v, bool luma) {
      int range = luma ? 219 : 224, base = luma ? 16 : 128;
      double scaled = luma ? (v - base) * 255.0 / range : 128 + (v - base) * 255.0 / range;
      return static_cast<uint8_t>(std::clamp(scaled + 0.5, 0.0, 255.0));
    };
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        int bar = x * 8 / kW;
        // Rows are linesize apart, which may be more than the width because of padding.
        f->data[0][y * f->linesize[0] + x] = full(kBarY[bar], true);
        // 4:2:2 halves the chroma across but not down: one U and one V for every second pixel, on
        // every row.
        if (x % 2 == 0) {
          f->data[1][y * f->linesize[1] + x / 2] = full(kBarU[bar], false);
          f->data[2][y * f->linesize[2] + x / 2] = full(kBarV[bar], false);
        }
      }
    AVPacket* p = av_packet_alloc();
    if (avcodec_send_frame(c, f) == 0 && avcodec_receive_packet(c, p) == 0)
      out.assign(p->data, p->data + p->size);
    av_packet_free(&p);
    av_frame_free(&f);
  }
  avcodec_free_context(&c);
  return out;
}

// What the decoder's callback last saw; the sizes stay 0 and barLuma empty when no frame arrives.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> barLuma; // the middle of each bar, middle row
};

// Runs each layout through a fresh encoder and decoder, checks the key frames picture by picture,
// and compares the brightness of the last decoded frame.
TEST(H264Encoder, CameraPicturesComeBackFromTheDecoderAsSent) {
  struct Case {
    const char* what;
    std::vector<uint8_t> picture;
    CameraPixels layout;
  } cases[] = {
      {"YUYV", YuyvBars(), CameraPixels::yuyv},
      {"MJPEG", MjpegBars(), CameraPixels::mjpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.picture.empty());
    std::string error;
    auto encoder = H264Encoder::Create(kW, kH, 3000000, error);
    ASSERT_NE(encoder, nullptr) << error;
    VideoDecoder decoder;
    decoder.SetLogSink([](std::string_view, bool) {});
    Decoded last;
    decoder.onFrameDecoded = [&](const VideoFrame& frame, uint32_t, uint32_t) {
      last.width = frame.Width();
      last.height = frame.Height();
      last.barLuma.clear();
      // Samples row 360 at the centre of each 160-pixel bar, x = 80, 240 and so on to 1200, away
      // from the edges where compression blurs neighbouring bars together.
      for (int bar = 0; bar < 8; ++bar)
        last.barLuma.push_back(frame.Plane(0)[(kH / 2) * frame.Stride(0) + bar * kW / 8 + kW / 16]);
    };
    // The bound is inclusive: 61 pictures, 0 to 60, so that the second key frame is reached as
    // well as the first.
    for (int i = 0; i <= H264Encoder::kGop; ++i) {
      auto out = encoder->Encode(c.picture, c.layout);
      ASSERT_TRUE(out.has_value()) << "picture " << i;
      bool shouldBeKey = i % H264Encoder::kGop == 0;
      EXPECT_EQ(out->keyFrame, shouldBeKey) << "picture " << i;
      // NAL unit type 7 is the H.264 sequence parameter set, which a decoder needs before it can
      // start at a key frame.
      bool hasSps = false;
      for (auto unit : SplitAnnexB(out->annexB))
        hasSps = hasSps || NalUnitType(unit, false) == 7;
      EXPECT_EQ(hasSps, shouldBeKey) << "parameter sets with key frames only, picture " << i;
      ASSERT_TRUE(decoder.Decode(out->annexB, static_cast<uint32_t>(i + 1),
                                 out->keyFrame ? StreamFlags::keyFrame : 0))
          << "picture " << i;
    }
    EXPECT_EQ(last.width, kW);
    EXPECT_EQ(last.height, kH);
    // Fatal on a mismatch, because the loop below indexes eight entries.
    ASSERT_EQ(last.barLuma.size(), 8u);
    // The coding is lossy, so a difference of 6 is allowed. Neighbouring bars are at least 25
    // apart, so a shifted bar still fails, as would full-range white left at 255 instead of 235.
    for (int bar = 0; bar < 8; ++bar)
      EXPECT_NEAR(last.barLuma[bar], kBarY[bar], 6) << "bar " << bar;
  }
}

// One encoder gets both bad inputs and then a good picture, which shows that a refusal leaves it
// usable.
TEST(H264Encoder, BytesThatAreNoPictureOfTheSizeGiveNothing) {
  std::string error;
  auto encoder = H264Encoder::Create(kW, kH, 3000000, error);
  ASSERT_NE(encoder, nullptr) << error;
  auto shortYuyv = YuyvBars();
  // One byte short of the exact size is enough for a refusal.
  shortYuyv.pop_back();
  // Begins with a JPEG's start marker but holds no picture data.
  std::vector<uint8_t> brokenJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  EXPECT_FALSE(encoder->Encode(shortYuyv, CameraPixels::yuyv).has_value());
  EXPECT_FALSE(encoder->Encode(brokenJpeg, CameraPixels::mjpeg).has_value());
  EXPECT_TRUE(encoder->Encode(YuyvBars(), CameraPixels::yuyv).has_value()) << "still encodes";
  // An odd width is refused by the size check, before any codec is looked up.
  EXPECT_EQ(H264Encoder::Create(1279, 720, 3000000, error), nullptr);
  EXPECT_EQ(error, "unsupported picture size 1279x720");
}

} // namespace
} // namespace Quorvane::Video
