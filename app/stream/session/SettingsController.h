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
#include "app/stream/wire/StreamMessages.h"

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
  virtual bool settingsLinkAttached() const = 0;
  virtual bool settingsConnected() const = 0;
  // The rate of the screens the stream is shown on, for "follow the display".
  virtual uint16_t settingsDisplayRate() const = 0;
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
  void setStreamingMode(StreamingMode mode);
  void setStreamQuality(uint16_t quality);
  void setRetinaEnabled(bool on);
  void setMenuHintPosition(MenuHintPosition position);
  void setFpsFeedback(bool on);
  void setColour444Enabled(bool on);
  void setHdr10Enabled(bool on);
  void setDisplayLayerPath(bool on);
  void setPositionalKeys(bool on);
  void setClockSync(bool on);
  void setInvertScroll(bool on);
  void setDisplayRefresh(uint16_t fps, bool followDisplay);
  // The frame rate follows the screens' own rate again.
  void followDisplayRate() { setDisplayRefresh(session_.settingsDisplayRate(), true); }
  // The machine's side: HDR switched there, and the settings it remembered for this user.
  void hostHdrSwitched(bool on);
  void applyHostSavedSettings(uint16_t colourFlags, uint8_t mode, uint16_t quality,
                              uint16_t refresh);
  // The session start's mode, quality and frame rate (nothing without a link), then the colour
  // preferences and the clock.
  void announce();
  void sendHostColourPrefs(bool atSessionStart);
  void sendClockSync();
  // Tells the machine each screen's DPI where it changed since it was last told.
  void sendDpi();
  // A new session or path: the next sendDpi tells every screen again.
  void forgetSentDpi();

  bool useAllScreens = true;
  StreamingMode streamingMode = StreamingMode::adaptive;
  uint16_t streamQuality = 80;
  // Published: the pages' state report follows them, the machine's own switches included.
  Published<bool> colour444Enabled = true;
  Published<bool> hdr10Enabled = false;
  bool clockSync = true;
  std::optional<uint16_t> displayRefreshOverride;
  Published<uint16_t> targetFPS = 60;
  std::optional<uint16_t> dpiAllHeads;
  std::map<uint8_t, uint16_t> dpiByMon;
  bool retinaEnabled = false;
  MenuHintPosition menuHintPosition = MenuHintPosition::center;
  bool fpsFeedback = false;
  bool displayLayerPath = false;
  bool positionalKeys = false;
  bool invertScroll = false;

private:
  std::vector<double> screenScales() const;
  void storeBool(const char* key, bool value);
  void log(const std::string& line) { session_.sessionLog(line); }

  Platform::Settings& settings_;
  Platform::Clock& clock_;
  SettingsSession& session_;
  SessionWindows& windows_;
  SessionInput& input_;
  bool applyingHostPrefs_ = false;
};

} // namespace Quorvane::Stream
