#pragma once
// What the session controller hands the heads-up display's sampler once a second, and what it
// reads back: the per-monitor counters, the one-second input, the newest sample and the frames
// drawn for an open HUD. The sampler itself (its rates, ring, events and frame layout) belongs to
// the stream window; here it is an interface with a recording fake for the controller's tests.
// The renderers' counters reach the controller through RendererCounters.
//
// Threads: main thread only.

#include "app/stream/media/PresentStats.h"
#include "app/ui/hud/HudMode.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream {

// One monitor's running totals (frames and bytes since the session began).
struct HudStreamCounters {
  uint64_t arrived = 0, arrivedBytes = 0, decoded = 0, drawn = 0, decodeFail = 0, noIdr = 0,
           superseded = 0, noDrawable = 0, keyframeReq = 0;
  uint64_t unshownPerSec = 0; // frames not shown over the last second
  double decodeTimeMs = 0;
  int backlog = 0;
  double lastFrameS = 0; // seconds since the monitor's last frame arrived
  bool operator==(const HudStreamCounters&) const = default;
};

// One monitor's window as a HUD frame describes it; none: all monitors.
struct HudMonitorFacts {
  uint8_t monitor = 0;
  int width = 0, height = 0, requestedWidth = 0, requestedHeight = 0;
  int refreshHz = 60;
  bool operator==(const HudMonitorFacts&) const = default;
};

struct HudInput {
  bool connected = false;
  double now = 0;  // monotonic seconds
  double wall = 0; // seconds since 1970
  std::optional<double> sessionStart, epochStart;
  double hostEncFps = 0;
  uint32_t hostEncodeBps = 0, availBps = 0, deliveredBps = 0, budgetBps = 0;
  uint16_t abrScalePct = 0, pathRttMs = 0, pathMinRttMs = 0;
  uint32_t sendBacklogDrops = 0;
  std::optional<double> hostStatsDate;
  uint16_t serverTargetFps = 0, clientTargetFps = 0;
  uint16_t serverW = 0, serverH = 0, reqW = 0, reqH = 0;
  int displayHz = 60;
  std::string modeText;
  uint16_t serverQuality = 0;
  uint8_t serverCodec = 0;
  std::string colourLabel;
  bool codecVerified = false, hardwareDecode = true;
  std::string rendererName;
  int monitorCount = 0;
  bool webcamOn = false;
  std::string keyboardMode;
  std::string host, transport, audioTransport, tls;
  uint32_t receivedBps = 0;
  double linkRttMs = 0;
  double lastFrameS = 0;
  double quietS = 0;
  bool networkDelayed = false;
  int backlogMax = 0;
  std::map<uint8_t, HudStreamCounters> streams;
  double hudCloseInS = 0;
};

// Rates of one monitor (or of all) over the sampler's last second.
struct HudStreamSample {
  double arrivedFps = 0, arrivedBps = 0, decodedFps = 0, shownFps = 0, lastFrameS = 0;
  uint8_t backlog = 0;
  double notShownPerSec = 0, noIdrPerSec = 0, decodeFailPerSec = 0, supersededPerSec = 0,
         noDrawablePerSec = 0, keyframeReqPerMin = 0;
};

struct HudSample {
  bool valid = false;
  std::map<uint8_t, HudStreamSample> streams;
  HudStreamSample all;
};

// The lines an open HUD shows; compared whole, so a changed frame is a changed snapshot.
struct HudFrame {
  std::string text;
  bool operator==(const HudFrame&) const = default;
};

using HudModeValue = Hud::HudMode;

class HudSampler {
public:
  virtual ~HudSampler() = default;
  virtual void Push(const HudInput& input) = 0;
  virtual void Reset() = 0;
  virtual HudFrame Frame(HudModeValue mode, const std::optional<HudMonitorFacts>& monitor) = 0;
  virtual std::optional<HudSample> Newest() const = 0;
  virtual std::optional<double> EpochStart() const = 0;
  // The newest `limit` lines of the sampler's event log, oldest first.
  virtual std::vector<std::string> EventLogLines(size_t limit) const {
    (void)limit;
    return {};
  }
  // A frame as plain text for the clipboard, followed by the event lines.
  virtual std::string CopyText(const HudFrame& frame, const std::vector<std::string>& lines) const {
    std::string out = frame.text;
    for (const auto& line : lines)
      out += (out.empty() || out.back() == '\n' ? "" : "\n") + line;
    return out;
  }
};

// What one renderer reports (read under its own lock by the provider).
struct RendererCounters {
  double currentFPS = 0;
  uint64_t presentedFrames = 0, skippedNoDrawable = 0;
  std::string deviceName;
};

// One per-monitor window: its monitor's geometry, if known, and its screen's refresh rate (none
// when the window has no screen).
struct PerMonitorWindowFacts {
  std::optional<HudMonitorFacts> geometry;
  std::optional<int> screenRefreshHz;
};

} // namespace Quorvane::Stream
