#pragma once
// The heads-up display's value records: the once-a-second snapshot the session controller hands
// the sampler (HudInput), the samples the sampler keeps, and the frame the HUD views draw.
// Dates are seconds since 1970-01-01 as doubles.
//
// Threads: plain values; no sharing.

#include "app/ui/hud/HudMode.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Hud {

std::optional<HudMode> HudModeFromRaw(int64_t raw);

// Raw order is severity order.
enum class HudGrade : uint8_t { none = 0, ok = 1, stale = 2, warn = 3, alert = 4 };
std::optional<HudGrade> HudGradeFromRaw(int64_t raw);
inline HudGrade Worse(HudGrade a, HudGrade b) {
  return a > b ? a : b;
}
inline bool Bad(HudGrade g) {
  return g == HudGrade::warn || g == HudGrade::alert;
}

struct HudMonitorFacts {
  uint8_t id = 0;
  uint16_t w = 0, h = 0, reqW = 0, reqH = 0, hz = 0;
  bool operator==(const HudMonitorFacts&) const = default;
};

struct HudStreamCounters {
  uint64_t arrived = 0, arrivedBytes = 0, decoded = 0, drawn = 0, decodeFail = 0, noIdr = 0,
           superseded = 0, noDrawable = 0, keyframeReq = 0;
  double decodeTimeMs = 0;
  int64_t backlog = 0;
  double lastFrameS = 0;
  uint64_t unshownPerSec = 0;
  bool operator==(const HudStreamCounters&) const = default;
};

struct HudInput {
  bool connected = false;
  double now = 0;
  double wall = 0;
  std::optional<double> sessionStart;
  std::optional<double> epochStart;
  double hostEncFps = 0;
  uint32_t hostEncodeBps = 0, availBps = 0, deliveredBps = 0, budgetBps = 0;
  uint16_t abrScalePct = 0, pathRttMs = 0, pathMinRttMs = 0;
  uint32_t sendBacklogDrops = 0;
  std::optional<double> hostStatsDate;
  uint16_t serverTargetFps = 0, clientTargetFps = 60;
  uint16_t serverW = 0, serverH = 0, reqW = 0, reqH = 0, displayHz = 0;
  std::string modeText;
  uint16_t serverQuality = 0;
  uint8_t serverCodec = 0;
  std::string colourLabel = "4:2:0";
  bool codecVerified = false;
  bool hardwareDecode = true;
  // The decoder's hardware acceleration ("VA-API", ...); empty for software decoding.
  std::string decoderAcceleration;
  std::string rendererName;
  int64_t monitorCount = 0;
  bool webcamOn = false;
  std::string keyboardMode = "bound";
  std::string host, transport, audioTransport, tls;
  uint32_t receivedBps = 0;
  double linkRttMs = 0;
  double lastFrameS = 0;
  double quietS = 0;
  bool networkDelayed = false;
  int64_t backlogMax = 8;
  std::map<uint8_t, HudStreamCounters> streams;
  double hudCloseInS = -1;
  // `wall` defaults to the current date.
  HudInput();
};

struct HudStreamSample {
  float arrivedFps = 0;
  uint32_t arrivedBps = 0;
  float decodedFps = 0, shownFps = 0, decodeTimeMs = 0;
  uint8_t backlog = 0;
  float lastFrameS = 0, toGlassPct = 0, notShownPerSec = 0, noIdrPerSec = 0, decodeFailPerSec = 0,
        supersededPerSec = 0, noDrawablePerSec = 0, keyframeReqPerMin = 0;
  uint64_t totalArrived = 0, totalDecoded = 0, totalDrawn = 0, totalNoIdr = 0, totalDecodeFail = 0,
           totalSuperseded = 0, totalNoDrawable = 0, totalKeyframeReq = 0;
  void Accumulate(const HudStreamSample& s);
  bool operator==(const HudStreamSample&) const = default;
};

struct HudSample {
  double wall = 0;
  bool valid = false;
  float targetFps = 60;
  bool targetFromHost = false;
  float hostEncFps = 0;
  uint32_t hostEncodeBps = 0, availBps = 0, deliveredBps = 0, budgetBps = 0;
  uint16_t abrScalePct = 0, pathRttMs = 0, pathMinRttMs = 0;
  float hostAge = 999;
  uint32_t receivedBps = 0;
  float linkRttMs = 0, queueCliMs = 0, lastFrameS = 0, quietS = 0;
  bool networkDelayed = false;
  uint8_t backlogMax = 8;
  HudStreamSample all;
  std::map<uint8_t, HudStreamSample> streams;
};

struct HudSimple {
  std::string status;
  HudGrade statusGrade = HudGrade::none;
  std::string fps;
  HudGrade fpsGrade = HudGrade::none;
  std::string bitrate;
  HudGrade bitrateGrade = HudGrade::none;
  std::string latency;
  HudGrade latencyGrade = HudGrade::none;
  std::string detail;
  bool operator==(const HudSimple&) const = default;
};

struct HudDevRow {
  std::string label, value;
  HudGrade grade = HudGrade::none;
  bool operator==(const HudDevRow&) const = default;
};

struct HudDevSection {
  std::string title;
  std::vector<HudDevRow> rows;
  bool operator==(const HudDevSection&) const = default;
};

struct HudDevEvent {
  std::string time, text;
  HudGrade grade = HudGrade::none;
  bool operator==(const HudDevEvent&) const = default;
};

struct HudEventLog {
  int64_t generation = -1;
  std::string summary;
  std::vector<HudDevEvent> rows;
  bool operator==(const HudEventLog&) const = default;
};

struct HudFrame {
  HudMode mode = HudMode::off;
  bool noSession = false;
  HudSimple simple;
  std::vector<HudDevSection> sections;
  HudEventLog events;
  double topPad = 40, devH = 720;
  std::vector<std::string> copyTail;

  // The frame as plain text for the clipboard; the event log comes as lines.
  std::string CopyText(const std::vector<std::string>& eventLines) const;
  // The event log is compared by generation only.
  bool operator==(const HudFrame& other) const;
};

} // namespace Quorvane::Hud
