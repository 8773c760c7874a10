#pragma once
// What the client told the lab machine about its displays: the last monitor layout, the DPI it
// asked for per monitor and the SET_FPS values, with a check of the layout as a real machine
// would need it (no two monitors overlapping, even sizes, nothing empty).
//
// Threads: any; one lock guards the state.

#include "platform/core/Mutex.h"
#include "wire/StreamMessages.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Lab {

// One text per problem found ("monitor 1 overlaps monitor 0", "monitor 0 has an odd width 1365").
std::vector<std::string> LayoutProblems(const std::vector<Stream::QuorvaneMonitorDesc>& layout);
// "0:1920x1080@(0,0) 60Hz flags 1" per monitor, joined by spaces.
std::string DescribeLayout(const std::vector<Stream::QuorvaneMonitorDesc>& layout);

// A pixel of the machine's desktop: the monitor that holds it and the place within that monitor
// (from its top left corner).
struct DesktopPoint {
  uint8_t monitorId = 0;
  int32_t x = 0, y = 0;
  bool operator==(const DesktopPoint&) const = default;
};
// Where a pointer record's position lands under a layout, as the machine places it: 0..65535
// spans the box around every monitor (65535 its last pixel). None when the layout is empty or the
// pixel falls between monitors.
std::optional<DesktopPoint> PlaceOnLayout(const std::vector<Stream::QuorvaneMonitorDesc>& layout,
                                          uint16_t x, uint16_t y);

class ClientDisplays {
public:
  // The frame rates and problems kept: the newest this many.
  static constexpr size_t kKept = 256;

  // Printed as they arrive (quorvane-lab up); none: kept only.
  std::function<void(const std::string&)> print;

  void Layout(const std::vector<Stream::QuorvaneMonitorDesc>& layout);
  // A command the client sent: SET_DPI (9) and SET_FPS (3) are kept.
  void Command(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3);

  std::vector<Stream::QuorvaneMonitorDesc> LastLayout() const;
  // DPI per monitor id; the value for all monitors applies to every id not set since.
  std::map<uint8_t, uint16_t> DpiByMonitor() const;
  std::optional<uint16_t> DpiAllMonitors() const;
  // {rate, flags} of each SET_FPS, in order (the newest kKept).
  std::vector<std::array<uint16_t, 2>> FpsValues() const;
  // The newest rate above 0 the client asked for since the last Forget (none: none asked for).
  std::optional<uint16_t> RequestedFps() const;
  // A new session: the rate it asks for is its own.
  void ForgetRequestedFps();
  std::vector<std::string> Problems() const;

private:
  mutable Platform::Mutex mutex_; // leaf lock; never held while printing
  std::vector<Stream::QuorvaneMonitorDesc> layout_ QV_GUARDED_BY(mutex_);
  std::map<uint8_t, uint16_t> dpi_ QV_GUARDED_BY(mutex_);
  std::optional<uint16_t> dpiAll_ QV_GUARDED_BY(mutex_);
  std::vector<std::array<uint16_t, 2>> fps_ QV_GUARDED_BY(mutex_);
  std::optional<uint16_t> requestedFps_ QV_GUARDED_BY(mutex_);
  std::vector<std::string> problems_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Lab
