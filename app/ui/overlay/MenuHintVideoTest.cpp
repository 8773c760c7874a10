/*
 * Feeds FFmpeg frames of one luma value through LumaFrameOf and MeanLuma together, so that format,
 * range and sample layout are checked by the brightness that comes out, and runs a task on the
 * sampling queue.
 */
#include "app/ui/overlay/MenuHintVideo.h"

#include "platform/video/VideoFrame.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cstring>

namespace Quorvane::Overlay {
namespace {

// Fills plane 0 only, as the sampler reads no chroma. Rows are found through linesize, which can
// exceed the row's bytes because FFmpeg may pad them.
Video::VideoFrame Uniform(Video::PixelFormat format, Video::ColourRange range, unsigned value) {
  AVFrame* raw = av_frame_alloc();
  raw->width = 64;
  raw->height = 32;
  raw->format =
      format == Video::PixelFormat::yuv420p10 ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(raw, 0), 0);
  for (int y = 0; y < raw->height; ++y) {
    uint8_t* row = raw->data[0] + y * raw->linesize[0];
    for (int x = 0; x < raw->width; ++x) {
      if (format == Video::PixelFormat::yuv420p10) {
        row[2 * x] = value & 0xFF;
        row[2 * x + 1] = static_cast<uint8_t>(value >> 8);
      } else {
        row[x] = static_cast<uint8_t>(value);
      }
    }
  }
  // av_frame_free wants the address of a non-const pointer and sets it to null, hence the local
  // copy.
  std::shared_ptr<const AVFrame> frame(raw, [](const AVFrame* f) {
    AVFrame* mutableFrame = const_cast<AVFrame*>(f);
    av_frame_free(&mutableFrame);
  });
  Video::ColourTags tags;
  tags.range = range;
  return Video::VideoFrame(frame, format, tags);
}

TEST(MenuHintVideo, DecodedFramesByFormatAndRange) {
  using F = Video::PixelFormat;
  using R = Video::ColourRange;
  // Video range maps 64 to 940 onto 0 to 1 in 10 bits, so 502 gives (502 - 64) / 876 = 0.5.
  struct Case {
    const char* what;
    F format;
    R range;
    unsigned value;
    double expected;
  } cases[] = {
      {"8-bit full white", F::yuv420p8, R::full, 255, 1.0},
      {"8-bit unspecified counts as video: 16 is black", F::yuv420p8, R::unspecified, 16, 0.0},
      {"8-bit video white", F::yuv420p8, R::video, 235, 1.0},
      {"10-bit full white", F::yuv420p10, R::full, 1023, 1.0},
      {"10-bit video black", F::yuv420p10, R::video, 64, 0.0},
      {"10-bit video mid", F::yuv420p10, R::video, 502, 0.5},
  };
  for (const auto& c : cases) {
    auto frame = LumaFrameOf(Uniform(c.format, c.range, c.value));
    ASSERT_TRUE(frame) << c.what;
    auto luma = MeanLuma(frame->plane, {0.25, 0.25, 0.5, 0.5}, {0, 0, 64, 32}, 64, 32);
    ASSERT_TRUE(luma) << c.what;
    EXPECT_NEAR(luma->value, c.expected, 0.005) << c.what;
  }
  EXPECT_FALSE(LumaFrameOf(Video::VideoFrame()));
}

TEST(MenuHintVideo, SamplingQueueRunsWork) {
  bool ran = false;
  // Waiting for the task keeps `ran`, captured by reference, alive while the queue's thread writes
  // it.
  EXPECT_TRUE(SamplingQueue().RunAndWait([&] { ran = true; }, std::chrono::seconds(5)));
  EXPECT_TRUE(ran);
}

} // namespace
} // namespace Quorvane::Overlay
