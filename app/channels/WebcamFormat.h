#pragma once
// Choosing a camera's capture format when the wanted size is not offered as such: the format
// closest in width plus height, with a heavy penalty when none of its frame-rate ranges holds
// 30 fps.

#include <cstdint>
#include <optional>
#include <vector>

namespace Quorvane::Channels {

enum class WebcamResolution { sd480, hd720, hd1080 };

struct WebcamFormat {
  enum class Pixel { yuyv, mjpeg };
  Pixel pixel = Pixel::yuyv;
  int width = 0;
  int height = 0;
  struct Range {
    double minFps = 0;
    double maxFps = 0;
  };
  std::vector<Range> rates;
};

struct WebcamSize {
  int width;
  int height;
};
WebcamSize SizeOf(WebcamResolution resolution);
const char* RawValue(WebcamResolution resolution);

// Score of one format: |w − W| + |h − H|, plus 10000 unless a range (rates truncated) holds fps.
int64_t FormatScore(const WebcamFormat& format, WebcamSize wanted, int fps);
// The exact size at 30 fps when offered, else the lowest score (the earlier one on a tie);
// none without formats.
std::optional<size_t> ChooseFormat(const std::vector<WebcamFormat>& formats,
                                   WebcamResolution resolution, int fps = 30);

} // namespace Quorvane::Channels
