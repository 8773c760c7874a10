/*
 * Picks the screen for a window frame in two passes: the largest shared area wins, and the
 * smallest gap decides only when no screen shares any. Both comparisons are strict, so the earlier
 * screen in the list wins a tie.
 */
#include "platform/screen/ScreenProvider.h"

#include <algorithm>
#include <limits>

namespace Quorvane::Platform {

namespace {

double OverlapArea(const Rect& a, const Rect& b) {
  const double w = std::min(a.MaxX(), b.MaxX()) - std::max(a.x, b.x);
  const double h = std::min(a.MaxY(), b.MaxY()) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The square of the gap between two rectangles; 0 when they touch or overlap.
double GapSquared(const Rect& a, const Rect& b) {
  // For a frame at x 5000 and a screen spanning 1920 to 3200, dx is 5000 - 3200 = 1800;
  // overlapping spans give 0.
  const double dx = std::max({0.0, b.x - a.MaxX(), a.x - b.MaxX()});
  const double dy = std::max({0.0, b.y - a.MaxY(), a.y - b.MaxY()});
  return dx * dx + dy * dy;
}

} // namespace

std::optional<Screen> ScreenShowing(const std::vector<Screen>& screens, const Rect& frame) {
  const Screen* best = nullptr;
  double most = 0;
  for (const Screen& s : screens)
    if (const double area = OverlapArea(frame, s.frame); area > most) {
      most = area;
      best = &s;
    }
  if (!best) {
    double nearest = std::numeric_limits<double>::infinity();
    for (const Screen& s : screens)
      if (const double gap = GapSquared(frame, s.frame); gap < nearest) {
        nearest = gap;
        best = &s;
      }
  }
  return best ? std::optional<Screen>(*best) : std::nullopt;
}

} // namespace Quorvane::Platform
