/*
 * Records what a client says about its displays and maps its pointer positions onto them. Layout
 * and Command update the state under mutex_ and print only after releasing it; the getters return
 * copies. A layout with problems is reported but still becomes the last layout. PlaceOnLayout and
 * DescribeLayout use only the layout they are given, not the recorded state.
 */
#include "lab/stream/ClientDisplays.h"

#include <algorithm>

namespace Quorvane::Lab {

using Stream::QuorvaneMonitorDesc;

namespace {

// Keeps the newest entries only: a client may send for as long as the machine runs.
template <class T> void KeepNewest(std::vector<T>& list, size_t keep) {
  // Without this check a short list would put the end of the erased range before its beginning.
  // With 257 entries and 256 to keep, the oldest one goes.
  if (list.size() > keep)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
}

} // namespace

std::vector<std::string> LayoutProblems(const std::vector<QuorvaneMonitorDesc>& layout) {
  std::vector<std::string> out;
  for (const auto& m : layout) {
    const std::string id = "monitor " + std::to_string(m.monitorId);
    if (m.width == 0 || m.height == 0)
      out.push_back(id + " is empty");
    if (m.width % 2)
      out.push_back(id + " has an odd width " + std::to_string(m.width));
    if (m.height % 2)
      out.push_back(id + " has an odd height " + std::to_string(m.height));
  }
  for (size_t a = 0; a < layout.size(); ++a)
    for (size_t b = a + 1; b < layout.size(); ++b) {
      const auto& p = layout[a];
      const auto& q = layout[b];
      // Right and bottom edges are exclusive, so monitors that touch are apart: 0 + 1920 <= 1920.
      // The sums are 64-bit so that a large offset plus a size cannot wrap. An empty monitor
      // strictly inside another still counts as overlapping.
      const bool apart = int64_t{p.left} + p.width <= q.left ||
                         int64_t{q.left} + q.width <= p.left ||
                         int64_t{p.top} + p.height <= q.top || int64_t{q.top} + q.height <= p.top;
      if (!apart)
        out.push_back("monitor " + std::to_string(q.monitorId) + " overlaps monitor " +
                      std::to_string(p.monitorId));
    }
  return out;
}

std::string DescribeLayout(const std::vector<QuorvaneMonitorDesc>& layout) {
  std::string out;
  for (const auto& m : layout) {
    if (!out.empty())
      out += ' ';
    out += std::to_string(m.monitorId) + ":" + std::to_string(m.width) + "x" +
           std::to_string(m.height) + "@(" + std::to_string(m.left) + "," + std::to_string(m.top) +
           ") " + std::to_string(m.refreshHz) + "Hz flags " + std::to_string(m.flags);
  }
  return out;
}

std::optional<DesktopPoint> PlaceOnLayout(const std::vector<QuorvaneMonitorDesc>& layout,
                                          uint16_t x, uint16_t y) {
  if (layout.empty())
    return std::nullopt;
  // The first monitor replaces all four extremes. An empty layout has to return earlier, as right
  // - left would overflow on these values.
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const auto& m : layout) {
    left = std::min<int64_t>(left, m.left);
    top = std::min<int64_t>(top, m.top);
    right = std::max<int64_t>(right, int64_t{m.left} + m.width);
    bottom = std::max<int64_t>(bottom, int64_t{m.top} + m.height);
  }
  // The client sends the floor of (pixel - left) * 65535 / width: the nearest pixel back is the
  // one it meant, for any desktop narrower than 32768 pixels.
  auto back = [](uint16_t v, int64_t origin, int64_t span) {
    if (span <= 0)
      return origin;
    // Adding 32767 rounds to the nearest pixel. In a span of 3200, pixel 1919 is sent as 39300;
    // plain division would give 1918, the rounding gives 1919. The value 65535 works out to 3200
    // and is capped at 3199.
    return origin + std::min<int64_t>((int64_t{v} * span + 32767) / 65535, span - 1);
  };
  const int64_t px = back(x, left, right - left), py = back(y, top, bottom - top);
  // The box can have gaps that belong to no monitor. Where monitors overlap, the first in the
  // layout wins.
  for (const auto& m : layout)
    if (px >= m.left && px < int64_t{m.left} + m.width && py >= m.top &&
        py < int64_t{m.top} + m.height)
      return DesktopPoint{m.monitorId, static_cast<int32_t>(px - m.left),
                          static_cast<int32_t>(py - m.top)};
  return std::nullopt;
}

void ClientDisplays::Layout(const std::vector<QuorvaneMonitorDesc>& layout) {
  const auto problems = LayoutProblems(layout);
  {
    Platform::MutexLock lock(mutex_);
    layout_ = layout;
    problems_.insert(problems_.end(), problems.begin(), problems.end());
    KeepNewest(problems_, kKept);
  }
  // print is not guarded by mutex_, so it has to be set before other threads deliver messages.
  if (!print)
    return;
  print("client layout [" + std::to_string(layout.size()) + "]: " + DescribeLayout(layout));
  for (const auto& p : problems)
    print("client layout problem: " + p);
}

void ClientDisplays::Command(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  std::string line;
  {
    Platform::MutexLock lock(mutex_);
    // p2 is the monitor id plus one, with 0 for all monitors, so 1 to 256 name ids 0 to 255. A p2
    // of 257 would become id 0 in the cast below, so it is recorded as a problem instead.
    if (command == 9 && p2 > 256) {
      line = "SET_DPI for monitor " + std::to_string(p2 - 1) + ", past the last monitor id 255";
      problems_.push_back(line);
      KeepNewest(problems_, kKept);
      line = "client layout problem: " + line;
    } else if (command == 9) {
      if (p2 == 0) {
        dpiAll_ = p1;
        // A value for all monitors overrides the earlier ones for single monitors; those that
        // arrive later are added again.
        dpi_.clear();
        line = "client DPI " + std::to_string(p1) + "% for all monitors";
      } else {
        dpi_[static_cast<uint8_t>(p2 - 1)] = p1;
        line = "client DPI " + std::to_string(p1) + "% for monitor " + std::to_string(p2 - 1);
      }
    } else if (command == 3) {
      fps_.push_back({p1, p3});
      // A rate of 0 goes into the history but leaves the last requested rate as it was.
      if (p1 > 0)
        requestedFps_ = p1;
      KeepNewest(fps_, kKept);
      line = "client frame rate " + std::to_string(p1) + " flags " + std::to_string(p3);
    }
  }
  // The line stays empty for commands other than 3 and 9, and nothing is printed for them.
  if (print && !line.empty())
    print(line);
}

std::vector<QuorvaneMonitorDesc> ClientDisplays::LastLayout() const {
  Platform::MutexLock lock(mutex_);
  return layout_;
}

std::map<uint8_t, uint16_t> ClientDisplays::DpiByMonitor() const {
  Platform::MutexLock lock(mutex_);
  return dpi_;
}

std::optional<uint16_t> ClientDisplays::DpiAllMonitors() const {
  Platform::MutexLock lock(mutex_);
  return dpiAll_;
}

std::optional<uint16_t> ClientDisplays::RequestedFps() const {
  Platform::MutexLock lock(mutex_);
  return requestedFps_;
}

void ClientDisplays::ForgetRequestedFps() {
  Platform::MutexLock lock(mutex_);
  requestedFps_.reset();
}

std::vector<std::array<uint16_t, 2>> ClientDisplays::FpsValues() const {
  Platform::MutexLock lock(mutex_);
  return fps_;
}

std::vector<std::string> ClientDisplays::Problems() const {
  Platform::MutexLock lock(mutex_);
  return problems_;
}

} // namespace Quorvane::Lab
