/*
 * Maps each resolution choice to a pixel size and a text name, and picks a capture format by
 * scoring each candidate against that size, the lowest score winning. Both switches leave hd720 to
 * the final return, so an out-of-range value ends up as 720p as well.
 */
#include "app/channels/WebcamFormat.h"

#include <cstdlib>

namespace Quorvane::Channels {

WebcamSize SizeOf(WebcamResolution resolution) {
  switch (resolution) {
  case WebcamResolution::sd480:
    return {640, 480};
  case WebcamResolution::hd1080:
    return {1920, 1080};
  case WebcamResolution::hd720:
    break;
  }
  return {1280, 720};
}

const char* RawValue(WebcamResolution resolution) {
  switch (resolution) {
  case WebcamResolution::sd480:
    return "sd480";
  case WebcamResolution::hd1080:
    return "hd1080";
  case WebcamResolution::hd720:
    break;
  }
  return "hd720";
}

// A 1280x720 format that tops out at 15 fps scores 10000 for 720p at 30, so a 640x480 one that
// reaches 30 wins with 640 + 240 = 880.
int64_t FormatScore(const WebcamFormat& format, WebcamSize wanted, int fps) {
  bool holds = false;
  for (const auto& r : format.rates)
    holds = holds || (static_cast<int>(r.minFps) <= fps && static_cast<int>(r.maxFps) >= fps);
  return std::llabs(int64_t{format.width} - wanted.width) +
         std::llabs(int64_t{format.height} - wanted.height) + (holds ? 0 : 10000);
}

std::optional<size_t> ChooseFormat(const std::vector<WebcamFormat>& formats,
                                   WebcamResolution resolution, int fps) {
  std::optional<size_t> best;
  int64_t bestScore = 0;
  WebcamSize wanted = SizeOf(resolution);
  for (size_t i = 0; i < formats.size(); ++i) {
    int64_t score = FormatScore(formats[i], wanted, fps);
    // The first format is taken whatever its score: no score is below the initial bestScore of 0.
    if (!best || score < bestScore) {
      best = i;
      bestScore = score;
    }
  }
  return best;
}

} // namespace Quorvane::Channels
