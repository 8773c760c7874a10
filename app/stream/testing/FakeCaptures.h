#pragma once
// Recording stand-ins for the webcam and microphone captures.

#include "app/stream/session/SessionControls.h"

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream::Testing {

class FakeWebcam final : public WebcamCapture {
public:
  void SetPreferredDevice(const std::optional<std::string>& id) override { device = id; }
  void SetTargetResolution(WebcamResolution r) override { resolution = r; }
  void SetInitialBitrate(uint32_t bps) override { initialBps = bps; }
  void SetBitrate(uint32_t bps) override { bitrates.push_back(bps); }
  void Start() override {
    running = !refusal.has_value();
    ++starts;
    if (onStartOutcome)
      onStartOutcome(refusal);
  }
  void Stop() override { running = false; }
  void ClearSkippedDevices() override { ++skippedCleared; }

  std::optional<std::string> device;
  WebcamResolution resolution = WebcamResolution::hd720;
  uint32_t initialBps = 0;
  std::vector<uint32_t> bitrates;
  bool running = false;
  int starts = 0, skippedCleared = 0;
  // Set: every start fails with this reason, as a camera that cannot be opened.
  std::optional<std::string> refusal;
};

class FakeMic final : public MicCapture {
public:
  void RequestPermissionAndStart() override {
    running = !refusal.has_value();
    if (onStartOutcome)
      onStartOutcome(refusal);
  }
  void Stop() override { running = false; }
  bool running = false;
  // Set: every start fails with this reason, as a microphone that cannot be opened.
  std::optional<std::string> refusal;
};

} // namespace Quorvane::Stream::Testing
