#pragma once

#include <cstdint>
#include <mutex>

namespace Quorvane::Transport {

// Decides when the active path has gone silent: something was sent, the peer has not answered,
// and more time than the RTT allows has passed since anything was heard. Times are steady
// milliseconds passed in by the caller; 0 means never.
class LivenessTracker {
public:
  static constexpr uint64_t kGraceMs = 6000;

  void NoteSent(uint64_t now);
  void NoteHeard(uint64_t now);
  void Reset(uint64_t now);
  void SetRtt(uint32_t ms);
  uint64_t LastSent() const;
  uint64_t LastHeard() const;
  bool IsSilent(uint64_t now) const;
  uint64_t SilenceMs(uint64_t now) const;

  static uint64_t ThresholdMs(uint32_t rttMs);

private:
  mutable std::mutex mutex_; // taken after the session's stateMutex
  uint64_t lastSentMs_ = 0;
  uint64_t lastHeardMs_ = 0;
  uint64_t resetMs_ = 0;
  uint32_t rttMs_ = 0;
};

} // namespace Quorvane::Transport
