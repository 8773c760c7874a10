#pragma once
// What the statistics' readers (the HUD, the overlays, the shell's statistics request, the run
// report) see of the session's numbers: the once-a-second snapshot and when it is published, the
// live metrics, the latency history and the newest per-monitor sample. The session's statistics
// controller is the one implementation; readers hold this seam, not the session controller.
//
// Threads: main thread only.

#include "app/stream/session/StreamStats.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Quorvane::Stream {

// What the page's statistics request shows of the latency history and of each monitor.
struct LatencyHistoryView {
  std::vector<int> rtt;
  std::vector<double> mbps; // rounded to two decimals
};
struct MonitorSampleView {
  uint8_t id = 0;
  long arrivedFps = 0, decodeFps = 0, renderFps = 0;
  double mbps = 0;
  std::string size; // "W × H", or "—" without geometry
};

class SessionStatsReader {
public:
  virtual ~SessionStatsReader() = default;
  virtual const StreamStatsSnapshot& Snapshot() const = 0;
  // Runs after each snapshot is stored, whether or not it changed: each second of a session, at
  // its start and at each change of the HUD's mode. The HUD's views redraw from it. Set once, by
  // the program as it binds the views (until then nothing is told).
  virtual void OnPublished(std::function<void()> listener) = 0;
  // Snapshots that differed from the one before, so far.
  virtual size_t Notifications() const = 0;
  virtual const StreamMetrics& Metrics() const = 0;
  virtual LatencyHistoryView LatencyHistory() const = 0;
  virtual std::vector<MonitorSampleView> SamplesByMonitor() const = 0;
  // The relay's name, or the machine's endpoint; empty without a link.
  virtual std::string TransportEndpointLabel() const = 0;
  // The wire's receiving rate over the last second.
  virtual uint32_t ReceivedBps() const = 0;
  // The machine's own encoding rate, from its latest statistics.
  virtual uint32_t HostEncodeBps() const = 0;
  // The statistics line's webcam part: "off", or resolution, rate, bitrate and its kind.
  virtual std::string WebcamStatsLabel() const = 0;
  // The HUD's keyboard mode: "positional", or "bound · " and the layout's short name.
  virtual std::string KeyboardModeLabel() const = 0;
};

} // namespace Quorvane::Stream
