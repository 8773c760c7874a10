#pragma once
// Playback through PulseAudio: one 48 kHz float stream on the default sink with a small buffer,
// fed from our own sample schedule by the server's write requests. Each request wakes the main
// loop's thread twice (the request, then our answer), so how often the server asks is most of
// what playback costs us: the relaxed latency halves it. A stream that the server moves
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
  void SetLatency(AudioLatency latency) override;

  // Index of the stream on the server (for tests that move it); none before Start.
  std::optional<uint32_t> StreamIndex() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

// At the relaxed latency, the bytes to write of `requested`: what is scheduled (`scheduled`
// bytes ahead of the position), but at least enough to bring the server's queue (`target` less
// what it still asks for) up to its start threshold `floor`, and never more than asked for.
size_t RelaxedWriteBytes(size_t requested, size_t target, size_t floor, size_t scheduled);

} // namespace Quorvane::Platform
