#include "transport/base/Clock.h"

#include <ctime>

namespace Quorvane::Transport {

uint64_t SteadyNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t SystemNowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

namespace {
class MonotonicClock final : public Clock {
public:
  uint64_t NowNs() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
};
} // namespace

// Never destroyed: a session's close may still read it on its closing thread while the process
// runs its exit handlers, and a static object would be gone by then.
const Clock& SteadyClock() {
  static const Clock* const clock = new MonotonicClock;
  return *clock;
}

} // namespace Quorvane::Transport
