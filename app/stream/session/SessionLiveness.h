#pragma once
// The session controller's clock marks: when the session and its connect began, when the machine
// was last heard from (a pong, a frame, its statistics, bytes on the wire) and the watchdog's
// one-shot flags. The controller owns it; the statistics read it to date what they show.
//
// Threads: main thread only. Every time is monotonic seconds.

#include <cstdint>
#include <optional>

namespace Quorvane::Stream {

struct SessionLiveness {
  double connectStartedAt = 0;
  bool userInitiatedDisconnect = false;
  std::optional<double> streamTroubleStart;
  double lastPingTime = 0; // 0: no ping waiting for its echo
  std::optional<double> lastDataReceivedDate;
  std::optional<double> lastPongDate;
  std::optional<double> lastRecvBytesGrowth;
  uint64_t lastRecvBytes = 0;
  std::optional<double> frameGapProbeSentAt;
  std::optional<double> networkDelayedUntil;
  std::optional<double> sessionStartDate;
  std::optional<double> lastStatsDate; // the machine's statistics
  bool frameGapKeyframeRequested = false;
  bool noPictureLayoutResent = false;
  // A reconfigure the machine said has ended, cleared by the next frame.
  bool reconfigArmed = false;
  bool noGpuNoticeShown = false;
  bool deviceGpuNoticeShown = false;
  // When an open HUD closes by itself.
  std::optional<double> hudDeadline;
};

} // namespace Quorvane::Stream
