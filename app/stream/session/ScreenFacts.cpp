/*
 * Each function takes its own list from the provider and keeps nothing, so two calls may describe
 * different layouts; the frame rate is capped, while the signature carries the provider's own.
 */
#include "app/stream/session/ScreenFacts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Quorvane::Stream {

namespace {
// Rounded half away from zero; a frame that is not a number counts as 0.
std::string Whole(double v) {
  // Tested first because the clamp would pass NaN on to the cast, which is undefined for it; the
  // clamp's bounds keep infinities and huge values within long long.
  if (std::isnan(v))
    return "0";
  return std::to_string(static_cast<long long>(std::clamp(std::round(v), -9.2e18, 9.2e18)));
}
} // namespace

int CappedRefresh(int hz) {
  return hz <= 0 ? 60 : std::min(hz, 60);
}

std::vector<Platform::Screen> OrderedScreens(Platform::ScreenProvider& provider) {
  auto screens = provider.All();
  auto origin = std::find_if(screens.begin(), screens.end(), [](const Platform::Screen& s) {
    return s.frame.x == 0 && s.frame.y == 0;
  });
  // Rotating only as far as the origin screen keeps the others in order: A B O C becomes O A B C.
  if (origin != screens.end())
    std::rotate(screens.begin(), origin, origin + 1);
  return screens;
}

uint16_t PreferredRefreshRate(Platform::ScreenProvider& provider) {
  const auto screens = provider.All();
  if (screens.empty()) {
    auto current = provider.Current();
    return static_cast<uint16_t>(current ? CappedRefresh(current->refreshHz) : 60);
  }
  int best = 0;
  for (const auto& screen : screens)
    best = std::max(best, CappedRefresh(screen.refreshHz));
  return static_cast<uint16_t>(best);
}

std::string ScreenSignature(Platform::ScreenProvider& provider) {
  std::string out;
  for (const auto& s : provider.All()) {
    if (!out.empty())
      out += '|';
    char scale[32];
    // %g drops trailing zeros: scale 2.0 at 144 Hz ends as "@2/144".
    snprintf(scale, sizeof scale, "%g", s.scale);
    out += Whole(s.frame.x) + "," + Whole(s.frame.y) + " " + Whole(s.frame.width) + "x" +
           Whole(s.frame.height) + "@" + scale + "/" + std::to_string(s.refreshHz);
  }
  return out;
}

} // namespace Quorvane::Stream
