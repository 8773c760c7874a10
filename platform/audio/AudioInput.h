#pragma once
// The local microphone as the microphone capture sees it: the default source as 48 kHz mono
// float, whatever the device delivers (the sound server converts).
//
// Threads: Start and Stop from one thread at a time; samples are delivered on the input's own
// thread until Stop returns, never after.

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Platform {

class AudioInput {
public:
  using Deliver = std::function<void(std::vector<float> mono)>;
  virtual ~AudioInput() = default;
  // Opens the default source; false with a reason on failure.
  virtual bool Start(Deliver deliver, std::string& error) = 0;
  virtual void Stop() = 0;
  // The source's description once started.
  virtual std::string DeviceName() const = 0;
};

using AudioInputFactory = std::function<std::unique_ptr<AudioInput>()>;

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
