#pragma once
// A rectangle in points or pixels, origin top left: the one type for every frame the program
// places or hit-tests (screens, windows, the picture inside the stream view, overlay parts).
//
// Threads: a plain value.

namespace Quorvane::Platform {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  double MaxX() const { return x + width; }
  double MaxY() const { return y + height; }
  // Half-open: a point on the right or bottom edge lies outside.
  bool Contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

} // namespace Quorvane::Platform
