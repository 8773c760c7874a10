/*
 * Stands in for a microphone in tests: the state shared with the test outlives the input, so the
 * test can script failures, count starts and push samples through the stored callback.
 */
#pragma once

#include "platform/audio/AudioInput.h"

#include <deque>
#include <memory>
#include <string>

namespace Quorvane::Platform {

// For tests: the test delivers samples through the shared state.
class FakeAudioInput final : public AudioInput {
public:
  struct Shared {
    std::deque<std::string> startFailures;
    Deliver deliver; // set while started
    int starts = 0;
  };
  explicit FakeAudioInput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~FakeAudioInput() override { Stop(); }
  bool Start(Deliver deliver, std::string& error) override {
    // Counts failed starts too. With two queued failures the third Start succeeds, and only then
    // is the callback stored.
    ++shared_->starts;
    if (!shared_->startFailures.empty()) {
      error = shared_->startFailures.front();
      shared_->startFailures.pop_front();
      return false;
    }
    shared_->deliver = std::move(deliver);
    return true;
  }
  void Stop() override { shared_->deliver = nullptr; }
  std::string DeviceName() const override { return "Fake microphone"; }

private:
  std::shared_ptr<Shared> shared_;
};

} // namespace Quorvane::Platform
