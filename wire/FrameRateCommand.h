// The client's frame-rate request (SET_FPS, client to host): Param1 is the rate in frames per
// second, Param3 says where it came from. One place for the number and its flags, which the
// session start, the user's setting, the frame-rate feedback and the hidden-stream rule all send.
#pragma once

#include <cstdint>

namespace Quorvane::Stream::FrameRateCommand {

inline constexpr uint16_t kCommand = 3;
inline constexpr uint16_t kAtSessionStart = 1; // sent as the session starts
inline constexpr uint16_t kAutomatic = 2;      // chosen by the client's frame-rate feedback
inline constexpr uint16_t kFollowsDisplay = 4; // the rate follows this device's display

} // namespace Quorvane::Stream::FrameRateCommand
