#pragma once
// Sound of the terminal settings: "audio" lists the output and input devices with the defaults,
// the default output's volume and mute; "setAudio" changes the defaults, the volume and the mute.
// Every call reads the sound server afresh; nothing is stored. Devices are named by their
// server names (ids); capture devices that only monitor an output are not listed.
//
// Threads: the operations are served on the main thread; the sound system's calls (each may take
// seconds before it answers or fails) run on the given background worker, one at a time, and the
// reply comes back on the main executor.

#include "app/kiosk/KioskHelperClient.h"
#include "platform/core/BackgroundWork.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

struct AudioDeviceInfo {
  std::string id;   // the server's name of the device
  std::string name; // its description; the id when it has none
};

class AudioSystem {
public:
  virtual ~AudioSystem() = default;
  virtual std::vector<AudioDeviceInfo> Devices(bool output) = 0;
  virtual std::optional<std::string> DefaultDevice(bool output) = 0;
  virtual bool SetDefaultDevice(bool output, const std::string& id) = 0;
  // The output's channel volumes as fractions (1.0 = full), empty without a volume control.
  virtual std::vector<double> ChannelVolumes(const std::string& output) = 0;
  // Every channel to `fraction`; false when refused.
  virtual bool SetVolume(const std::string& output, double fraction) = 0;
  // Nothing when the output has no mute.
  virtual std::optional<bool> Muted(const std::string& output) = 0;
  virtual bool SetMuted(const std::string& output, bool muted) = 0;
};

// The "audio" reply; never fails (what cannot be read is left out or reads as 0 and false).
Json AudioReport(AudioSystem& audio);
// The "setAudio" reply for the first argument (an object, else nothing asked).
Json SetAudio(AudioSystem& audio, const Json& request, const LogFn& log);

class TerminalSettings;
// Serves "audio" and "setAudio" from `audio` (null: the terminal has no sound server), calling it
// only on `background`.
void ServeAudio(TerminalSettings& settings, std::shared_ptr<AudioSystem> audio, LogFn log,
                std::shared_ptr<Platform::BackgroundWork> background);

} // namespace Quorvane::Kiosk
