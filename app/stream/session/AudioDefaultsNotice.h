#pragma once
// The notice that the machine's sound devices are not its defaults: shown once the machine's
// report has held for two seconds, kept up for at least eight (and three more once the sound is
// back), closed by the user for as long as the same devices are off; and the request that the
// machine take its defaults back.
//
// Threads: main thread only. Lifetime: held by the session controller; its timers are its own
// members and die with it.

#include "app/stream/session/CommandSession.h"
#include "app/stream/session/Published.h"
#include "platform/core/MainExecutor.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace Quorvane::Stream {

class AudioDefaultsNotice {
public:
  // now: monotonic seconds.
  AudioDefaultsNotice(Platform::MainExecutor& main, CommandSession& session,
                      std::function<double()> now);
  AudioDefaultsNotice(const AudioDefaultsNotice&) = delete;
  AudioDefaultsNotice& operator=(const AudioDefaultsNotice&) = delete;

  // The machine's report of the devices not on their defaults (a mask; 0: all are).
  void HostAudioDefaultsChanged(uint16_t mask);
  void CloseAudioDefaultsNotice();
  void SendAudioReclaim();
  // A session's end: no notice, nothing closed, nothing reported.
  void Reset();

  // The notice shown: its mask, 0 while it is about to go, none when it is not shown; and the
  // views' feed of it (the current value first).
  const std::optional<uint16_t>& NoticeMask() const { return noticeMask_.get(); }
  Platform::Observable<std::optional<uint16_t>>& ObserveNoticeMask(Platform::MainExecutor& main) {
    return noticeMask_.Observe(main);
  }

private:
  // The machine's report (a mask of devices).
  uint16_t hostNotDefault_ = 0;
  Published<std::optional<uint16_t>> noticeMask_;
  // The mask the user closed the notice for.
  uint16_t closedMask_ = 0;
  Platform::MainExecutor& main_;
  CommandSession& session_;
  std::function<double()> now_;
  double shownAt_ = -1e18;
  Platform::TimerHandle show_, hide_;
};

} // namespace Quorvane::Stream
