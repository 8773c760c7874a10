#pragma once
// The session's feature parts that reach the session only through its route (SessionRoute): the
// settings, capture and preset controllers, the audio notice, the frame-rate feedback, path health
// and typing. They are made before the session controller, which is then made with them; the
// program hands each to the parts that use it. The parts that follow the controller's own state
// (join, the statistics, the frame ledger, the hidden-stream rate, the reconnect loop) it makes
// itself.
//
// Threads: main thread only, as each part is.
// Lifetime: held by the controller made with them (shared, so a harness may keep them too);
// released on the main thread.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/AudioDefaultsNotice.h"
#include "app/stream/session/CaptureController.h"
#include "app/stream/session/FpsFeedback.h"
#include "app/stream/session/PathHealthController.h"
#include "app/stream/session/PresetController.h"
#include "app/stream/session/SessionMediaSide.h"
#include "app/stream/session/SessionRoute.h"
#include "app/stream/session/SettingsController.h"
#include "app/stream/session/TypingController.h"
#include "platform/core/Required.h"

#include <memory>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class SessionFeatureParts {
public:
  struct Environment {
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::Clock*> clock;
    Platform::Required<Platform::Settings*> settings;
    // The app's log (CSLog) in the program.
    Platform::RequiredFn<void(std::string_view)> log;
    // The stream windows (scales, layout) and the input handler (key mode, scroll direction), as
    // the settings act on them.
    Platform::Required<SessionWindows*> windows;
    Platform::Required<SessionInput*> input;
    // The screens, the HUD's sampler and the captures.
    Platform::Required<std::shared_ptr<SessionMediaSide>> media;
    // This computer's keys for the machine's layout, Shift and the clipboard's text, which Type
    // Clipboard uses; without them typing is off, and Type Clipboard says so.
    TypingKeys* typingKeysIfEnabled = nullptr;
  };
  explicit SessionFeatureParts(Environment env);
  SessionFeatureParts(const SessionFeatureParts&) = delete;
  SessionFeatureParts& operator=(const SessionFeatureParts&) = delete;

  SessionRoute& Route() { return route_; }
  // What the parts were made on, for the controller made with them: one clock, one settings store
  // and one media side for the whole session.
  Platform::Clock& SessionClock() const { return clock_; }
  Platform::Settings& SessionSettings() const { return settings_; }
  const std::shared_ptr<SessionMediaSide>& MediaSide() const { return media_; }
  SettingsController& Options() { return options_; }
  CaptureController& Capture() { return capture_; }
  PresetController& Presets() { return presets_; }
  AudioDefaultsNotice& AudioNotice() { return audioNotice_; }
  FpsFeedback& Feedback() { return fpsFeedback_; }
  PathHealthController& PathHealth() { return pathHealth_; }
  TypingController& Typing() { return *typing_; }

private:
  double NowSeconds() const;

  Platform::Clock& clock_;
  Platform::Settings& settings_;
  // Held for the captures' makers and the sampler the parts below were given.
  std::shared_ptr<SessionMediaSide> media_;
  // Declared first of the parts: each reaches the session through it.
  SessionRoute route_;
  SettingsController options_;
  CaptureController capture_;
  PresetController presets_;
  AudioDefaultsNotice audioNotice_;
  FpsFeedback fpsFeedback_;
  PathHealthController pathHealth_;
  std::shared_ptr<TypingController> typing_;
};

} // namespace Quorvane::Stream
