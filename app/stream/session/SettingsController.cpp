/*
 * Holds the stream settings in memory, reads them from the settings store at construction, and
 * passes each change to the store and to whatever acts on it. Most setters run in the same order:
 * check the thread, update the field, store it, then send a command or tell the input handler.
 * Values that arrive from the host take a second path, which keeps the colour switches, mode and
 * quality from being sent back as commands. Announce repeats the current state when a session
 * starts, and SendDpi compares against a record of what was last sent, so ForgetSentDpi must run
 * before a full resend.
 */
#include "app/stream/session/SettingsController.h"

#include "platform/core/Clock.h"
#include "platform/settings/TypedDefaults.h"
#include "wire/FrameRateCommand.h"

#include <algorithm>
#include <cstdio>

namespace Quorvane::Stream {

namespace {
// Command numbers, passed as the first argument of SessionCommand; both ends of the link must
// agree on them.
constexpr uint16_t kSetQuality = 2, kSetStreamingMode = 7, kSetDpi = 9;
constexpr uint16_t kHostColourPrefs = 28, kClockSync = 36;

const char* OnOff(bool on) {
  return on ? "on" : "off";
}
} // namespace

SettingsController::SettingsController(Platform::Settings& settings, Platform::Clock& clock,
                                       SettingsSession& session, SessionWindows& windows,
                                       SessionInput& input)
    : settings_(settings), clock_(clock), session_(session), windows_(windows), input_(input) {
  using namespace Platform;
  // The constructor assigns the fields directly instead of calling the setters, so loading neither
  // writes to the store nor sends a command.
  useAllScreens_ = StoredBool(settings_, "useAllScreens", true);
  const auto mode = Integer(settings_, "quorvane.streamingMode");
  // Any stored value other than 1 or 2 gives adaptive.
  streamingMode_ = mode == 1   ? StreamingMode::quality
                   : mode == 2 ? StreamingMode::responsive
                               : StreamingMode::adaptive;
  const auto quality = Integer(settings_, "quorvane.streamQuality");
  // A stored quality outside 1 to 100 is replaced by 80, so both 0 and 101 load as 80.
  streamQuality_ = quality >= 1 && quality <= 100 ? static_cast<uint16_t>(quality) : 80;
  colour444Enabled_ = StoredBool(settings_, "quorvane.yuv444", true);
  hdr10Enabled_ = StoredBool(settings_, "quorvane.hdr10", false);
  clockSync_ = StoredBool(settings_, "clockSync", true);
  // Retina defaults to on where any screen is scaled.
  const auto scales = ScreenScales();
  // Scales of 1.0 and 2.0 give true; an empty screen list gives false. The result is only the
  // default, and a stored choice wins over it.
  const bool anyScaled =
      std::any_of(scales.begin(), scales.end(), [](double scale) { return scale != 1.0; });
  retinaEnabled_ = StoredBool(settings_, "retinaEnabled", anyScaled);
  // Text that matches no known position falls back to center.
  menuHintPosition_ = MenuHintPositionFromRaw(Text(settings_, "menuHintPosition"))
                          .value_or(MenuHintPosition::center);
  fpsFeedback_ = PlainBool(settings_, "quorvane.fpsFeedback");
  displayLayerPath_ = PlainBool(settings_, "quorvane.displayLayer");
  positionalKeys_ = PlainBool(settings_, "positionalKeys");
  invertScroll_ = PlainBool(settings_, "invertScroll");
}

std::vector<double> SettingsController::ScreenScales() const {
  return windows_.ScreenBackingScales();
}

void SettingsController::StoreBool(const char* key, bool value) {
  settings_.Set(key, value);
}

void SettingsController::SetStreamingMode(StreamingMode mode) {
  Platform::CheckMainThread(session_.SessionMain());
  streamingMode_ = mode;
  settings_.Set("quorvane.streamingMode", static_cast<int>(mode));
  session_.SessionCommand(kSetStreamingMode, static_cast<uint16_t>(mode), 0, 0);
}

// Takes the quality as given; the range 1 to 100 is checked where a value is read from the store
// or comes from the host.
void SettingsController::SetStreamQuality(uint16_t quality) {
  Platform::CheckMainThread(session_.SessionMain());
  streamQuality_ = quality;
  settings_.Set("quorvane.streamQuality", quality);
  session_.SessionCommand(kSetQuality, quality, 0, 0);
}

void SettingsController::SetRetinaEnabled(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  retinaEnabled_ = on;
  StoreBool("retinaEnabled", on);
  // Without a connection the choice is only kept and stored; SendDpi reads retinaEnabled_ whenever
  // it next runs.
  if (session_.SettingsConnected())
    SendDpi();
}

void SettingsController::SetMenuHintPosition(MenuHintPosition position) {
  Platform::CheckMainThread(session_.SessionMain());
  menuHintPosition_ = position;
  settings_.Set("menuHintPosition", RawValue(position));
}

void SettingsController::SetFpsFeedback(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  fpsFeedback_ = on;
  StoreBool("quorvane.fpsFeedback", on);
}

void SettingsController::SetColour444Enabled(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  colour444Enabled_ = on;
  StoreBool("quorvane.yuv444", on);
  Log(std::string("[StreamManager] 4:4:4 ") + (on ? "allowed" : "off"));
  // While host settings are being applied the value came from the host, so sending it back would
  // only echo it.
  if (!applyingHostPrefs_)
    SendHostColourPrefs(false);
}

void SettingsController::SetHdr10Enabled(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  hdr10Enabled_ = on;
  StoreBool("quorvane.hdr10", on);
  Log(std::string("[StreamManager] HDR and 10-bit ") + (on ? "allowed" : "off"));
  if (!applyingHostPrefs_)
    SendHostColourPrefs(false);
}

// Sends no command and tells no other object: the new value is stored and waits to be read through
// DisplayLayerPath().
void SettingsController::SetDisplayLayerPath(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  displayLayerPath_ = on;
  StoreBool("quorvane.displayLayer", on);
  Log(std::string("[StreamManager] present path -> ") +
      (on ? "compositor (display layer)" : "GL shader") + " \u2014 applies on next connect");
}

void SettingsController::SetPositionalKeys(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  positionalKeys_ = on;
  StoreBool("positionalKeys", on);
  input_.InputSetPositionalKeys(on);
  Log(std::string("[StreamManager] positional keys ") + OnOff(on));
}

void SettingsController::SetClockSync(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  clockSync_ = on;
  StoreBool("clockSync", on);
  // Switching off sends nothing. clockSync_ has to be set before this call, because SendClockSync
  // returns early while it is false.
  if (on)
    SendClockSync();
}

void SettingsController::SetInvertScroll(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  invertScroll_ = on;
  StoreBool("invertScroll", on);
  input_.InputSetInvertScroll(on);
}

void SettingsController::HostHdrSwitched(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  // An unchanged value stops here, so it is neither stored nor logged again.
  if (hdr10Enabled_ == on)
    return;
  // Lets the normal setter store and log the value while suppressing its command. The flag must be
  // cleared right after, or later changes by the user would not reach the host.
  applyingHostPrefs_ = true;
  SetHdr10Enabled(on);
  applyingHostPrefs_ = false;
  Log(std::string("[StreamManager] HDR switched ") + OnOff(on) + " in Windows on the host");
}

void SettingsController::ApplyHostSavedSettings(uint16_t colourFlags, uint8_t mode,
                                                uint16_t quality, uint16_t refresh) {
  Platform::CheckMainThread(session_.SessionMain());
  applyingHostPrefs_ = true;
  // Bit 0 carries 4:4:4 and bit 2 carries HDR: 0x0005 turns both on, while 0x0002 leaves both off.
  SetColour444Enabled(colourFlags & 0x0001);
  SetHdr10Enabled(colourFlags & 0x0004);
  applyingHostPrefs_ = false;
  // A mode above 2 is ignored and the current one stays. The field and the store are written
  // directly, because SetStreamingMode would send the mode back to the host.
  if (mode <= 2) {
    streamingMode_ = static_cast<StreamingMode>(mode);
    settings_.Set("quorvane.streamingMode", mode);
  }
  if (quality >= 1 && quality <= 100) {
    streamQuality_ = quality;
    settings_.Set("quorvane.streamQuality", quality);
  }
  // A refresh of 0 means following the display, which needs action only if an override is set. Any
  // other rate is applied when it differs from the override: with none set, 120 becomes the
  // override. Unlike mode and quality, both branches do send a command.
  if (refresh == 0 && displayRefreshOverride_) {
    FollowDisplayRate();
  } else if (refresh != 0 && displayRefreshOverride_ != refresh) {
    SetDisplayRefresh(refresh, false);
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "[StreamManager] host saved settings: colour=0x%x mode=%u quality=%u fps=%s",
                colourFlags, mode, quality,
                refresh == 0 ? "display" : std::to_string(refresh).c_str());
  Log(line);
}

void SettingsController::SetDisplayRefresh(uint16_t fps, bool followDisplay) {
  Platform::CheckMainThread(session_.SessionMain());
  // targetFPS_ is the rate in use, while displayRefreshOverride_ records that it was chosen
  // explicitly; an empty override means the display's rate is followed. Neither is written to the
  // settings store.
  targetFPS_ = fps;
  if (followDisplay)
    displayRefreshOverride_.reset();
  else
    displayRefreshOverride_ = fps;
  session_.SessionCommand(FrameRateCommand::kCommand, fps, 0,
                          followDisplay ? FrameRateCommand::kFollowsDisplay : 0);
  windows_.AnnounceRefresh(fps);
}

void SettingsController::Announce() {
  if (session_.SettingsLinkAttached()) {
    // The last argument is 1 here and 0 in the setters, which tells a session-start announcement
    // from a change made later.
    session_.SessionCommand(kSetStreamingMode, static_cast<uint16_t>(streamingMode_), 0, 1);
    session_.SessionCommand(kSetQuality, streamQuality_, 0, 1);
    // An explicit rate goes out with 1 as its last argument, a rate that follows the display with
    // 5.
    session_.SessionCommand(FrameRateCommand::kCommand,
                            displayRefreshOverride_.value_or(targetFPS_), 0,
                            displayRefreshOverride_ ? 1 : 5);
  }
  // Stands outside the link check above; SendClockSync makes that check itself.
  SendHostColourPrefs(true);
  SendClockSync();
}

void SettingsController::SendHostColourPrefs(bool atSessionStart) {
  Platform::CheckMainThread(session_.SessionMain());
  const bool edr = windows_.AnyScreenSupportsEdr();
  // The upper thirteen bits are always set and the low three carry the switches: both off gives
  // 0xFFF8, 4:4:4 alone 0xFFF9, both on 0xFFFF.
  const uint16_t flags = 0xFFF8 | (colour444Enabled_ ? 0x0001 : 0) | (hdr10Enabled_ ? 0x0006 : 0);
  session_.SessionCommand(kHostColourPrefs, flags, edr ? 0 : 2, atSessionStart ? 1 : 0);
}

void SettingsController::SendClockSync() {
  Platform::CheckMainThread(session_.SessionMain());
  if (!clockSync_ || !session_.SettingsLinkAttached())
    return;
  // A clock set before 1970 has no count to send: it reads as the epoch itself.
  const auto ms = static_cast<uint64_t>(std::max(0.0, clock_.WallSeconds() * 1000));
  // The count is split into three 16-bit parts, lowest first: 0x0123456789AB goes out as 0x89AB,
  // 0x4567, 0x0123.
  session_.SessionCommand(kClockSync, ms & 0xFFFF, (ms >> 16) & 0xFFFF, (ms >> 32) & 0xFFFF);
  Log("[StreamManager] sent this device's clock to the host");
}

void SettingsController::ForgetSentDpi() {
  dpiAllHeads_.reset();
  dpiByMon_.clear();
}

void SettingsController::SendDpi() {
  Platform::CheckMainThread(session_.SessionMain());
  if (!session_.SettingsLinkAttached())
    return;
  std::vector<double> scales = ScreenScales();
  // Keeps scales.front() below valid; with no screen reported, the DPI sent is 100.
  if (scales.empty())
    scales.push_back(1.0);
  auto dpiOf = [this](double scale) -> uint16_t {
    // The threshold is exclusive: 2.0 gives 200 with retina on, 1.5 gives 100.
    return retinaEnabled_ && scale > 1.5 ? 200 : 100;
  };
  std::string line;
  if (!useAllScreens_ || scales.size() < 2) {
    const uint16_t dpi = dpiOf(scales.front());
    if (dpiAllHeads_ == dpi)
      return;
    dpiAllHeads_ = dpi;
    // The two records exclude each other: filling one empties the other, so a switch between one
    // DPI for all and one per monitor sends everything again.
    dpiByMon_.clear();
    session_.SessionCommand(kSetDpi, dpi, 0, 0);
    line = "all=" + std::to_string(dpi);
  } else {
    dpiAllHeads_.reset();
    // The bound keeps the index within uint8_t. Monitors are sent as index plus one, because 0 in
    // that argument addresses all of them.
    for (size_t i = 0; i < scales.size() && i < 255; ++i) {
      const auto monitor = static_cast<uint8_t>(i);
      const uint16_t dpi = dpiOf(scales[i]);
      // Only monitors whose DPI changed get a command: after 200 and 100, a change of the second
      // to 200 sends just that one.
      if (auto sent = dpiByMon_.find(monitor); sent != dpiByMon_.end() && sent->second == dpi)
        continue;
      dpiByMon_[monitor] = dpi;
      session_.SessionCommand(kSetDpi, dpi, static_cast<uint16_t>(monitor + 1), 0);
      line += (line.empty() ? "" : " ") + ("mon" + std::to_string(i)) + "=" + std::to_string(dpi);
    }
    // Nothing was sent, so nothing is logged.
    if (line.empty())
      return;
  }
  Log("[StreamManager] Sent SET_DPI: " + line);
}

} // namespace Quorvane::Stream
