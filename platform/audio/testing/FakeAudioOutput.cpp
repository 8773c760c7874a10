/*
 * Records what the code under test asks of an audio output, in state the test can read and script.
 */
#include "platform/audio/testing/FakeAudioOutput.h"

namespace Quorvane::Platform {

bool FakeAudioOutput::Start(int channels, std::string& error) {
  ++shared_->starts;
  shared_->latencyAtStart = shared_->latency;
  shared_->lastChannels = channels;
  if (!shared_->startFailures.empty()) {
    error = shared_->startFailures.front();
    shared_->startFailures.pop_front();
    return false;
  }
  started_ = true;
  channels_ = channels;
  shared_->running = true;
  return true;
}

std::optional<int64_t> FakeAudioOutput::RenderPosition() const {
  if (!started_)
    return std::nullopt;
  return shared_->renderPosition;
}

void FakeAudioOutput::Schedule(int64_t sampleTime, std::vector<float> interleaved) {
  // Keeps the length in frames, not the samples: 960 floats on 2 channels are 480 frames. Needs a
  // successful Start first, since channels_ is 0 until then.
  shared_->scheduled.emplace_back(sampleTime, interleaved.size() / static_cast<size_t>(channels_));
}

} // namespace Quorvane::Platform
