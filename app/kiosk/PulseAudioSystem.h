#pragma once
// The terminal's sound on PulseAudio (or PipeWire's PulseAudio server): sinks are the outputs,
// sources the inputs (a sink's monitor source is no input), the server's defaults the default
// devices, and the sink's channel volumes on the server's own percent scale (as pactl shows it).
// Each call runs a private main loop until the server answers or 5 seconds pass.
//
// Threads: one caller at a time (the terminal's audio worker).

#include "app/kiosk/TerminalAudio.h"

#include <chrono>
#include <memory>

namespace Quorvane::Kiosk {

class PulseAudioSystem final : public AudioSystem {
public:
  // `server`: empty for the default (PULSE_SERVER, then the user's server).
  explicit PulseAudioSystem(std::string server = {},
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  std::vector<AudioDeviceInfo> Devices(bool output) override;
  std::optional<std::string> DefaultDevice(bool output) override;
  bool SetDefaultDevice(bool output, const std::string& id) override;
  std::vector<double> ChannelVolumes(const std::string& output) override;
  bool SetVolume(const std::string& output, double fraction) override;
  std::optional<bool> Muted(const std::string& output) override;
  bool SetMuted(const std::string& output, bool muted) override;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace Quorvane::Kiosk
