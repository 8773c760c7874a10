/*
 * Compares the times of the last send and the last receipt, under one mutex, to tell an idle path
 * from a silent one. Once something has been heard, silence needs a later send. Reset stamps both
 * times alike, so it leaves no send unanswered.
 */
#include "transport/core/LivenessTracker.h"

#include <algorithm>

namespace Quorvane::Transport {

void LivenessTracker::NoteSent(uint64_t now) {
  MutexLock lock(mutex_);
  lastSentMs_ = now;
}

void LivenessTracker::NoteHeard(uint64_t now) {
  MutexLock lock(mutex_);
  lastHeardMs_ = now;
}

void LivenessTracker::Reset(uint64_t now) {
  MutexLock lock(mutex_);
  lastSentMs_ = lastHeardMs_ = resetMs_ = now;
}

void LivenessTracker::SetRtt(uint32_t ms) {
  MutexLock lock(mutex_);
  rttMs_ = ms;
}

uint64_t LivenessTracker::LastSent() const {
  MutexLock lock(mutex_);
  return lastSentMs_;
}

uint64_t LivenessTracker::LastHeard() const {
  MutexLock lock(mutex_);
  return lastHeardMs_;
}

uint64_t LivenessTracker::ThresholdMs(uint32_t rttMs) {
  // 667 is the first RTT whose triple passes 2000 (2001); the cap of 3000 holds from 1000 up.
  if (rttMs < 667)
    return 2000;
  return std::min<uint64_t>(3ull * rttMs, 3000);
}

bool LivenessTracker::IsSilent(uint64_t now) const {
  MutexLock lock(mutex_);
  if (lastSentMs_ == 0)
    return false;
  uint64_t silence;
  if (lastHeardMs_ != 0) {
    if (lastHeardMs_ >= lastSentMs_)
      return false;
    // The grace runs from the last Reset, even if the peer was heard since.
    if (resetMs_ != 0 && now - resetMs_ < kGraceMs)
      return false;
    silence = now - lastHeardMs_;
  } else {
    silence = now - lastSentMs_;
  }
  return silence >= ThresholdMs(rttMs_);
}

uint64_t LivenessTracker::SilenceMs(uint64_t now) const {
  MutexLock lock(mutex_);
  if (lastHeardMs_ == 0 || lastHeardMs_ > now)
    return 0;
  return now - lastHeardMs_;
}

} // namespace Quorvane::Transport
