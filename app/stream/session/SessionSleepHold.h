#pragma once
// Keeps the computer awake under a session: the inhibitor is held from a connect's start, through
// the session and any reconnect, to the session's end, and let go when this part goes while still
// holding it. The program makes it beside the session controller and it follows the controller's
// connection state, so the controller itself never reaches the power service.
//
// Threads: main thread only (the state is delivered there).

#include "app/stream/session/ConnectionState.h"
#include "platform/core/Observable.h"
#include "platform/core/Subscription.h"

namespace Quorvane::Platform {
class SleepInhibitor;
}

namespace Quorvane::Stream {

class SessionSleepHold {
public:
  SessionSleepHold(Platform::SleepInhibitor& inhibitor,
                   Platform::Observable<ConnectionState>& state);
  ~SessionSleepHold();
  SessionSleepHold(const SessionSleepHold&) = delete;
  SessionSleepHold& operator=(const SessionSleepHold&) = delete;

private:
  void Follow(const ConnectionState& state);

  Platform::SleepInhibitor& inhibitor_;
  bool held_ = false;
  Platform::Subscription watch_;
};

} // namespace Quorvane::Stream
