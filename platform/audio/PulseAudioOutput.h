#pragma once
// Playback through PulseAudio: one 48 kHz float stream on the default sink with a small buffer,
// fed from our own sample schedule by the server's write requests. A stream that the server moves
// to another sink, or that loses its sink or the server, reports a configuration change.
//
// Starting gives up after the options' time-out.
//
// Threads: the PulseAudio threaded main loop owns one thread; its callbacks pull samples and
// report changes. Start, Stop and Schedule come from the player's queue.

#include "platform/audio/AudioOutput.h"
#include "platform/audio/PulseContext.h"

#include <memory>

namespace Quorvane::Platform {

class PulseAudioOutput final : public AudioOutput {
public:
  explicit PulseAudioOutput(PulseOptions options = {});
  ~PulseAudioOutput() override;
  PulseAudioOutput(const PulseAudioOutput&) = delete;
  PulseAudioOutput& operator=(const PulseAudioOutput&) = delete;

  bool Start(int channels, std::string& error) override;
  void Stop() override;
  bool Running() const override;
  std::optional<int64_t> RenderPosition() const override;
  void Schedule(int64_t sampleTime, std::vector<float> interleaved) override;
  void SetConfigurationChangeHandler(std::function<void()> handler) override;

  // Index of the stream on the server (for tests that move it); none before Start.
  std::optional<uint32_t> StreamIndex() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace Quorvane::Platform
