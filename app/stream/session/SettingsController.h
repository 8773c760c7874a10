#pragma once
// The user's stream settings and client options: read from the settings store at start, each
// change stored (an unchanged value too) and handed on to where it acts: the command the machine
// is sent, the input handler, the display rate's announcement. It also keeps what was last told
// to the machine of the DPI, and applies the settings the machine remembered for this user.
//
// Threads: main thread only.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/CommandSession.h"
#include "app/stream/session/Published.h"
#include "app/stream/session/SessionControls.h"
#include "wire/StreamMessages.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Platform {
class Clock;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

// What the settings need of the session.
class SettingsSession : public CommandSession {
public:
  virtual bool SettingsLinkAttached() const = 0;
  virtual bool SettingsConnected() const = 0;
  // The rate of the screens the stream is shown on, for "follow the display".
  virtual uint16_t SettingsDisplayRate() const = 0;
};

class SettingsController {
public:
  // `windows`: the screens' scales and the layout told of a new rate; `input`: the key mode and
  // scroll direction.
  SettingsController(Platform::Settings& settings, Platform::Clock& clock, SettingsSession& session,
                     SessionWindows& windows, SessionInput& input);
  SettingsController(const SettingsController&) = delete;
  SettingsController& operator=(const SettingsController&) = delete;

  // Each setter stores the value (an unchanged one too) and runs the setting's change handler.
  void SetStreamingMode(StreamingMode mode);
  void SetStreamQuality(uint16_t quality);
  void SetRetinaEnabled(bool on);
  void SetMenuHintPosition(MenuHintPosition position);
  void SetFpsFeedback(bool on);
  void SetColour444Enabled(bool on);
  void SetHdr10Enabled(bool on);
  void SetDisplayLayerPath(bool on);
  void SetPositionalKeys(bool on);
  void SetClockSync(bool on);
  void SetInvertScroll(bool on);
  void SetDisplayRefresh(uint16_t fps, bool followDisplay);
  // The frame rate follows the screens' own rate again.
  void FollowDisplayRate() { SetDisplayRefresh(session_.SettingsDisplayRate(), true); }
  // The machine's side: HDR switched there, and the settings it remembered for this user.
  void HostHdrSwitched(bool on);
  void ApplyHostSavedSettings(uint16_t colourFlags, uint8_t mode, uint16_t quality,
                              uint16_t refresh);
  // The session start's mode, quality and frame rate (nothing without a link), then the colour
  // preferences and the clock.
  void Announce();
  void SendHostColourPrefs(bool atSessionStart);
  void SendClockSync();
  // Tells the machine each screen's DPI where it changed since it was last told.
  void SendDpi();
  // A new session or path: the next sendDpi tells every screen again.
  void ForgetSentDpi();

  // The frame-rate feedback's own choice of rate: shown and announced, never stored.
  void TakeFeedbackRate(uint16_t fps) { targetFPS_ = fps; }

  // The settings as they stand. Published ones the pages' state report watches, the machine's
  // own switches included.
  bool UseAllScreens() const { return useAllScreens_; }
  StreamingMode Mode() const { return streamingMode_; }
  uint16_t Quality() const { return streamQuality_; }
  const Published<bool>& Colour444Enabled() const { return colour444Enabled_; }
  const Published<bool>& Hdr10Enabled() const { return hdr10Enabled_; }
  bool ClockSync() const { return clockSync_; }
  const std::optional<uint16_t>& DisplayRefreshOverride() const { return displayRefreshOverride_; }
  const Published<uint16_t>& TargetFPS() const { return targetFPS_; }
  const std::optional<uint16_t>& DpiAllHeads() const { return dpiAllHeads_; }
  bool RetinaEnabled() const { return retinaEnabled_; }
  MenuHintPosition MenuHint() const { return menuHintPosition_; }
  bool FpsFeedbackOn() const { return fpsFeedback_; }
  bool DisplayLayerPath() const { return displayLayerPath_; }
  bool PositionalKeys() const { return positionalKeys_; }
  bool InvertScroll() const { return invertScroll_; }

  // What the monitor layout keeps together with these settings, read and written by both: what
  // the machine was last told of DPI and rate, the all-screens and retina switches.
  struct LayoutShare {
    std::optional<uint16_t>& dpiAllHeads;
    std::map<uint8_t, uint16_t>& dpiByMon;
    std::optional<uint16_t>& displayRefreshOverride;
    Published<uint16_t>& targetFPS;
    bool& useAllScreens;
    bool& retinaEnabled;
  };
  LayoutShare ShareWithLayout() {
    return {dpiAllHeads_, dpiByMon_,      displayRefreshOverride_,
            targetFPS_,   useAllScreens_, retinaEnabled_};
  }

private:
  std::vector<double> ScreenScales() const;
  void StoreBool(const char* key, bool value);
  void Log(const std::string& line) { session_.SessionLog(line); }

  Platform::Settings& settings_;
  Platform::Clock& clock_;
  SettingsSession& session_;
  SessionWindows& windows_;
  SessionInput& input_;
  bool applyingHostPrefs_ = false;
  bool useAllScreens_ = true;
  StreamingMode streamingMode_ = StreamingMode::adaptive;
  uint16_t streamQuality_ = 80;
  Published<bool> colour444Enabled_ = true;
  Published<bool> hdr10Enabled_ = false;
  bool clockSync_ = true;
  std::optional<uint16_t> displayRefreshOverride_;
  Published<uint16_t> targetFPS_ = 60;
  std::optional<uint16_t> dpiAllHeads_;
  std::map<uint8_t, uint16_t> dpiByMon_;
  bool retinaEnabled_ = false;
  MenuHintPosition menuHintPosition_ = MenuHintPosition::center;
  bool fpsFeedback_ = false;
  bool displayLayerPath_ = false;
  bool positionalKeys_ = false;
  bool invertScroll_ = false;
};

} // namespace Quorvane::Stream
