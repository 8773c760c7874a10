#include "platform/render/SwsPictureConverter.h"

#include "platform/core/UsableCores.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <thread>

namespace Quorvane::Render {
namespace {

// The colour matrix by its tag (ISO/IEC 23091-2): BT.601 and SMPTE 240M have their own tables,
// BT.2020 its own, everything else (BT.709, unspecified) BT.709's.
int SwsMatrix(uint8_t matrix) {
  switch (matrix) {
  case 5:
  case 6:
    return SWS_CS_ITU601;
  case 7:
    return SWS_CS_SMPTE240M;
  case 9:
  case 10:
    return SWS_CS_BT2020;
  default:
    return SWS_CS_ITU709;
  }
}

// The destination wraps memory the caller owns: nothing is freed with the frame.
void KeepBuffer(void*, uint8_t*) {}

} // namespace

SwsPictureConverter::SwsPictureConverter(int threads) : threads_(std::max(1, threads)) {}

SwsPictureConverter::~SwsPictureConverter() {
  sws_freeContext(context_);
}

int SwsPictureConverter::DefaultThreads() {
  return std::clamp(Platform::UsableCores() / 2, 1, 4);
}

bool SwsPictureConverter::prepare(const Video::VideoFrame& frame, int width, int height) {
  const AVFrame* src = frame.Raw();
  if (context_ && src->width == srcWidth_ && src->height == srcHeight_ &&
      src->format == srcFormat_ && width == dstWidth_ && height == dstHeight_ &&
      frame.Colour() == colour_)
    return true;
  sws_freeContext(context_);
  context_ = sws_alloc_context();
  if (!context_)
    return false;
  // Same size: chroma is only upsampled, and the fast bilinear filter is as good as any there.
  const bool sameSize = src->width == width && src->height == height;
  av_opt_set_int(context_, "srcw", src->width, 0);
  av_opt_set_int(context_, "srch", src->height, 0);
  av_opt_set_int(context_, "src_format", src->format, 0);
  av_opt_set_int(context_, "dstw", width, 0);
  av_opt_set_int(context_, "dsth", height, 0);
  // BGRA, not BGR0: libswscale's SIMD YUV-to-RGB kernels write BGRA and know nothing of BGR0,
  // which takes the generic path at about eight times the cost.
  av_opt_set_int(context_, "dst_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(context_, "sws_flags", sameSize ? SWS_FAST_BILINEAR : SWS_BILINEAR, 0);
  av_opt_set_int(context_, "threads", threads_, 0);
  if (sws_init_context(context_, nullptr, nullptr) < 0) {
    sws_freeContext(context_);
    context_ = nullptr;
    return false;
  }
  const Video::ColourTags colour = frame.Colour();
  const int* table = sws_getCoefficients(SwsMatrix(colour.matrix));
  const int full = colour.range == Video::ColourRange::full ? 1 : 0;
  sws_setColorspaceDetails(context_, table, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                           1 << 16, 1 << 16);
  srcWidth_ = src->width;
  srcHeight_ = src->height;
  srcFormat_ = src->format;
  dstWidth_ = width;
  dstHeight_ = height;
  colour_ = colour;
  return true;
}

bool SwsPictureConverter::convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride,
                                  int width, int height) {
  const AVFrame* src = frame.Raw();
  if (!src || !pixels || width <= 0 || height <= 0 || stride < width * 4 || src->width <= 0 ||
      src->height <= 0 || frame.Format() == Video::PixelFormat::none)
    return false;
  if (!prepare(frame, width, height))
    return false;
  AVFrame* dst = av_frame_alloc();
  if (!dst)
    return false;
  dst->format = AV_PIX_FMT_BGRA;
  dst->width = width;
  dst->height = height;
  dst->data[0] = pixels;
  dst->linesize[0] = stride;
  dst->buf[0] = av_buffer_create(pixels, size_t(stride) * size_t(height), KeepBuffer, nullptr, 0);
  bool ok = false;
  if (dst->buf[0]) {
    // The scaler takes its own reference on the source; the decoder's picture is not written.
    ok = sws_scale_frame(context_, dst, src) >= 0;
  }
  av_frame_free(&dst);
  return ok;
}

} // namespace Quorvane::Render
