#pragma once
// The local sound output as the audio player sees it: a 48 kHz float stream whose buffers are
// placed at explicit sample times. Our own schedule plays them in order, with silence wherever
// nothing is scheduled; the render position is the number of frames handed to the sound server.
//
// Threads: Start, Stop, Schedule and the queries may be called from one thread at a time (the
// player's queue); the configuration-change handler runs on the output's own thread and must
// only set a flag.

#include "platform/core/Mutex.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Platform {

inline constexpr int kAudioRate = 48000;

// Buffers at sample times, pulled frame by frame by the output. Thread-safe.
class SampleSchedule {
public:
  explicit SampleSchedule(int channels) : channels_(channels) {}
  // Places interleaved samples at `sampleTime`; what lies before the position is cut off.
  void Schedule(int64_t sampleTime, std::vector<float> interleaved);
  // Fills `frames` frames at the position (silence where nothing is scheduled) and moves on.
  void Pull(float* out, size_t frames);
  int64_t Position() const;
  // Frames scheduled from the position to the end of the last buffer (0 when none lies ahead).
  int64_t Ahead() const;
  int Channels() const { return channels_; }

private:
  struct Buffer {
    int64_t start;
    std::vector<float> samples;
  };
  const int channels_;
  mutable Mutex mutex_;                              // leaf lock
  std::deque<Buffer> buffers_ QV_GUARDED_BY(mutex_); // in start order
  int64_t position_ QV_GUARDED_BY(mutex_) = 0;
};

// How far ahead of the sink the sound server is asked to hold samples. low keeps the added
// latency small (the picture's lip sync) at the price of frequent refills; relaxed refills half
// as often and, while it lasts, hands the server only what is scheduled, so switching either way
// neither inserts silence nor skips sound.
enum class AudioLatency { low, relaxed };

class AudioOutput {
public:
  virtual ~AudioOutput() = default;
  // Opens a stream of `channels` channels on the default output; false with a reason on failure.
  virtual bool Start(int channels, std::string& error) = 0;
  virtual void Stop() = 0;
  // False once the stream failed or its output went away.
  virtual bool Running() const = 0;
  // Frames handed to the output since Start; none before it.
  virtual std::optional<int64_t> RenderPosition() const = 0;
  virtual void Schedule(int64_t sampleTime, std::vector<float> interleaved) = 0;
  // Called when the stream was moved to another output or lost its output.
  virtual void SetConfigurationChangeHandler(std::function<void()> handler) = 0;
  // Takes effect at once on a running stream and at the next Start otherwise.
  virtual void SetLatency(AudioLatency latency) = 0;
};

using AudioOutputFactory = std::function<std::unique_ptr<AudioOutput>()>;

} // namespace Quorvane::Platform
