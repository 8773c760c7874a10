#pragma once
// Turns decoded pictures into 32-bit BGRA pixels (opaque: BGRX to a 24-bit X visual and to cairo's
// RGB24) of any size with libswscale, for presenting
// without a GPU: SIMD kernels, and the output cut into slices that libswscale's own threads
// convert at once, so a 1080p picture takes a fraction of a frame. The colour matrix and range
// follow the picture's tags.
//
// Threads: one caller at a time; convert blocks until the picture is done. libswscale owns and
// joins its slice threads.

#include "platform/video/VideoFrame.h"

#include <cstdint>

struct SwsContext;

namespace Quorvane::Render {

class SwsPictureConverter {
public:
  // threads: how many slices are converted at once (at least 1).
  explicit SwsPictureConverter(int threads);
  ~SwsPictureConverter();
  SwsPictureConverter(const SwsPictureConverter&) = delete;
  SwsPictureConverter& operator=(const SwsPictureConverter&) = delete;

  // Writes the picture scaled to width x height into `pixels` (rows of `stride` bytes, BGRX in
  // memory). False for a picture of no known format, a zero size or a scaler that refuses it.
  bool convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride, int width, int height);
  int threads() const { return threads_; }
  // For this machine: half its cores, 1 to 4.
  static int DefaultThreads();

private:
  bool prepare(const Video::VideoFrame& frame, int width, int height);

  const int threads_;
  SwsContext* context_ = nullptr;
  int srcWidth_ = 0, srcHeight_ = 0, srcFormat_ = -1, dstWidth_ = 0, dstHeight_ = 0;
  Video::ColourTags colour_;
};

} // namespace Quorvane::Render
