#include "platform/render/SwsPictureConverter.h"

#include "platform/core/UsableCores.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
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

// Up to a 1080p picture the conversion alone takes well under a millisecond on one core; slice
// threads would cost more in waking up than they save. So would the scale's: scaling 1080p60 into
// a 1236x695 view on four threads instead of one cost about 0.02 core more and lowered no latency.
constexpr int64_t kPixelsPerThread = 1920 * 1088;

int ThreadsFor(int64_t pixels, int most) {
  return std::clamp(int(pixels / kPixelsPerThread), 1, most);
}

} // namespace

SwsPictureConverter::SwsPictureConverter(int threads) : threads_(std::max(1, threads)) {}

SwsPictureConverter::~SwsPictureConverter() {
  sws_freeContext(scalePass_.context);
  sws_freeContext(convertPass_.context);
  av_frame_free(&scaled_);
}

int SwsPictureConverter::DefaultThreads() {
  return std::clamp(Platform::UsableCores() / 2, 1, 4);
}

std::string SwsPictureConverter::LastMethod() const {
  if (!lastScaled_)
    return "converted";
  const char* name = av_get_pix_fmt_name(AVPixelFormat(scalePass_.srcFormat));
  return std::string("scaled in ") + (name ? name : "?") + ", converted";
}

bool SwsPictureConverter::Prepare(Pass& pass, const AVFrame* src, const Video::ColourTags& colour,
                                  int width, int height, int dstFormat, int threads) {
  if (pass.context && src->width == pass.srcWidth && src->height == pass.srcHeight &&
      src->format == pass.srcFormat && width == pass.dstWidth && height == pass.dstHeight &&
      dstFormat == pass.dstFormat && colour == pass.colour)
    return true;
  sws_freeContext(pass.context);
  pass = Pass{};
  pass.context = sws_alloc_context();
  if (!pass.context)
    return false;
  const bool sameSize = src->width == width && src->height == height;
  av_opt_set_int(pass.context, "srcw", src->width, 0);
  av_opt_set_int(pass.context, "srch", src->height, 0);
  av_opt_set_int(pass.context, "src_format", src->format, 0);
  av_opt_set_int(pass.context, "dstw", width, 0);
  av_opt_set_int(pass.context, "dsth", height, 0);
  av_opt_set_int(pass.context, "dst_format", dstFormat, 0);
  // Same size: chroma is only upsampled, and the fast bilinear filter is as good as any there.
  // Scaled, it would skip thin strokes (19.7 dB from a windowed-sinc scale of text-like strokes
  // at 1920x1080 to 1236x696, bilinear 28.0); area averaging, as good as bilinear there (27.8),
  // was no quicker in the program.
  av_opt_set_int(pass.context, "sws_flags", sameSize ? SWS_FAST_BILINEAR : SWS_BILINEAR, 0);
  av_opt_set_int(pass.context, "threads", threads, 0);
  if (sws_init_context(pass.context, nullptr, nullptr) < 0) {
    sws_freeContext(pass.context);
    pass.context = nullptr;
    return false;
  }
  if (dstFormat == AV_PIX_FMT_BGRA) {
    const int* table = sws_getCoefficients(SwsMatrix(colour.matrix));
    const int full = colour.range == Video::ColourRange::full ? 1 : 0;
    sws_setColorspaceDetails(pass.context, table, full, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
  }
  pass.srcWidth = src->width;
  pass.srcHeight = src->height;
  pass.srcFormat = src->format;
  pass.dstWidth = width;
  pass.dstHeight = height;
  pass.dstFormat = dstFormat;
  pass.colour = colour;
  return true;
}

// Into scaled_, in the picture's own format.
bool SwsPictureConverter::Scale(const Video::VideoFrame& frame, int width, int height) {
  const AVFrame* src = frame.Raw();
  // The larger side of the scale sets its work: the source rows it reads, the rows it writes.
  const int threads =
      ThreadsFor(std::max(int64_t(src->width) * src->height, int64_t(width) * height), threads_);
  if (!Prepare(scalePass_, src, {}, width, height, src->format, threads))
    return false;
  if (!scaled_ || scaled_->width != width || scaled_->height != height ||
      scaled_->format != src->format) {
    av_frame_free(&scaled_);
    scaled_ = av_frame_alloc();
    if (!scaled_)
      return false;
    scaled_->format = src->format;
    scaled_->width = width;
    scaled_->height = height;
    if (av_frame_get_buffer(scaled_, 0) < 0) {
      av_frame_free(&scaled_);
      return false;
    }
  }
  // The scaler's output must be writable: nothing else holds scaled_'s buffers.
  return sws_scale_frame(scalePass_.context, scaled_, src) >= 0;
}

const AVFrame* SwsPictureConverter::ScaleAside(const Video::VideoFrame& frame, int width,
                                               int height) {
  const AVFrame* src = frame.Raw();
  if (!src || width <= 0 || height <= 0 || src->width <= 0 || src->height <= 0 ||
      frame.Format() == Video::PixelFormat::none || !Scale(frame, width, height))
    return nullptr;
  lastScaled_ = true;
  return scaled_;
}

bool SwsPictureConverter::ToBgra(const AVFrame* src, const Video::ColourTags& colour,
                                 uint8_t* pixels, int stride, int width, int height) {
  const int threads = ThreadsFor(int64_t(width) * height, threads_);
  if (!Prepare(convertPass_, src, colour, width, height, AV_PIX_FMT_BGRA, threads))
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
    // The scaler takes its own reference on the source; the source's pixels are not written.
    ok = sws_scale_frame(convertPass_.context, dst, src) >= 0;
  }
  av_frame_free(&dst);
  return ok;
}

bool SwsPictureConverter::Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride,
                                  int width, int height, bool spareRow) {
  const AVFrame* src = frame.Raw();
  if (!src || !pixels || width <= 0 || height <= 0 || stride < width * 4 || src->width <= 0 ||
      src->height <= 0 || frame.Format() == Video::PixelFormat::none)
    return false;
  lastScaled_ = src->width != width || src->height != height;
  // The conversion's SIMD kernels take an even number of rows: an odd height is scaled one row
  // taller and its last row left out.
  const int rows = lastScaled_ ? height + (height & 1) : height;
  if (lastScaled_ && !Scale(frame, width, rows))
    return false;
  const AVFrame* from = lastScaled_ ? scaled_ : src;
  if (stride >= RowBytes(width) && (rows == height || spareRow))
    return ToBgra(from, frame.Colour(), pixels, stride, width, rows);
  const int asideStride = RowBytes(width);
  aside_.resize(size_t(asideStride) * size_t(rows));
  if (!ToBgra(from, frame.Colour(), aside_.data(), asideStride, width, rows))
    return false;
  for (int y = 0; y < height; ++y)
    std::memcpy(pixels + size_t(y) * size_t(stride), aside_.data() + size_t(y) * asideStride,
                size_t(width) * 4);
  return true;
}

} // namespace Quorvane::Render
