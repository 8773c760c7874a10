#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "transport/base/ErrorCode.h"
#include "transport/base/Mutex.h"

namespace Quorvane::Transport::Recovery {

enum class RecoveryEventKind : uint8_t {
  path_suspect = 0,
  failover = 1,
  repunch_started = 2,
  repunch_succeeded = 3,
  repunch_failed = 4,
  migrated_back = 5,
  silent_renewal = 6,
  reconnect_attempt = 7,
  restored = 8
};

// Values above 8 are named "path_suspect".
const char* RecoveryEventKindName(uint8_t kind);

struct RecoveryEvent {
  RecoveryEventKind kind = RecoveryEventKind::path_suspect;
  uint8_t from = 0; // PathKind
  uint8_t to = 0;   // PathKind
  std::string reason;
  uint64_t durationMs = 0;
};

// Records, logs and counts a session's recovery steps, hands each to the session, and paces
// renewals.
//
// Threads: the session I/O thread records; figures are read from any thread. The handler is
// called on the recording thread, outside mutex_.
class RecoveryTracker {
public:
  using Handler = std::function<void(const RecoveryEvent&)>;
  static constexpr uint32_t kFirstRenewalDelayMs = 500;
  static constexpr uint32_t kMaxRenewalDelayMs = 15000;

  void SetHandler(Handler handler);
  void Record(const RecoveryEvent& event);

  void PathSuspect(PathKind kind, uint64_t silenceMs);
  void Failover(PathKind from, PathKind to, const std::string& reason, uint64_t durationMs);
  void RepunchSucceeded(uint64_t durationMs);
  void MigratedBack(PathKind to, uint64_t durationMs);
  void SilentRenewal(const std::string& reason);
  void Restored(PathKind to);

  uint32_t NextRenewalDelay();
  void ResetRenewalDelay();

  struct Figures {
    uint64_t failovers = 0;
    uint64_t silentRenewals = 0;
  };
  Figures Counters() const;

private:
  mutable Mutex mutex_; // taken after the session's stateMutex; not held in the handler
  Handler handler_ QV_GUARDED_BY(mutex_);
  uint64_t failovers_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t silentRenewals_ QV_GUARDED_BY(mutex_) = 0;
  uint32_t renewalDelayMs_ QV_GUARDED_BY(mutex_) = kFirstRenewalDelayMs;
};

} // namespace Quorvane::Transport::Recovery
