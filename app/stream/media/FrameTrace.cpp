/*
 * Measures how long a frame is held between its arrival and its acknowledgement. Arrive stores the
 * time under the frame's id, and AckSent looks it up, removes it and logs the difference. Frames
 * that are never acknowledged stay in the map until a later Arrive prunes them.
 */
#include "app/stream/media/FrameTrace.h"

#include "platform/core/Clock.h"
#include "platform/settings/Settings.h"

#include <chrono>
#include <string>

namespace Quorvane::Stream {

FrameTrace::FrameTrace(bool enabled, std::function<uint64_t()> nowUs, Log log)
    : enabled_(enabled), nowUs_(std::move(nowUs)), log_(std::move(log)) {}

std::unique_ptr<FrameTrace> FrameTrace::FromSettings(Platform::Settings& settings,
                                                     Platform::Clock& clock, Log log) {
  // The time source keeps a reference to the clock, so the clock must outlive the returned trace.
  return std::make_unique<FrameTrace>(
      settings.GetBool("quorvane.frameTrace").value_or(false),
      [&clock] {
        const auto since = clock.MonotonicNow().time_since_epoch();
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(since).count());
      },
      std::move(log));
}

void FrameTrace::Arrive(uint32_t frameId, size_t bytes) {
  if (!enabled_)
    return;
  const uint64_t now = nowUs_();
  {
    Platform::MutexLock lock(lock_);
    // An id that arrives again overwrites its time, so the hold is measured from the latest
    // arrival.
    arrived_[frameId] = now;
    if (arrived_.size() > kPruneAbove) {
      // Keep ids less than 512 from the new one either way, measured with wrap. A plain
      // "above id - 512" test drops everything, the new frame included, when a new sequence
      // starts below 256, and keeps an old sequence's higher ids for ever.
      std::erase_if(arrived_, [frameId](const auto& entry) {
        // With frameId 1000, id 489 gives 0 and 1511 gives 1022, both kept; 488 wraps to the top
        // of the range and 1512 gives 1023, both dropped.
        return static_cast<uint32_t>(entry.first - frameId + 511u) >= 1023u;
      });
    }
  }
  log_("[FrameTrace] f=" + std::to_string(frameId) + " ARRIVE us=" + std::to_string(now) +
       " bytes=" + std::to_string(bytes));
}

void FrameTrace::AckSent(uint32_t frameId, uint32_t decodeUs) {
  if (!enabled_)
    return;
  const uint64_t now = nowUs_();
  uint64_t arrivedAt = 0;
  // Tells a missing arrival from a stored time: without it, an unknown frame would report the
  // whole clock value as its hold instead of 0.
  bool had = false;
  {
    Platform::MutexLock lock(lock_);
    auto it = arrived_.find(frameId);
    if (it != arrived_.end()) {
      arrivedAt = it->second;
      had = true;
      arrived_.erase(it);
    }
  }
  log_("[FrameTrace] f=" + std::to_string(frameId) + " ACKSENT us=" + std::to_string(now) +
       " holdUs=" + std::to_string(had ? now - arrivedAt : 0) +
       " decodeUs=" + std::to_string(decodeUs));
}

size_t FrameTrace::Pending() const {
  Platform::MutexLock lock(lock_);
  return arrived_.size();
}

bool FrameTrace::HasArrival(uint32_t frameId) const {
  Platform::MutexLock lock(lock_);
  return arrived_.count(frameId) != 0;
}

} // namespace Quorvane::Stream
