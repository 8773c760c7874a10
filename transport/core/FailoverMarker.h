#pragma once

#include <cstdint>

namespace Quorvane::Transport {

// Written on the standby path's main stream only, never on the active path.
inline constexpr uint8_t kFailoverRequest[8] = {'Q', 'S', 'B', '-', 'F', 'R', 'Q', 0x01}; // host
inline constexpr uint8_t kFailoverNotice[8] = {'Q', 'S', 'B', '-', 'F', 'O', 'V', 0x01};  // client

} // namespace Quorvane::Transport
