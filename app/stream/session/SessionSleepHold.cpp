/*
 * Turns connection-state changes into at most one outstanding hold on the sleep inhibitor, so each
 * acquire is paired with one release however often the state repeats.
 */
#include "app/stream/session/SessionSleepHold.h"

#include "platform/power/SleepInhibitor.h"

namespace Quorvane::Stream {

SessionSleepHold::SessionSleepHold(Platform::SleepInhibitor& inhibitor,
                                   Platform::Observable<ConnectionState>& state)
    : inhibitor_(inhibitor),
      watch_(state.Subscribe([this](const ConnectionState& now) { Follow(now); })) {}

SessionSleepHold::~SessionSleepHold() {
  // Dropped before the release, so that no later state change reaches Follow.
  watch_ = {};
  if (held_)
    inhibitor_.Release();
}

void SessionSleepHold::Follow(const ConnectionState& state) {
  const bool wanted = state.kind != ConnectionState::Kind::disconnected;
  if (wanted == held_)
    return;
  held_ = wanted;
  if (wanted)
    inhibitor_.Acquire();
  else
    inhibitor_.Release();
}

} // namespace Quorvane::Stream
