// The user's stream settings: reading them at start, storing every change, the change handlers
// and the commands they send; the machine's remembered settings; the display rate and DPI.
#include "app/stream/StreamManager.h"

#include "platform/clipboard/Pasteboard.h"
#include "platform/settings/TypedDefaults.h"

namespace Quorvane::Stream {

namespace {
constexpr double kHudCountdownFrom = 60.0;
constexpr uint16_t kSetQuality = 2, kSetFps = 3, kSetStreamingMode = 7, kSetDpi = 9;
constexpr uint16_t kCtrlAltDel = 13;
constexpr size_t kDiagnosticsEventLines = 200;

const char* OnOff(bool on) {
  return on ? "on" : "off";
}
} // namespace

// Fills the fields directly instead of through the setters, so reading at start neither stores the
// values again nor sends commands. A text value that cannot be mapped to its enum falls back to
// center, hd720 or automatic.
void StreamManager::readClientOptions() {
  using namespace Platform;
  const auto& settings = *env_.settings;
  // The fallback for retinaEnabled: on when at least one screen has a scale other than 1.0, off
  // when there are no services to ask.
  bool anyScaled = false;
  if (env_.services)
    for (double scale : env_.services->screenBackingScales())
      anyScaled = anyScaled || scale != 1.0;
  retinaEnabled = StoredBool(settings, "retinaEnabled", anyScaled);
  menuHintPosition = MenuHintPositionFromRaw(Text(settings, "menuHintPosition"))
                         .value_or(MenuHintPosition::center);
  // A missing or non-string entry leaves selectedCameraID as it was.
  if (auto id = settings.Get("selectedCameraID"); id && id->is_string())
    selectedCameraID = id->get<std::string>();
  webcamResolution =
      WebcamResolutionFromRaw(Text(settings, "webcamResolution")).value_or(WebcamResolution::hd720);
  webcamBitrate =
      WebcamBitrateFromRaw(Text(settings, "webcamBitrate")).value_or(WebcamBitrate::automatic);
  fpsFeedback = PlainBool(settings, "quorvane.fpsFeedback");
  displayLayerPath = PlainBool(settings, "quorvane.displayLayer");
  positionalKeys = PlainBool(settings, "positionalKeys");
  invertScroll = PlainBool(settings, "invertScroll");
  // Every launch starts with the HUD closed; "quorvane.hudMode" is written, never read back.
  hudMode = HudMode::off;
}

void StreamManager::storeBool(const char* key, bool value) {
  env_.settings->Set(key, value);
}

// Updates the field, stores the raw number, then sends the same number to the host.
// applyHostSavedSettings skips this method on purpose of direction: a mode that came from the host
// is stored but not sent back.
void StreamManager::setStreamingMode(StreamingMode mode) {
  streamingMode = mode;
  env_.settings->Set("quorvane.streamingMode", static_cast<int>(mode));
  sendCommand(kSetStreamingMode, static_cast<uint16_t>(mode));
}

void StreamManager::setStreamQuality(uint16_t quality) {
  streamQuality = quality;
  env_.settings->Set("quorvane.streamQuality", quality);
  sendCommand(kSetQuality, quality);
}

void StreamManager::setRetinaEnabled(bool on) {
  retinaEnabled = on;
  storeBool("retinaEnabled", on);
  // The DPI depends on this switch, so a live connection is told at once.
  if (connectionState().kind == ConnectionState::Kind::connected)
    sendDpi();
}

void StreamManager::setMenuHintPosition(MenuHintPosition position) {
  menuHintPosition = position;
  env_.settings->Set("menuHintPosition", RawValue(position));
}

// An empty id means no preferred camera and removes the stored key, so the next start finds none
// either.
void StreamManager::setSelectedCameraID(const std::optional<std::string>& id) {
  selectedCameraID = id;
  if (id)
    env_.settings->Set("selectedCameraID", *id);
  else
    env_.settings->Remove("selectedCameraID");
  // The existing capture gets its new device before the restart below, so that the restart can
  // pick it up.
  if (webcamCapture_)
    webcamCapture_->setPreferredDevice(id);
  restartWebcamIfEnabled();
}

void StreamManager::setWebcamResolution(WebcamResolution resolution) {
  webcamResolution = resolution;
  env_.settings->Set("webcamResolution", RawValue(resolution));
  if (webcamCapture_)
    webcamCapture_->setTargetResolution(resolution);
  restartWebcamIfEnabled();
}

void StreamManager::setWebcamBitrate(WebcamBitrate bitrate) {
  webcamBitrate = bitrate;
  env_.settings->Set("webcamBitrate", RawValue(bitrate));
  applyWebcamBitrate();
}

void StreamManager::setFpsFeedback(bool on) {
  fpsFeedback = on;
  storeBool("quorvane.fpsFeedback", on);
}

void StreamManager::setColour444Enabled(bool on) {
  colour444Enabled = on;
  storeBool("quorvane.yuv444", on);
  log(std::string("[StreamManager] 4:4:4 ") + (on ? "allowed" : "off"));
  // While host preferences are being applied the value came from the host, and sending it back
  // would only echo it.
  if (!applyingHostPrefs)
    sendHostColourPrefs(false);
}

void StreamManager::setHdr10Enabled(bool on) {
  hdr10Enabled = on;
  storeBool("quorvane.hdr10", on);
  log(std::string("[StreamManager] HDR and 10-bit ") + (on ? "allowed" : "off"));
  if (!applyingHostPrefs)
    sendHostColourPrefs(false);
}

void StreamManager::setDisplayLayerPath(bool on) {
  displayLayerPath = on;
  storeBool("quorvane.displayLayer", on);
  log(std::string("[StreamManager] present path -> ") +
      (on ? "compositor (display layer)" : "GL shader") + " \u2014 applies on next connect");
}

void StreamManager::setPositionalKeys(bool on) {
  positionalKeys = on;
  storeBool("positionalKeys", on);
  if (env_.services)
    env_.services->inputSetPositionalKeys(on);
  log(std::string("[StreamManager] positional keys ") + OnOff(on));
}

void StreamManager::setClockSync(bool on) {
  clockSync = on;
  storeBool("clockSync", on);
  // Switching off only stores the choice; no command goes out.
  if (on)
    sendClockSync();
}

void StreamManager::setInvertScroll(bool on) {
  invertScroll = on;
  storeBool("invertScroll", on);
  if (env_.services)
    env_.services->inputSetInvertScroll(on);
}

void StreamManager::setWebcamAutoOnRequest(bool on) {
  webcamAutoOnRequest = on;
  storeBool("webcamAutoOnRequest", on);
}

void StreamManager::setMicAutoOnRequest(bool on) {
  micAutoOnRequest = on;
  storeBool("micAutoOnRequest", on);
}

void StreamManager::hostHdrSwitched(bool on) {
  // Stops a repeated report from storing and logging the same state again.
  if (hdr10Enabled == on)
    return;
  // The flag must surround the setter: it still stores the new value, but its sendHostColourPrefs
  // call is held back.
  applyingHostPrefs = true;
  setHdr10Enabled(on);
  applyingHostPrefs = false;
  log(std::string("[StreamManager] HDR switched ") + OnOff(on) + " in Windows on the host");
}

// Takes over settings the host remembered. Each value is checked on its own, so an out-of-range
// mode or quality is ignored while the others still apply.
void StreamManager::applyHostSavedSettings(uint16_t colourFlags, uint8_t mode, uint16_t quality,
                                           uint16_t refresh) {
  applyingHostPrefs = true;
  // Bit 0 stands for 4:4:4 and bit 2 for HDR, so colour flags of 0x5 turn both on and 0x1 turns
  // HDR off.
  setColour444Enabled(colourFlags & 0x0001);
  setHdr10Enabled(colourFlags & 0x0004);
  applyingHostPrefs = false;
  // The comparison keeps the cast within the three modes, the same limit StreamingModeFromRaw
  // uses.
  if (mode <= 2) {
    streamingMode = static_cast<StreamingMode>(mode);
    env_.settings->Set("quorvane.streamingMode", mode);
  }
  if (quality >= 1 && quality <= 100) {
    streamQuality = quality;
    env_.settings->Set("quorvane.streamQuality", quality);
  }
  // A refresh of 0 means follow the display and matters only if an override is set. A nonzero one
  // is applied when it differs from the override: 60 against an override of 60 does nothing, 60
  // against none sets it. Unlike mode and quality, this path does send a command.
  if (refresh == 0 && displayRefreshOverride) {
    setDisplayRefresh(preferredRefreshRate(), true);
  } else if (refresh != 0 && displayRefreshOverride != refresh) {
    setDisplayRefresh(refresh, false);
  }
  // The temporary string behind c_str() lives until the end of this whole call, so the text must
  // be used within it.
  logf("[StreamManager] host saved settings: colour=0x%x mode=%u quality=%u fps=%s", colourFlags,
       mode, quality, refresh == 0 ? "display" : std::to_string(refresh).c_str());
}

// With followDisplay the rate is still sent, but the last parameter is 4 and the override is
// emptied, which is how currentQualityPreset tells a followed rate from a fixed one.
void StreamManager::setDisplayRefresh(uint16_t fps, bool followDisplay) {
  targetFPS = fps;
  if (followDisplay)
    displayRefreshOverride.reset();
  else
    displayRefreshOverride = fps;
  sendCommand(kSetFps, fps, 0, followDisplay ? 4 : 0);
  if (env_.services)
    env_.services->announceRefresh(fps);
}

// Sends only what changed. dpiAllHeads and dpiByMon hold the values last sent, and each branch
// clears the other's record, so a switch between one value for all and one per monitor sends
// afresh.
void StreamManager::sendDpi() {
  if (!transport_)
    return;
  std::vector<double> scales;
  if (env_.services)
    scales = env_.services->screenBackingScales();
  // Guarantees at least one entry, which scales.front() below relies on.
  if (scales.empty())
    scales.push_back(1.0);
  // There are just two results: a scale of 2.0 with retina on gives 200, while 1.5 or retina off
  // gives 100.
  auto dpiOf = [this](double scale) -> uint16_t {
    return retinaEnabled && scale > 1.5 ? 200 : 100;
  };
  std::string line;
  if (!useAllScreens || scales.size() < 2) {
    const uint16_t dpi = dpiOf(scales.front());
    // An empty dpiAllHeads never equals a number, so the first call always goes past this test.
    if (dpiAllHeads == dpi)
      return;
    dpiAllHeads = dpi;
    dpiByMon.clear();
    sendCommand(kSetDpi, dpi, 0, 0);
    line = "all=" + std::to_string(dpi);
  } else {
    dpiAllHeads.reset();
    // The second command parameter is the monitor index plus one, because 0 there addresses all
    // heads. Stopping at 255 keeps the index within its 8 bits.
    for (size_t i = 0; i < scales.size() && i < 255; ++i) {
      const auto monitor = static_cast<uint8_t>(i);
      const uint16_t dpi = dpiOf(scales[i]);
      if (auto sent = dpiByMon.find(monitor); sent != dpiByMon.end() && sent->second == dpi)
        continue;
      dpiByMon[monitor] = dpi;
      sendCommand(kSetDpi, dpi, static_cast<uint16_t>(monitor + 1), 0);
      line += (line.empty() ? "" : " ") + ("mon" + std::to_string(i)) + "=" + std::to_string(dpi);
    }
    // Nothing differed from the last values sent, so there is nothing to log.
    if (line.empty())
      return;
  }
  log("[StreamManager] Sent SET_DPI: " + line);
}

// Gives -1 when no countdown is to be shown: HUD off, no deadline, or more than 60 seconds left.
// With 75 seconds left it returns -1, with 42 it returns 42, and past the deadline it returns 0.
double StreamManager::hudCloseCountdown() const {
  if (hudMode == HudMode::off || !hudDeadline)
    return -1;
  const double left = *hudDeadline - nowSeconds();
  if (left > kHudCountdownFrom)
    return -1;
  return left < 0 ? 0 : left;
}

// Anything other than quality or responsive is labelled adaptive, for example "ADAPTIVE VBR Q80".
std::string StreamManager::streamingModeLabel() const {
  const char* mode = serverMode == StreamingMode::quality      ? "QUALITY CBR"
                     : serverMode == StreamingMode::responsive ? "RESPONSIVE VBR"
                                                               : "ADAPTIVE VBR";
  return std::string(mode) + " Q" + std::to_string(serverQuality);
}

void StreamManager::sendCtrlAltDel() {
  sendCommand(kCtrlAltDel);
}

void StreamManager::requestKeyframe(uint8_t monitor) {
  // Monitors are numbered from 1 in the command, so monitor 0 is sent as 1.
  sendCommand(MediaState::kCommandKeyframe, static_cast<uint16_t>(monitor + 1));
}

void StreamManager::copyDiagnostics() {
  // Without HUD data the pasteboard keeps its contents, since the return comes before Clear.
  const auto& hud = stats_.snapshot().hud;
  if (!hud || !env_.pasteboard)
    return;
  const auto lines = env_.hudSampler ? env_.hudSampler->eventLogLines(kDiagnosticsEventLines)
                                     : std::vector<std::string>{};
  // The sampler combines the HUD with up to 200 event lines; without one the plain HUD text is
  // copied.
  const std::string text = env_.hudSampler ? env_.hudSampler->copyText(*hud, lines) : hud->text;
  env_.pasteboard->Clear();
  env_.pasteboard->WriteText(text);
}

std::shared_ptr<MenuHintBackdrop> StreamManager::menuHintBackdrop(uint8_t monitor) {
  return menuHintBackdrops_->forMonitor(monitor);
}

// The main renderer sits under key 0. Passing null removes it, and in both cases the whole map is
// handed on again so that decoding does not keep an outdated set.
void StreamManager::attachMainRenderer(std::shared_ptr<FrameSink> renderer) {
  if (renderer)
    metalRenderers[0] = std::move(renderer);
  else
    metalRenderers.erase(0);
  refreshDecodeRenderers();
}

void StreamManager::refreshDecodeRenderers() {
  media_->refreshDecodeRenderers(metalRenderers);
}

} // namespace Quorvane::Stream
