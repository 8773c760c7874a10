#pragma once
// The session's frame rate while no one can see its stream: once every monitor's window is
// minimised or hidden, the machine is asked for the frame-rate feedback's floor, so the network
// side stops taking in, decrypting and reassembling pictures that are then only counted and
// dropped. As soon as any window is shown again, the rate that applied before is asked for
// again: the last one anyone else asked for (the session's start, the user's setting, the
// feedback's choice), which a change of the user's setting while hidden replaces.
// The feedback stands still meanwhile (a hidden monitor draws nothing of what it receives, which
// it would read as lagging) and carries on from where it was once shown. The key frame a shown
// monitor needs is asked for by the media side's own shown-again path.
//
// Threads: main thread only (checked in debug builds).

#include "app/stream/session/CommandSession.h"

#include <cstdint>

namespace Quorvane::Stream {

class FpsFeedback;
class MediaState;
class SettingsController;

class HiddenRate {
public:
  HiddenRate(MediaState& media, SettingsController& options, FpsFeedback& feedback,
             CommandSession& session);

  // Compares what the windows show now with the rate last asked for, and asks again on a change.
  void Check();
  // A session's start announced its own rate (through Sent when a link took it): a session that
  // starts while nothing is shown is asked down at once, one that starts shown stays at it.
  void SessionAnnounced();
  // Every SET_FPS the session sends passes here once sent: one not of this rule is the rate to
  // ask for again, and while hidden the floor is asked for again after it.
  void Sent(uint16_t fps, uint16_t flags);
  bool Hidden() const { return hidden_; }

private:
  void Lower();
  void Restore();
  void Ask(uint16_t fps, uint16_t flags);

  MediaState& media_;
  SettingsController& options_;
  FpsFeedback& feedback_;
  CommandSession& session_;
  bool hidden_ = false;
  bool asking_ = false;
  // The newest {rate, flags} others asked for (rate 0: none yet).
  uint16_t askedFps_ = 0;
  uint16_t askedFlags_ = 0;
};

} // namespace Quorvane::Stream
