#pragma once
// What the session shows the user, as one record: the machine's name and picture state, the
// notices and cards' triggers, what the machine reports of its stream, and the HUD's mode. The
// session controller publishes it as one observable value, and whoever shows any of it (the
// overlays, the HUD, the stream windows, the shell's session adapter) reads it there; a change of
// any field is one new record, told only when it differs from the last.
//
// Threads: main thread only (the observable's rule).

#include "app/hudrecords/HudMode.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Stream {

struct SessionStatus {
  // ---- The session ----
  std::string host; // the machine's id, from the connect call
  bool videoVisible = false;
  // The rendezvous' failure code of the last connect that failed (empty: none).
  std::string brokerFailureCode;
  // Why the session ended, until the shell takes it.
  std::optional<std::string> sessionEndCode;
  // Every launch starts with the HUD closed; "quorvane.hudMode" is written, never read back.
  Hud::HudMode hudMode = Hud::HudMode::off;
  // ---- Notices and overlays ----
  bool showReconnectOverlay = false;
  std::optional<std::string> clipboardStatus; // the status line
  int connectionStalledSeconds = 0;
  bool hostRebooting = false;
  bool pictureStale = false;
  int pictureStaleSeconds = 0;
  bool networkDelayed = false;
  bool hostUnreachable = false;
  bool desktopReconfiguring = false;
  uint16_t reconfigureReason = 0;
  bool awaitingPicture = false;
  bool restartReturning = false;
  bool signingIn = false;
  bool showWatermark = false;
  uint16_t missingHostAudioDevices = 0;
  bool showNoGpuNotice = false;
  std::optional<std::string> deviceGpuNotice;
  // ---- The stream as the machine reports it ----
  uint8_t serverCodec = 0;
  bool serverChroma444 = false, serverTenBit = false, serverHdr10 = false;
  bool codecVerified = false; // a frame's own flags said the codec
  bool hardwareDecode = true;
  StreamingMode serverMode = StreamingMode::adaptive;
  uint16_t serverQuality = 80;
  uint16_t serverTargetFps = 0;
  std::pair<uint16_t, uint16_t> serverResolution{0, 0};
  uint32_t availBwBps = 0, deliveredBps = 0, sendBacklogDrops = 0, budgetBps = 0;
  uint16_t pathRttMs = 0, pathMinRttMs = 0;
  uint16_t abrScalePct = 100;
  std::vector<QuorvaneMonitorDesc> serverMonitors;
  bool hostAllowsTuning = false;

  bool operator==(const SessionStatus&) const = default;

  // "4:2:0" or "4:4:4" as the machine reports its stream, with " HDR10" or " 10-bit".
  std::string ColourFormatLabel() const;
  // "ADAPTIVE VBR Q80" and the like.
  std::string StreamingModeLabel() const;
};

} // namespace Quorvane::Stream
