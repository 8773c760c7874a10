#pragma once
// Turns decoded pictures into 32-bit BGRA pixels (opaque: BGRX to a 24-bit X visual and to cairo's
// RGB24) of any size with libswscale, for presenting without a GPU. The colour matrix and range
// follow the picture's tags.
//
// A picture of another size is scaled in its own planar format first and then converted at the
// new size. libswscale's SIMD YUV-to-RGB kernels only serve a conversion without scaling (and an
// even number of rows); a scale straight to BGRA takes its generic packed-output path, which at
// 1080p to 720p costs about four times the two passes together. A picture at its own size takes
// the one conversion.
//
// Threads: one caller at a time; convert blocks until the picture is done. libswscale owns and
// joins its slice threads.

#include "platform/video/VideoFrame.h"

#include <cstdint>
#include <string>
#include <vector>

struct SwsContext;
struct AVFrame;

namespace Quorvane::Render {

class SwsPictureConverter {
public:
  // threads: the most slices a pass is cut into, converted at once (at least 1); a pass over
  // up to a 1080p picture's pixels takes one.
  explicit SwsPictureConverter(int threads);
  ~SwsPictureConverter();
  SwsPictureConverter(const SwsPictureConverter&) = delete;
  SwsPictureConverter& operator=(const SwsPictureConverter&) = delete;

  // Writes the picture scaled to width x height into `pixels` (rows of `stride` bytes, BGRX in
  // memory). False for a picture of no known format, a zero size or a scaler that refuses it.
  // With a stride of at least RowBytes(width) the picture is converted in place, and each row's
  // bytes up to RowBytes(width) may be written; with a narrower stride it is converted aside and
  // copied, and nothing past each row's first width * 4 bytes is written.
  // spareRow: `pixels` holds one more row after the picture's, which may be overwritten. A
  // scaled picture of odd height is then converted in place as well.
  bool Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride, int width, int height,
               bool spareRow = false);
  // libswscale's SIMD kernels write whole blocks of 16 pixels a row: in a row narrower than that
  // they write past its end, or leave its last pixels unconverted.
  static int RowBytes(int width) { return ((width + 15) & ~15) * 4; }
  // The picture scaled to width x height in its own format, kept until the next call (for a
  // quicker conversion elsewhere); null where the scaler refuses it.
  const AVFrame* ScaleAside(const Video::VideoFrame& frame, int width, int height);
  int Threads() const { return threads_; }
  // How the last picture was made: "converted" or "scaled in yuv420p, converted" (for the log).
  std::string LastMethod() const;
  // For this machine: half its cores, 1 to 4.
  static int DefaultThreads();

private:
  struct Pass {
    SwsContext* context = nullptr;
    int srcWidth = 0, srcHeight = 0, srcFormat = -1, dstWidth = 0, dstHeight = 0, dstFormat = -1;
    Video::ColourTags colour;
  };
  // (Re)makes the pass's context when anything of it changed.
  bool Prepare(Pass& pass, const AVFrame* src, const Video::ColourTags& colour, int width,
               int height, int dstFormat, int threads);
  bool Scale(const Video::VideoFrame& frame, int width, int height);
  bool ToBgra(const AVFrame* src, const Video::ColourTags& colour, uint8_t* pixels, int stride,
              int width, int height);

  const int threads_;
  Pass scalePass_;   // the picture to the new size, in its own format
  Pass convertPass_; // to BGRA at the same size
  AVFrame* scaled_ = nullptr;
  std::vector<uint8_t> aside_; // rows the caller's memory cannot take in place
  bool lastScaled_ = false;
};

} // namespace Quorvane::Render
