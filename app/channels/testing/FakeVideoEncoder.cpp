/*
 * Produces fixed Annex-B units in place of real encoding.
 */
#include "app/channels/testing/FakeVideoEncoder.h"

namespace Quorvane::Channels {

std::optional<VideoEncoder::Output> FakeVideoEncoder::Encode(const CameraFrame& frame) {
  if (frame.width != width_ || frame.height != height_)
    return std::nullopt;
  Output out;
  // The count is taken before it moves on, so the first frame is a key frame; with a `gop_` of 3,
  // so are frames 3 and 6.
  out.keyFrame = count_++ % gop_ == 0;
  if (out.keyFrame)
    out.annexB = {0, 0, 0, 1, 0x67, 0x4D, 0, 0, 0, 1, 0x68, 0xEE, 0, 0, 0, 1, 0x65, 0x88};
  else
    out.annexB = {0, 0, 0, 1, 0x41, 0x9A};
  return out;
}

} // namespace Quorvane::Channels
