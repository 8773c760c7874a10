/*
 * Keeps one requested mode and one record of the path in use, and turns the mode into ranks and an
 * upgrade decision. The constructor settles whether Adopt may later replace the mode. Rank and
 * AllowsUpgrade take a fresh copy through Mode, so an adopted mode changes their next answers,
 * while SetActual's record never affects them.
 */
#include "transport/base/PathPreference.h"

#include "transport/base/Log.h"

namespace Quorvane::Transport::Pref {

PathPreference::PathPreference(PathPreferenceMode mode)
    : requested_(mode), pinned_(mode != PathPreferenceMode::automatic) {}

void PathPreference::Adopt(PathPreferenceMode mode) {
  MutexLock lock(mutex_);
  if (!pinned_)
    requested_ = mode;
}

PathPreferenceMode PathPreference::Mode() const {
  MutexLock lock(mutex_);
  return requested_;
}

// Needs no lock because pinned_ is const after construction.
bool PathPreference::Pinned() const {
  return pinned_;
}

uint8_t PathPreference::Rank(PathKind kind) const {
  const PathPreferenceMode mode = Mode();
  switch (mode) {
  case PathPreferenceMode::relay_tcp:
    return kind == PathKind::relay_tcp ? 2 : kind == PathKind::relay_udp ? 1 : 0;
  case PathPreferenceMode::relay:
    return kind == PathKind::relay_udp ? 2 : kind == PathKind::relay_tcp ? 1 : 0;
  case PathPreferenceMode::direct:
    return kind == PathKind::direct ? 2 : 0;
  // Leaves the switch for the final return: direct ranks 1, either relay 0.
  case PathPreferenceMode::automatic:
    break;
  }
  return kind == PathKind::direct ? 1 : 0;
}

void PathPreference::SetActual(PathKind kind, std::string reason) {
  MutexLock lock(mutex_);
  actual_ = kind;
  reason_ = std::move(reason);
}

PathKind PathPreference::Actual() const {
  MutexLock lock(mutex_);
  return actual_;
}

std::string PathPreference::Summary(const std::string& traceId) const {
  // One lock across all three fields keeps a line from pairing a new path with an old reason.
  MutexLock lock(mutex_);
  return std::string("preference=") + PathPreferenceName(requested_) +
         " actual=" + PathKindName(actual_) +
         " reason=" + (reason_.empty() ? std::string("as_requested") : reason_) + " tr=" + traceId;
}

void PathPreference::LogSummary(const std::string& traceId) const {
  Log::Write("Transport", "%s", Summary(traceId).c_str());
}

// A relay mode taken through Adopt blocks upgrades just as a pinned one does.
bool PathPreference::AllowsUpgrade() const {
  const PathPreferenceMode mode = Mode();
  return mode != PathPreferenceMode::relay && mode != PathPreferenceMode::relay_tcp;
}

} // namespace Quorvane::Transport::Pref
