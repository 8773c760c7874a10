#pragma once

// An opt-in diagnostic: for monitor 0's frames, one line when a frame arrives and one when its
// acknowledgement leaves, with the time it stayed in the client. Off unless the user default
// "quorvane.frameTrace" was set at launch; when off each call costs one test of a flag. The
// program makes one (FromSettings) and hands it to the parts that trace; it outlives their
// decode lanes.
//
// Threads: any; lock_ guards arrived_ and is never held while logging.

#include "platform/core/Mutex.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class FrameTrace {
public:
  static constexpr size_t kPruneAbove = 512;
  using Log = std::function<void(std::string_view line)>; // debug, verbose lines

  // nowUs: monotonic microseconds.
  FrameTrace(bool enabled, std::function<uint64_t()> nowUs, Log log);
  // On when "quorvane.frameTrace" is set in settings (read once, here); times from the clock's
  // monotonic time.
  static std::unique_ptr<FrameTrace> FromSettings(Platform::Settings& settings,
                                                  Platform::Clock& clock, Log log);

  void Arrive(uint32_t frameId, size_t bytes);
  void AckSent(uint32_t frameId, uint32_t decodeUs);

  bool Enabled() const { return enabled_; }
  size_t Pending() const;
  bool HasArrival(uint32_t frameId) const;

private:
  const bool enabled_;
  std::function<uint64_t()> nowUs_;
  Log log_;
  mutable Platform::Mutex lock_;
  std::map<uint32_t, uint64_t> arrived_ QV_GUARDED_BY(lock_);
};

} // namespace Quorvane::Stream
