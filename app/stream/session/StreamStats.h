#pragma once
// The session's live numbers (StreamMetrics), the once-a-second snapshot the user interface
// watches, and its store, which tells observers only of a snapshot that differs.
//
// Threads: main thread only.

#include "wire/StreamMessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace Quorvane::Stream {

struct StreamMetrics {
  double renderFPS = 0;
  double decodeFPS = 0;
  double networkLatencyMs = 0;
  uint32_t bitrateBps = 0;
  double serverEncodeFPS = 0;
  double webcamFPS = 0;
  double decodeTimeMs = 0;
  uint32_t framesReceived = 0;
  uint32_t framesDropped = 0;
  std::string audioTransport = "\u2014";
  std::string transport = "\u2014";
  std::string tls = "\u2014";
};

struct StreamStatsSnapshot {
  std::string host;
  uint16_t serverWidth = 0, serverHeight = 0;
  StreamingMode serverMode = StreamingMode::adaptive;
  uint16_t serverQuality = 0;
  uint16_t serverTargetFps = 0;
  uint8_t serverCodec = 0;
  double serverEncodeFPS = 0, decodeFPS = 0, renderFPS = 0, networkLatencyMs = 0, decodeTimeMs = 0;
  uint32_t bitrateBps = 0;
  uint32_t availBwBps = 0, deliveredBps = 0;
  uint16_t pathRttMs = 0, pathMinRttMs = 0;
  uint32_t budgetBps = 0;
  uint16_t abrScalePct = 0;
  uint32_t sendBacklogDrops = 0;
  uint64_t peerCandidatesDropped = 0; // the transport's, for a direct path
  uint32_t framesReceived = 0, framesDropped = 0;
  uint64_t presentedFrames = 0, notPresentedFrames = 0, unshownPerSec = 0, droppedFrames = 0,
           supersededFrames = 0, keyframeRequests = 0;
  std::string transport = "\u2014", audioTransport = "\u2014", tls = "\u2014";
  uint32_t receivedBps = 0;
  uint32_t hostEncodeBps = 0;
  uint16_t clientTargetFps = 60;
  uint16_t requestedWidth = 0, requestedHeight = 0;
  bool codecVerified = false;
  int connectionStalledSeconds = 0;
  double secondsSinceLastFrame = 0;
  double lastStatsAge = 0;
  int serverMonitorCount = 0;
  double webcamFPS = 0;
  int pendingDepth = -1;
  int maxPendingDepth = 8;
  uint64_t totalDecoded = 0;
  std::optional<double> counterEpoch; // the HUD sampler's epoch start
  bool operator==(const StreamStatsSnapshot&) const = default;
};

class StreamStatsStore {
public:
  const StreamStatsSnapshot& Snapshot() const { return snapshot_; }
  // Stores and notifies only when the snapshot differs from the current one.
  void Store(const StreamStatsSnapshot& next) {
    if (next == snapshot_)
      return;
    snapshot_ = next;
    ++notifications_;
    if (onChange)
      onChange(snapshot_);
  }
  size_t Notifications() const { return notifications_; }
  std::function<void(const StreamStatsSnapshot&)> onChange;

private:
  StreamStatsSnapshot snapshot_;
  size_t notifications_ = 0;
};

} // namespace Quorvane::Stream
