#pragma once

#include <cstdint>

namespace Quorvane::Transport {

// Monotonic milliseconds: every timer, time-out and last-seen time uses this clock; 0 means never.
uint64_t SteadyNowMs();
// Wall-clock microseconds since 1970: trust times and message ids only.
uint64_t SystemNowMicros();

} // namespace Quorvane::Transport
