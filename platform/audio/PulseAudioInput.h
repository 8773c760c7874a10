#pragma once
// Recording through PulseAudio: one 48 kHz mono float record stream on the default source, in
// 10 ms fragments; the server converts from the device's own format.
//
// Starting gives up after the options' time-out.
//
// Threads: the PulseAudio threaded main loop owns one thread, on which samples are delivered.

#include "platform/audio/AudioInput.h"
#include "platform/audio/PulseContext.h"

namespace Quorvane::Platform {

class PulseAudioInput final : public AudioInput {
public:
  explicit PulseAudioInput(PulseOptions options = {});
  ~PulseAudioInput() override;
  PulseAudioInput(const PulseAudioInput&) = delete;
  PulseAudioInput& operator=(const PulseAudioInput&) = delete;

  bool Start(Deliver deliver, std::string& error) override;
  void Stop() override;
  std::string DeviceName() const override;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace Quorvane::Platform
