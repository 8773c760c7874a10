/*
 * Turns the local screens into monitor descriptors in pixels. OrderScreens settles which screen
 * comes first, DescribeScreens places the list through PlaceInPixels and fills the descriptors,
 * and NormaliseDescriptors then grows small ones and shifts their neighbours. That sequence
 * matters, since the first screen is the reference for the pixel positions and the primary flag.
 * Positions stay doubles until the helpers round and clamp them into 16-bit fields.
 */
#include "app/windows/MonitorPlacement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quorvane::Windows {

int64_t RoundHalfAway(double value) {
  if (std::isnan(value))
    return 0;
  // Infinities survive std::round and are caught by the two limits below, which sit just inside
  // the int64 range because casting a double outside it is undefined.
  const double r = std::round(value);
  if (r >= 9.2e18)
    return std::numeric_limits<int64_t>::max();
  if (r <= -9.2e18)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

uint16_t RoundUpEven(int64_t value) {
  // Capping at 65534 keeps the increment inside 16 bits: 65534 + 1 with the low bit cleared is
  // 65534 again. 1365 gives 1366, and 1366 stays.
  const int64_t v = std::clamp<int64_t>(value, 0, 65534);
  return static_cast<uint16_t>((v + 1) & ~int64_t{1});
}

int16_t ClampI16(int64_t value) {
  return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

uint16_t AnnouncedRefresh(std::optional<uint16_t> fixedRate, std::optional<int64_t> screenRate) {
  if (fixedRate)
    return *fixedRate;
  if (!screenRate || *screenRate == 0 || *screenRate >= 65536)
    return 60;
  if (*screenRate < 0)
    return 0;
  return static_cast<uint16_t>(std::min<int64_t>(*screenRate, 60));
}

std::vector<Platform::Screen> OrderScreens(std::vector<Platform::Screen> screens) {
  auto atOrigin = std::find_if(screens.begin(), screens.end(), [](const Platform::Screen& s) {
    return s.frame.x == 0 && s.frame.y == 0;
  });
  // The rotation moves one element and keeps the others in sequence: with the origin screen last,
  // [A, B, C] becomes [C, A, B].
  if (atOrigin != screens.end())
    std::rotate(screens.begin(), atOrigin, atOrigin + 1);
  return screens;
}

namespace {

double SafeScale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1;
}

// Pixel position of every screen's start on one axis; `start` and `length` pick the axis.
template <class Start, class Length>
std::vector<double> PlaceAxis(const std::vector<Platform::Screen>& screens, Start start,
                              Length length) {
  std::vector<double> edges;
  for (const auto& s : screens) {
    edges.push_back(start(s));
    edges.push_back(start(s) + std::max(0.0, length(s)));
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  // pixel[k] is the pixel position of edges[k] counted from edges[0].
  std::vector<double> pixel(edges.size(), 0);
  // For a 1512 wide screen at scale 2 beside a 1920 wide one at scale 1, the edges 0, 1512, 3432
  // become the pixels 0, 3024, 4944.
  for (size_t k = 1; k < edges.size(); ++k) {
    const double lo = edges[k - 1], hi = edges[k];
    double scale = 0;
    for (const auto& s : screens)
      if (start(s) <= lo && start(s) + length(s) >= hi)
        scale = std::max(scale, SafeScale(s.scale));
    pixel[k] = pixel[k - 1] + (hi - lo) * (scale > 0 ? scale : 1); // a gap counts at 1
  }
  std::vector<double> out;
  for (const auto& s : screens) {
    // Every start was pushed into edges above, so the search lands on it exactly.
    const auto it = std::lower_bound(edges.begin(), edges.end(), start(s));
    out.push_back(pixel[static_cast<size_t>(it - edges.begin())]);
  }
  return out;
}

bool Finite(const Platform::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

} // namespace

std::vector<PixelOrigin> PlaceInPixels(const std::vector<Platform::Screen>& input) {
  if (input.empty())
    return {};
  std::vector<Platform::Screen> screens = input;
  // A frame with one NaN or infinite member is zeroed whole, as NaN would break the ordering
  // std::sort needs in PlaceAxis. The screen stays in the list, so results still match the input
  // by index.
  for (auto& s : screens)
    if (!Finite(s.frame))
      s.frame = {};
  const auto xs = PlaceAxis(
      screens, [](const Platform::Screen& s) { return s.frame.x; },
      [](const Platform::Screen& s) { return s.frame.width; });
  const auto ys = PlaceAxis(
      screens, [](const Platform::Screen& s) { return s.frame.y; },
      [](const Platform::Screen& s) { return s.frame.height; });
  // x keeps the desktop's own origin (the first screen's own start, at its own scale); y counts
  // from the first screen's top edge.
  const double xBase = SafeScale(screens[0].scale) * screens[0].frame.x - xs[0];
  std::vector<PixelOrigin> out;
  // ys[0] is not zero when another screen lies higher: with a second screen at y -1080, ys is 1080
  // and 0, which gives tops of 0 and -1080.
  for (size_t i = 0; i < screens.size(); ++i)
    out.push_back({xs[i] + xBase, ys[i] - ys[0]});
  return out;
}

std::vector<QuorvaneMonitorDesc> DescribeScreens(const std::vector<Platform::Screen>& ordered,
                                                 std::optional<uint16_t> fixedRate) {
  // Screens past the limit are dropped before placement, so their edges and scales do not affect
  // the others.
  const size_t n = std::min(ordered.size(), kMaxMonitors);
  std::vector<Platform::Screen> used(ordered.begin(), ordered.begin() + n);
  const auto origins = PlaceInPixels(used);
  std::vector<QuorvaneMonitorDesc> list;
  for (size_t i = 0; i < n; ++i) {
    const auto& s = used[i];
    const double scale = SafeScale(s.scale);
    QuorvaneMonitorDesc d;
    d.monitorId = static_cast<uint8_t>(i);
    d.width = RoundUpEven(RoundHalfAway(scale * s.frame.width));
    d.height = RoundUpEven(RoundHalfAway(scale * s.frame.height));
    d.left = ClampI16(RoundHalfAway(origins[i].left));
    d.top = ClampI16(RoundHalfAway(origins[i].top));
    d.flags = s == used[0] ? 1 : 0;
    d.refreshHz = AnnouncedRefresh(fixedRate, s.refreshHz);
    list.push_back(d);
  }
  return list;
}

QuorvaneMonitorDesc SingleWindowDescriptor(uint16_t width, uint16_t height,
                                           std::optional<uint16_t> fixedRate,
                                           const std::optional<Platform::Screen>& screen) {
  QuorvaneMonitorDesc d;
  d.monitorId = 0;
  d.flags = 1;
  d.width = std::max(width, kMinMonitorWidth);
  d.height = std::max(height, kMinMonitorHeight);
  d.refreshHz = AnnouncedRefresh(fixedRate,
                                 screen ? std::optional<int64_t>(screen->refreshHz) : std::nullopt);
  return d;
}

void NormaliseDescriptors(std::vector<QuorvaneMonitorDesc>& list) {
  const size_t n = std::min<size_t>(list.size(), 255);
  const size_t tracked = std::min<size_t>(n, kMaxMonitors);
  // l, t, r and b are the edges before growth, gx and gy the growth, sx and sy the shift gathered
  // so far.
  struct Box {
    int64_t l, t, r, b, gx, gy, sx = 0, sy = 0;
  };
  std::vector<Box> boxes;
  size_t primary = 0;
  bool primaryFound = false;
  for (size_t i = 0; i < n; ++i) {
    auto& d = list[i];
    // The first descriptor with bit 0 set is the primary; with none, index 0 stands in.
    if (!primaryFound && (d.flags & 1)) {
      primary = i;
      primaryFound = true;
    }
    const int64_t gx = d.width < kMinMonitorWidth ? kMinMonitorWidth - d.width : 0;
    const int64_t gy = d.height < kMinMonitorHeight ? kMinMonitorHeight - d.height : 0;
    if (i < tracked)
      boxes.push_back(
          {d.left, d.top, int64_t{d.left} + d.width, int64_t{d.top} + d.height, gx, gy});
    d.width = static_cast<uint16_t>(d.width + gx);
    d.height = static_cast<uint16_t>(d.height + gy);
  }
  const bool grew =
      std::any_of(boxes.begin(), boxes.end(), [](const Box& b) { return b.gx != 0 || b.gy != 0; });
  // Sizes have already grown at this point; only the shifting is skipped. It indexes boxes up to
  // n, and boxes holds at most kMaxMonitors entries.
  if (n < 2 || n > kMaxMonitors || !grew)
    return;
  // Depending on list order, one round may carry a shift to the next neighbour only, so n rounds
  // let it reach the end of a row. Taking the maximum means two grown monitors stacked on the left
  // push by the larger growth, not by the sum.
  for (size_t round = 0; round < n; ++round)
    for (size_t m = 0; m < n; ++m)
      for (size_t v = 0; v < n; ++v) {
        // A zero-width monitor starts at its own right edge and would otherwise push itself in
        // every round.
        if (m == v)
          continue;
        if (boxes[m].l >= boxes[v].r)
          boxes[m].sx = std::max(boxes[m].sx, boxes[v].sx + boxes[v].gx);
        if (boxes[m].t >= boxes[v].b)
          boxes[m].sy = std::max(boxes[m].sy, boxes[v].sy + boxes[v].gy);
      }
  const Box& p = boxes[primary];
  const int64_t psx = p.sx, psy = p.sy;
  for (size_t i = 0; i < n; ++i) {
    list[i].left = ClampI16(boxes[i].l + boxes[i].sx - psx);
    list[i].top = ClampI16(boxes[i].t + boxes[i].sy - psy);
  }
}

std::string LayoutSignature(const std::vector<QuorvaneMonitorDesc>& list) {
  std::string out;
  for (const auto& d : list) {
    if (!out.empty())
      out += ' ';
    out += std::to_string(d.monitorId) + ":" + std::to_string(d.width) + "x" +
           std::to_string(d.height) + "@(" + std::to_string(d.left) + "," + std::to_string(d.top) +
           ")";
  }
  return out;
}

} // namespace Quorvane::Windows
