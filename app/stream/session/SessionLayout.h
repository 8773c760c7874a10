#pragma once
// The session's side of the monitor layout: what was last announced, the size asked for and
// whether the first layout waits for the full-screen drawable. The session controller owns it and
// clears it as sessions begin and paths change; the stream windows' layout code reads and writes
// it, handed it when the program is wired.
//
// Threads: main thread only.

#include "app/stream/session/Published.h"

#include <cstdint>
#include <string>
#include <utility>

namespace Quorvane::Stream {

struct SessionLayout {
  std::string lastSentMonitorSig;
  Published<std::pair<uint16_t, uint16_t>> requestedResolution{{1920, 1080}};
  bool pendingInitialLayout = false;
  // A layout send the stream views have scheduled but not made yet.
  bool monitorSendPending = false;
};

} // namespace Quorvane::Stream
