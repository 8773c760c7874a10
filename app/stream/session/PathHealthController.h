#pragma once
// The path's delay verdicts: each second's round trip against the path's minimum gives a verdict
// (the session statistics show it), counted for the session and for the window since the last
// "[PathHealth]" line; with "quorvane.frameLedger" on, the line tells the window's worst and
// starts a new window.
//
// Threads: main thread only.

#include "app/stream/session/SessionControls.h"

#include <functional>
#include <string>
#include <string_view>

namespace Quorvane::Platform {
class Settings;
}

namespace Quorvane::Stream {

class PathHealthController {
public:
  using Log = std::function<void(std::string_view)>;

  PathHealthController(Platform::Settings& settings, Log log);

  // One second's sample; a round trip or minimum of 0 (none measured) counts as no sample.
  void Sample(int rttMs, int minRttMs);
  // The window's line, with the link's medium and the receiving rate beside it; nothing when the
  // switch is off (the window keeps counting) or the window is empty.
  void WriteLine(const std::string& linkMedium, double receivedBps);
  const PathHealthState& State() const { return state_; }

private:
  Platform::Settings& settings_;
  Log log_;
  PathHealthState state_;
};

} // namespace Quorvane::Stream
