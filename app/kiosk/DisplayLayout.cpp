/*
 * Does the arithmetic behind display arrangements: it compares rectangles, moves them and judges
 * the result. Overlap and touch tests are the base for both SnapLayout, which repairs a layout,
 * and LayoutProblem, which only reports on one. ResizeLayout shifts the neighbours first and then
 * hands over to SnapLayout to close what gaps remain. Nothing is kept between calls.
 */
#include "app/kiosk/DisplayLayout.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace Quorvane::Kiosk {

// Strict comparisons let neighbours share an edge: 0 to 1920 beside 1920 to 3840 compares 1920 >
// 1920, which is no overlap.
bool RectsOverlap(const LayoutRect& a, const LayoutRect& b) {
  return std::min(a.MaxX(), b.MaxX()) > std::max(a.x, b.x) &&
         std::min(a.MaxY(), b.MaxY()) > std::max(a.y, b.y);
}

bool RectsTouch(const LayoutRect& a, const LayoutRect& b) {
  bool sideBySide =
      (a.MaxX() == b.x || b.MaxX() == a.x) && std::min(a.MaxY(), b.MaxY()) - std::max(a.y, b.y) > 0;
  bool stacked =
      (a.MaxY() == b.y || b.MaxY() == a.y) && std::min(a.MaxX(), b.MaxX()) - std::max(a.x, b.x) > 0;
  return sideBySide || stacked;
}

std::map<uint32_t, LayoutPoint> RebaseLayout(const Layout& layout, uint32_t anchor) {
  LayoutPoint origin;
  if (auto it = layout.find(anchor); it != layout.end())
    origin = {it->second.x, it->second.y};
  std::map<uint32_t, LayoutPoint> out;
  for (const auto& [id, rect] : layout)
    out[id] = {rect.x - origin.x, rect.y - origin.y};
  return out;
}

Layout ResizeLayout(Layout layout, uint32_t display, double width, double height) {
  auto it = layout.find(display);
  if (it == layout.end())
    return layout;
  // A copy, because the loop changes the rectangles while comparing them with the old edges.
  // Shrinking from 1920 to 1280 gives dw = -640, so a neighbour at x = 1920 moves to 1280.
  LayoutRect old = it->second;
  double dw = width - old.width, dh = height - old.height;
  for (auto& [id, rect] : layout) {
    if (rect.x >= old.MaxX())
      rect.x += dw;
    if (rect.y >= old.MaxY())
      rect.y += dh;
  }
  layout[display] = {old.x, old.y, width, height};
  return SnapLayout(layout, display);
}

namespace {

bool OverlapsAny(const LayoutRect& rect, const Layout& placed) {
  return std::any_of(placed.begin(), placed.end(),
                     [&](const auto& entry) { return RectsOverlap(rect, entry.second); });
}

} // namespace

// Grows `placed` from the anchor, which never moves. Each round takes in a display that already
// fits, or else the cheapest move among all the remaining ones. An unknown anchor returns the
// layout unchanged.
Layout SnapLayout(const Layout& layout, uint32_t anchor) {
  auto anchorIt = layout.find(anchor);
  if (anchorIt == layout.end())
    return layout;
  Layout placed{{anchor, anchorIt->second}};
  Layout rest = layout;
  rest.erase(anchor);
  while (!rest.empty()) {
    // A display already joined to the group, overlapping none of it, stays where it is.
    auto joined = std::find_if(rest.begin(), rest.end(), [&](const auto& entry) {
      return !OverlapsAny(entry.second, placed) &&
             std::any_of(placed.begin(), placed.end(),
                         [&](const auto& p) { return RectsTouch(entry.second, p.second); });
    });
    if (joined != rest.end()) {
      placed.insert(*joined);
      rest.erase(joined);
      continue;
    }
    std::optional<std::pair<uint32_t, LayoutRect>> best;
    double bestCost = 0;
    for (const auto& [id, r] : rest) {
      for (const auto& [pid, p] : placed) {
        // Limits the slide along the edge so that at least one unit stays shared. With p from 0 to
        // 1080, a display of height 1080 at y = 3000 gets 1079.
        double cy = std::min(p.MaxY() - 1, std::max(r.y, p.y - r.height + 1));
        double cx = std::min(p.MaxX() - 1, std::max(r.x, p.x - r.width + 1));
        const LayoutPoint candidates[] = {
            {p.MaxX(), cy}, {p.x - r.width, cy}, {cx, p.MaxY()}, {cx, p.y - r.height}};
        for (const auto& c : candidates) {
          LayoutRect moved{c.x, c.y, r.width, r.height};
          if (OverlapsAny(moved, placed))
            continue;
          double cost = std::fabs(c.x - r.x) + std::fabs(c.y - r.y);
          // On equal cost the first candidate found stays, so lower ids win and the result is
          // repeatable.
          if (!best || cost < bestCost) {
            best = std::make_pair(id, moved);
            bestCost = cost;
          }
        }
      }
    }
    if (!best)
      break;
    placed[best->first] = best->second;
    rest.erase(best->first);
  }
  placed.insert(rest.begin(), rest.end());
  return placed;
}

// Overlap is looked for first and hides a detached display. Then the touching displays are
// followed from the lowest id, and any display not reached makes the layout "detached".
std::optional<std::string> LayoutProblem(const Layout& layout) {
  if (layout.empty())
    return std::nullopt;
  for (auto a = layout.begin(); a != layout.end(); ++a)
    for (auto b = std::next(a); b != layout.end(); ++b)
      if (RectsOverlap(a->second, b->second))
        return "overlap";
  std::set<uint32_t> group{layout.begin()->first};
  std::vector<uint32_t> work{layout.begin()->first};
  while (!work.empty()) {
    uint32_t current = work.back();
    work.pop_back();
    for (const auto& [id, rect] : layout)
      if (!group.count(id) && RectsTouch(layout.at(current), rect)) {
        group.insert(id);
        work.push_back(id);
      }
  }
  if (group.size() != layout.size())
    return "detached";
  return std::nullopt;
}

} // namespace Quorvane::Kiosk
