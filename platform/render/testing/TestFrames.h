#pragma once
// Synthetic decoded pictures for renderer tests and benchmarks: planes filled sample by sample,
// laid out the way the decoder delivers them (10-bit samples in the low bits of 16-bit words,
// rows padded beyond the picture's width).

#include "platform/video/VideoFrame.h"

#include <functional>

namespace Quorvane::Render::Testing {

struct Sample {
  int y = 0;
  int cb = 0;
  int cr = 0;
};

// `at(x, y)` gives the code values of the picture's pixel (x, y); chroma planes take the value
// at the top-left pixel of each 2x2 block for 4:2:0.
Video::VideoFrame MakeFrame(Video::PixelFormat format, int width, int height,
                            const Video::ColourTags& tags,
                            const std::function<Sample(int x, int y)>& at);

// A frame of one colour.
Video::VideoFrame SolidFrame(Video::PixelFormat format, int width, int height, Sample sample,
                             const Video::ColourTags& tags = {});

} // namespace Quorvane::Render::Testing
