#include "platform/render/PictureConverter.h"

namespace Quorvane::Render {

bool PictureConverter::Convert(const Video::VideoFrame& frame, uint8_t* pixels, int stride,
                               int width, int height, bool spareRow) {
  lastYuv_ =
      frame.Width() == width && frame.Height() == height && YuvPictureConverter::Takes(frame);
  if (lastYuv_)
    return YuvPictureConverter::Convert(frame, pixels, stride);
  return sws_.Convert(frame, pixels, stride, width, height, spareRow);
}

std::string PictureConverter::LastMethod() const {
  return lastYuv_ ? "converted" : sws_.LastMethod();
}

} // namespace Quorvane::Render
