#pragma once
// The geometry a display change must keep: one edge-joined block of displays without overlaps.
// Pure functions on layouts (display id to rectangle in the global display space, y downwards).
//
// Threads: any.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Quorvane::Kiosk {

struct LayoutRect {
  double x = 0, y = 0, width = 0, height = 0;
  double MaxX() const { return x + width; }
  double MaxY() const { return y + height; }
  bool operator==(const LayoutRect&) const = default;
};
struct LayoutPoint {
  double x = 0, y = 0;
  bool operator==(const LayoutPoint&) const = default;
};
using Layout = std::map<uint32_t, LayoutRect>;

bool RectsOverlap(const LayoutRect& a, const LayoutRect& b);
// A shared stretch of edge of positive length; a shared corner is no touch.
bool RectsTouch(const LayoutRect& a, const LayoutRect& b);
// Every display's origin relative to `anchor` (or unchanged when the layout lacks it).
std::map<uint32_t, LayoutPoint> RebaseLayout(const Layout& layout, uint32_t anchor);
// Displays right of or below the resized one follow its new size; then snapped on it.
Layout ResizeLayout(Layout layout, uint32_t display, double width, double height);
// Joins stray displays to the group around `anchor` with the smallest moves.
Layout SnapLayout(const Layout& layout, uint32_t anchor);
// "overlap", "detached" or nothing.
std::optional<std::string> LayoutProblem(const Layout& layout);

} // namespace Quorvane::Kiosk
