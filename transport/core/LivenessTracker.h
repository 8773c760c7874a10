#pragma once

#include "transport/base/Mutex.h"

#include <cstdint>

namespace Quorvane::Transport {

// Decides when the active path has gone silent: something was sent, the peer has not answered,
// and more time than the RTT allows has passed since anything was heard. Times are steady
// milliseconds passed in by the caller; 0 means never.
//
// Threads: the session I/O thread notes and asks; readers of the session's figures ask from any
// thread. mutex_ is a leaf, taken after the session's stateMutex_.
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
  mutable Mutex mutex_; // taken after the session's stateMutex
  uint64_t lastSentMs_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t lastHeardMs_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t resetMs_ QV_GUARDED_BY(mutex_) = 0;
  uint32_t rttMs_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Transport
