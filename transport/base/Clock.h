#pragma once

#include <cstdint>

namespace Quorvane::Transport {

// Monotonic milliseconds: every timer, time-out and last-seen time uses this clock; 0 means never.
uint64_t SteadyNowMs();
// Wall-clock microseconds since 1970: trust times and message ids only.
uint64_t SystemNowMicros();

// The time a component runs on, passed in so that tests run it on simulated time. Nanoseconds,
// because QUIC's pacing and loopback RTTs are finer than a millisecond.
//
// Threads: any, at once; a clock is read by the session I/O threads, the race and the
// rendezvous reader together, so an implementation keeps its time atomic.
class Clock {
public:
  virtual ~Clock() = default;
  virtual uint64_t NowNs() const = 0;
  uint64_t NowMs() const { return NowNs() / 1000000u; }
};

// The monotonic system clock, the one every product component runs on.
const Clock& SteadyClock();

} // namespace Quorvane::Transport
