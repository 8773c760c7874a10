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

  // The machine's report of the devices not on their defaults (0: all are), already stored in
  // hostAudioNotDefault.
  void HostAudioDefaultsChanged(uint16_t mask);
  void CloseAudioDefaultsNotice();
  void SendAudioReclaim();
  // A session's end: no notice, nothing closed, nothing reported.
  void Reset();

  // The machine's report (a mask of devices).
  Published<uint16_t> hostAudioNotDefault = 0;
  // The notice shown: its mask, 0 while it is about to go, none when it is not shown.
  Published<std::optional<uint16_t>> audioNoticeMask;
  // The mask the user closed the notice for.
  uint16_t audioNoticeClosed = 0;

private:
  Platform::MainExecutor& main_;
  CommandSession& session_;
  std::function<double()> now_;
  double shownAt_ = -1e18;
  Platform::TimerHandle show_, hide_;
};

} // namespace Quorvane::Stream
