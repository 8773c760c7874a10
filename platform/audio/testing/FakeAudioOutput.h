#pragma once

#include "platform/audio/AudioOutput.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

// In memory, for tests: the test moves the render position and scripts start failures.
class FakeAudioOutput final : public AudioOutput {
public:
  struct Shared {
    std::deque<std::string> startFailures; // the next starts fail with these reasons
    int starts = 0;
    int lastChannels = 0;
    int64_t renderPosition = 0;
    bool running = true;
    std::vector<std::pair<int64_t, size_t>> scheduled; // sample time, frames
    std::function<void()> changeHandler;
    AudioLatency latency = AudioLatency::low;
    AudioLatency latencyAtStart = AudioLatency::low; // what the last Start opened with
  };
  explicit FakeAudioOutput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool Start(int channels, std::string& error) override;
  void Stop() override { started_ = false; }
  bool Running() const override { return started_ && shared_->running; }
  std::optional<int64_t> RenderPosition() const override;
  void Schedule(int64_t sampleTime, std::vector<float> interleaved) override;
  void SetConfigurationChangeHandler(std::function<void()> handler) override {
    shared_->changeHandler = std::move(handler);
  }
  void SetLatency(AudioLatency latency) override { shared_->latency = latency; }

private:
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  int channels_ = 0;
};

} // namespace Quorvane::Platform
