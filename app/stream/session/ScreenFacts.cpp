#include "app/stream/session/ScreenFacts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Quorvane::Stream {

namespace {
std::string Scale(double scale) {
  char buffer[32];
  // A whole number still shows its fraction ("2.0"); otherwise the shortest exact form.
  if (scale == std::floor(scale))
    snprintf(buffer, sizeof buffer, "%.1f", scale);
  else
    snprintf(buffer, sizeof buffer, "%g", scale);
  return buffer;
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
      out += "|";
    out += std::to_string(static_cast<long long>(s.frame.x)) + "," +
           std::to_string(static_cast<long long>(s.frame.y)) + "/" +
           std::to_string(static_cast<long long>(s.frame.width)) + "x" +
           std::to_string(static_cast<long long>(s.frame.height)) + "@" + Scale(s.scale);
  }
  return out;
}

} // namespace Quorvane::Stream
