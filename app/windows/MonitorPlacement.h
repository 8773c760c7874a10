#pragma once
// The pure arithmetic of the monitor layout: the order of the local screens, where each sits on
// the machine's desktop in pixels, the growth of small monitors to the machine's minimum, and the
// signature that de-duplicates announcements.
//
// Screens are in logical pixels with y pointing down (GDK's monitor geometry).
//
// Threads: none of its own; pure functions.

#include "platform/screen/ScreenProvider.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Windows {

using Stream::QuorvaneMonitorDesc;

// At most this many local screens get a monitor of their own.
inline constexpr size_t kMaxMonitors = 4;
inline constexpr uint16_t kMinMonitorWidth = 1280;
inline constexpr uint16_t kMinMonitorHeight = 720;

// Rounds to the nearest integer, halves away from zero; NaN gives 0 and the result saturates at
// the int64 range, so no input is undefined.
int64_t RoundHalfAway(double value);
// (value + 1) with the lowest bit cleared, saturating at the u16 range.
uint16_t RoundUpEven(int64_t value);
int16_t ClampI16(int64_t value);

// The refresh rate announced for a screen: the fixed rate when one is set; otherwise 60 for an
// unknown (0) or absurd (65536 or more) rate, 0 for a negative one, else the rate capped at 60.
uint16_t AnnouncedRefresh(std::optional<uint16_t> fixedRate, std::optional<int64_t> screenRate);

// The first screen whose frame starts exactly at (0, 0) moved to the front, the rest in order.
std::vector<Platform::Screen> OrderScreens(std::vector<Platform::Screen> screens);

struct PixelOrigin {
  double left = 0, top = 0;
};

// Where each screen starts on the machine's desktop, in pixels, relative to the first screen's
// top-left corner (x relative to the desktop's own origin, as the machine has always been told).
// Each axis is cut at every screen edge and each span counts at the largest scale among the
// screens that cover it, so a high-density screen pushes its neighbours out by its pixel size
// rather than its logical size and no two monitors overlap on the machine. With equal scales this
// is simply scale × position.
std::vector<PixelOrigin> PlaceInPixels(const std::vector<Platform::Screen>& screens);

// One descriptor per screen (at most four), ids in list order, before normalisation.
std::vector<QuorvaneMonitorDesc> DescribeScreens(const std::vector<Platform::Screen>& ordered,
                                                 std::optional<uint16_t> fixedRate);

// The single stream window's descriptor.
QuorvaneMonitorDesc SingleWindowDescriptor(uint16_t width, uint16_t height,
                                           std::optional<uint16_t> fixedRate,
                                           const std::optional<Platform::Screen>& screen);

// Grows every monitor to at least 1280 × 720 and, for two to four monitors, pushes the monitors
// right of or below a grown one along by its growth, keeping the primary monitor in place.
void NormaliseDescriptors(std::vector<QuorvaneMonitorDesc>& list);

// "0:2560x1440@(0,0) 1:1920x1080@(2560,0)"; flags and refresh rates are not part of it.
std::string LayoutSignature(const std::vector<QuorvaneMonitorDesc>& list);

} // namespace Quorvane::Windows
