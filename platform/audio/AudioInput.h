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

} // namespace Quorvane::Platform
