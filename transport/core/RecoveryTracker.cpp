/*
 * Turns each recovery step into an event that is logged and then handed to the session's handler.
 * The named steps fill in an event and pass it to Record; failovers and silent renewals are also
 * counted. The renewal delay is separate state under the same mutex: it grows with each request
 * until it is reset.
 */
#include "transport/core/RecoveryTracker.h"

#include <algorithm>

#include "transport/base/Log.h"

namespace Quorvane::Transport::Recovery {

const char* RecoveryEventKindName(uint8_t kind) {
  // Indexed by the enum's value, so the order here must follow RecoveryEventKind.
  static const char* const kNames[] = {"path_suspect",      "failover",          "repunch_started",
                                       "repunch_succeeded", "repunch_failed",    "migrated_back",
                                       "silent_renewal",    "reconnect_attempt", "restored"};
  return kind <= 8 ? kNames[kind] : kNames[0];
}

void RecoveryTracker::SetHandler(Handler handler) {
  MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void RecoveryTracker::Record(const RecoveryEvent& event) {
  Log::Write("TransportRecovery", "recovery event=%s from=%s to=%s reason=%s duration=%llums",
             RecoveryEventKindName(static_cast<uint8_t>(event.kind)), PathKindName(event.from),
             PathKindName(event.to), event.reason.c_str(),
             static_cast<unsigned long long>(event.durationMs));
  // Calling a copy lets SetHandler replace the handler meanwhile without destroying the one
  // running; a replaced handler may therefore still get this event.
  Handler copy;
  {
    MutexLock lock(mutex_);
    copy = handler_;
  }
  if (copy)
    copy(event);
}

void RecoveryTracker::PathSuspect(PathKind kind, uint64_t silenceMs) {
  auto k = static_cast<uint8_t>(kind);
  Record({RecoveryEventKind::path_suspect, k, k, "silence", silenceMs});
}

void RecoveryTracker::Failover(PathKind from, PathKind to, const std::string& reason,
                               uint64_t durationMs) {
  {
    MutexLock lock(mutex_);
    // Counted before Record, so a handler that reads Counters already sees this failover.
    ++failovers_;
  }
  Record({RecoveryEventKind::failover, static_cast<uint8_t>(from), static_cast<uint8_t>(to), reason,
          durationMs});
}

void RecoveryTracker::RepunchSucceeded(uint64_t durationMs) {
  Record({RecoveryEventKind::repunch_succeeded, 0, 0, "punch_confirmed", durationMs});
}

void RecoveryTracker::MigratedBack(PathKind to, uint64_t durationMs) {
  Record({RecoveryEventKind::migrated_back, 0, static_cast<uint8_t>(to), "direct_restored",
          durationMs});
}

void RecoveryTracker::SilentRenewal(const std::string& reason) {
  {
    MutexLock lock(mutex_);
    ++silentRenewals_;
  }
  Record({RecoveryEventKind::silent_renewal, 0, 0, reason, 0});
}

void RecoveryTracker::Restored(PathKind to) {
  Record({RecoveryEventKind::restored, 0, static_cast<uint8_t>(to), "media_flowing", 0});
}

uint32_t RecoveryTracker::NextRenewalDelay() {
  MutexLock lock(mutex_);
  uint32_t delay = renewalDelayMs_;
  // What is stored is the delay for the next call: when 8000 is returned, 16000 is cut to 15000.
  // The cap also keeps the doubling far from overflow.
  renewalDelayMs_ = std::min(2 * renewalDelayMs_, kMaxRenewalDelayMs);
  return delay;
}

void RecoveryTracker::ResetRenewalDelay() {
  MutexLock lock(mutex_);
  renewalDelayMs_ = kFirstRenewalDelayMs;
}

RecoveryTracker::Figures RecoveryTracker::Counters() const {
  MutexLock lock(mutex_);
  return {failovers_, silentRenewals_};
}

} // namespace Quorvane::Transport::Recovery
