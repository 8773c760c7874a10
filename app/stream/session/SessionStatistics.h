#pragma once
// The session's statistics: each second it gathers the counters of the media side and the
// renderers, the machine's figures and the link's rate into the snapshot its readers watch, feeds
// the HUD's sampler, keeps the latency history and writes the "[Stats]" lines. The session
// controller drives it (a session's start, each second's tick, the machine's reports); the HUD,
// the overlays and the shell read it through SessionStatsReader.
//
// Threads: main thread only (checked in debug builds); the media state's counts are read under
// their own lock, never the frame sequences' one.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/media/MediaState.h"
#include "app/stream/session/HudFeed.h"
#include "app/stream/session/SessionLayout.h"
#include "app/stream/session/SessionLiveness.h"
#include "app/stream/session/SessionStatsReader.h"
#include "app/stream/session/SessionStatus.h"
#include "app/stream/session/StreamCounters.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class ScreenProvider;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class CaptureController;
class SettingsController;

namespace Testing {
struct StreamManagerPeer;
}

// What the statistics read of the session they describe.
class StatsSession {
public:
  virtual bool StatsConnected() const = 0;
  virtual const SessionStatus& StatsStatus() const = 0;
  virtual const SessionLiveness& StatsLiveness() const = 0;
  virtual std::shared_ptr<SessionLink> StatsLink() const = 0;
  // Seconds until an open HUD closes by itself; -1: not counting down.
  virtual double StatsHudCloseIn() const = 0;

protected:
  ~StatsSession() = default;
};

class SessionStatistics final : public SessionStatsReader {
public:
  struct Parts {
    Platform::MainExecutor& main;
    Platform::Clock& clock;
    MediaState& media;
    StreamMetrics& metrics;
    const SettingsController& options;
    const CaptureController& capture;
    const SessionLayout& layout;
    SessionInput& input;
    HudSampler& hudSampler;
    Platform::ScreenProvider& screens;
    std::function<std::map<uint8_t, RendererCounters>()> renderers;
    std::function<void(std::string_view)> log;
  };
  static constexpr size_t kLatencyHistoryLimit = 600;

  SessionStatistics(Parts parts, StatsSession& session);

  // SessionStatsReader.
  const StreamStatsSnapshot& Snapshot() const override { return store_.Snapshot(); }
  void OnPublished(std::function<void()> listener) override { published_ = std::move(listener); }
  size_t Notifications() const override { return store_.Notifications(); }
  const StreamMetrics& Metrics() const override { return parts_.metrics; }
  LatencyHistoryView LatencyHistory() const override;
  std::vector<MonitorSampleView> SamplesByMonitor() const override;
  std::string TransportEndpointLabel() const override;
  uint32_t ReceivedBps() const override { return receivedBps_; }
  uint32_t HostEncodeBps() const override { return hostEncodeBps_; }

  // A session began: the bitrate window and the unshown counters start again.
  void StartSession(double now);
  // The wire's rate since the last sample, and the link's round trip, into the metrics; false
  // (nothing measured) when no time has passed since the last one.
  bool SampleBitrate(double now);
  void NoteHostBitrate(uint32_t bps) { hostEncodeBps_ = bps; }
  void NoteFrameGeometry(uint8_t monitor, uint16_t width, uint16_t height);
  // Gathers and stores the snapshot, hands the HUD's sampler its second and tells the listener.
  void Publish(double now);
  void RecordLatencySample();
  // The "[Stats] all" line, the transport's dropped direct-path addresses when there are some,
  // and each monitor's line when there are several.
  void LogTotals();
  void LogMonitors();
  // The bytes of every monitor's frames on the wire this session.
  uint64_t WireBytesTotal() const;
  std::string WebcamStatsLabel() const override;
  std::string KeyboardModeLabel() const override;

private:
  friend struct Testing::StreamManagerPeer;
  // When a total last grew: a rate whose count stands still reads 0.
  struct GrowthMark {
    uint64_t total = 0;
    std::optional<double> grewAt;
  };
  static bool StillGrowing(GrowthMark& mark, uint64_t total, double now);
  HudInput MakeHudInput(double now, double secondsSinceLastFrame,
                        std::map<uint8_t, HudStreamCounters> counters);
  void Logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  Parts parts_;
  StatsSession& session_;
  StreamCounters counters_;
  StreamStatsStore store_;
  GrowthMark decodedGrowth_, drawnGrowth_;
  uint64_t bytesWindowBase_ = 0;
  double bytesWindowStart_ = 0;
  uint32_t receivedBps_ = 0;
  uint32_t hostEncodeBps_ = 0;
  std::deque<std::pair<int, double>> latencyHistory_;
  std::map<uint8_t, HudMonitorFacts> perMonitorGeometry_;
  std::function<void()> published_;
};

} // namespace Quorvane::Stream
