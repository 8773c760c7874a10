#pragma once
// The path the user asked for, the path in use and why. Shared by the connect flow, the race and
// the session, which read it from different threads.
//
// Threads: any; every member takes mutex_ (a leaf lock), so the connecting thread, the race and
// the session's I/O thread may read and record at once.

#include <cstdint>
#include <string>

#include "transport/base/ErrorCode.h"
#include "transport/base/Mutex.h"

namespace Quorvane::Transport::Pref {

class PathPreference {
public:
  explicit PathPreference(PathPreferenceMode mode = PathPreferenceMode::automatic);

  // The rendezvous service's suggestion; an explicit local choice wins.
  void Adopt(PathPreferenceMode mode);
  PathPreferenceMode Mode() const;
  bool Pinned() const;
  // 0, 1 or 2: how much the race prefers a path of this kind.
  uint8_t Rank(PathKind kind) const;
  void SetActual(PathKind kind, std::string reason);
  PathKind Actual() const;
  // "preference=<mode> actual=<kind> reason=<why or as_requested> tr=<trace id>"
  std::string Summary(const std::string& traceId) const;
  void LogSummary(const std::string& traceId) const;
  // An upgrade to a direct path may run only when the user did not ask for a relay.
  bool AllowsUpgrade() const;

private:
  mutable Mutex mutex_;
  PathPreferenceMode requested_ QV_GUARDED_BY(mutex_);
  const bool pinned_;
  PathKind actual_ QV_GUARDED_BY(mutex_) = PathKind::none;
  std::string reason_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Transport::Pref
