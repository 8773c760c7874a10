#pragma once
// The figures the heads-up display is made of, named once for both its sides: the session
// controller fills a HudInput a second (with each monitor's running totals) and reads the newest
// HudSample back for its log lines and frame-rate feedback; the HUD model keeps the samples and
// draws its frames from them. Dates are seconds since 1970-01-01 as doubles.
//
// Threads: plain values; no sharing.

#include "app/hudrecords/HudMode.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace Quorvane::Hud {

// One monitor's window as a HUD frame describes it.
struct HudMonitorFacts {
  uint8_t id = 0;
  uint16_t w = 0, h = 0, reqW = 0, reqH = 0, hz = 0;
  bool operator==(const HudMonitorFacts&) const = default;
};

// One monitor's running totals (frames and bytes since the session began).
struct HudStreamCounters {
  uint64_t arrived = 0, arrivedBytes = 0, decoded = 0, drawn = 0, decodeFail = 0, noIdr = 0,
           superseded = 0, noDrawable = 0, keyframeReq = 0;
  double decodeTimeMs = 0;
  int64_t backlog = 0;
  double lastFrameS = 0;      // seconds since the monitor's last frame arrived
  uint64_t unshownPerSec = 0; // frames not shown over the last second
  bool operator==(const HudStreamCounters&) const = default;
};

struct HudInput {
  bool connected = false;
  double now = 0; // monotonic seconds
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
  double linkRttMs = 0, lastFrameS = 0, quietS = 0;
  bool networkDelayed = false;
  int64_t backlogMax = 8;
  std::map<uint8_t, HudStreamCounters> streams;
  // Seconds until an open HUD closes by itself; negative: no countdown.
  double hudCloseInS = -1;
  // `wall` defaults to the current date, so that an input nobody dated still reads as today.
  HudInput()
      : wall(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                 .count()) {}
};

// Rates of one monitor (or of all) over the sampler's last second, with the running totals.
struct HudStreamSample {
  float arrivedFps = 0;
  uint32_t arrivedBps = 0;
  float decodedFps = 0, shownFps = 0, decodeTimeMs = 0;
  uint8_t backlog = 0;
  float lastFrameS = 0, toGlassPct = 0, notShownPerSec = 0, noIdrPerSec = 0, decodeFailPerSec = 0,
        supersededPerSec = 0, noDrawablePerSec = 0, keyframeReqPerMin = 0;
  uint64_t totalArrived = 0, totalDecoded = 0, totalDrawn = 0, totalNoIdr = 0, totalDecodeFail = 0,
           totalSuperseded = 0, totalNoDrawable = 0, totalKeyframeReq = 0;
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

} // namespace Quorvane::Hud
