/*
 * Builds decoded-looking frames in FFmpeg buffers by asking a callback for the sample values,
 * first for each luma position and then for each chroma position. SolidFrame is the same path with
 * a constant callback.
 */
#include "platform/render/testing/TestFrames.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <stdexcept>

namespace Quorvane::Render::Testing {

Video::VideoFrame MakeFrame(Video::PixelFormat format, int width, int height,
                            const Video::ColourTags& tags,
                            const std::function<Sample(int x, int y)>& at) {
  AVFrame* raw = av_frame_alloc();
  raw->width = width;
  raw->height = height;
  raw->format = format == Video::PixelFormat::yuv420p10  ? AV_PIX_FMT_YUV420P10LE
                : format == Video::PixelFormat::yuv444p8 ? AV_PIX_FMT_YUV444P
                                                         : AV_PIX_FMT_YUV420P;
  if (av_frame_get_buffer(raw, 64) < 0) {
    av_frame_free(&raw);
    throw std::runtime_error("no frame buffer");
  }
  // From here the shared pointer owns the frame, so a callback that throws does not leak it; raw
  // stays usable for filling.
  std::shared_ptr<const AVFrame> frame(raw, [](const AVFrame* f) {
    auto* p = const_cast<AVFrame*>(f);
    av_frame_free(&p);
  });
  bool wide = format == Video::PixelFormat::yuv420p10;
  int shift = format == Video::PixelFormat::yuv444p8 ? 0 : 1;
  auto put = [&](int plane, int x, int y, int value) {
    // linesize counts bytes, also for 10-bit samples, so the row is found before the cast to
    // 16-bit words.
    uint8_t* row = raw->data[plane] + size_t(y) * size_t(raw->linesize[plane]);
    if (wide)
      reinterpret_cast<uint16_t*>(row)[x] = uint16_t(value);
    else
      row[x] = uint8_t(value);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      put(0, x, y, at(x, y).y);
  // Odd sizes round up when subsampled: width 5 gives (5 + 1) >> 1 = 3 chroma columns, the last
  // taken from x = 4.
  int cw = (width + shift) >> shift, ch = (height + shift) >> shift;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      Sample s = at(x << shift, y << shift);
      put(1, x, y, s.cb);
      put(2, x, y, s.cr);
    }
  return Video::VideoFrame(frame, format, tags);
}

Video::VideoFrame SolidFrame(Video::PixelFormat format, int width, int height, Sample sample,
                             const Video::ColourTags& tags) {
  return MakeFrame(format, width, height, tags, [&](int, int) { return sample; });
}

} // namespace Quorvane::Render::Testing
