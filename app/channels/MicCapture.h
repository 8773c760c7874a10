#pragma once
// Captures the default microphone while it is switched on for the session: 48 kHz mono float
// from the sound server, cut into 10 ms frames of 480 samples, each encoded with Opus (voice,
// 64 kbit/s) and handed to `onMicData`, which the session controller wraps for the machine.
//
// Threads: requestPermissionAndStart and stop run on the main thread. Samples, the accumulator,
// the encoder and `onMicData` live on the capture queue ("quorvane.mic.capture"); stop stops the
// input first (no delivery after it returns) and then tears the encoder down on the capture
// queue behind any samples still queued, so nothing frees what the queue is using.

#include "app/channels/CapturePermission.h"
#include "app/channels/InputTypes.h"
#include "platform/audio/AudioInput.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct OpusEncoder;

namespace Quorvane::Channels {

struct MicCaptureEnvironment {
  Platform::Required<Platform::AudioInputFactory> makeInput;
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::SerialQueue*> captureQueue;
  Platform::Required<CapturePermission*> permission;
  // Shows the "access required" alert (main thread). Off where the permission never refuses (as
  // in the program); a refusal without it is still logged and reported to the caller.
  std::function<void(const PermissionAlertText&)> showAlertIfEnabled;
  Platform::Required<LogSink> log;
};

class MicCapture : public std::enable_shared_from_this<MicCapture> {
public:
  static constexpr int kFrameSamples = 480;
  static constexpr int kBitrate = 64000;
  static PermissionAlertText AlertText();

  static std::shared_ptr<MicCapture> Create(MicCaptureEnvironment env);
  ~MicCapture();

  // Main thread. Reports whether capture runs through `onStartOutcome`, so that the session
  // controller can turn its switch off again after a failure.
  void RequestPermissionAndStart();
  void Stop();
  bool IsCapturing() const { return isCapturing_; }

  // Capture queue: (packet, channels 1, frame duration 10 ms).
  std::function<void(std::vector<uint8_t>, uint8_t, uint8_t)> onMicData;
  // Main thread: true once capture runs, false when a start failed or was refused.
  std::function<void(bool)> onStartOutcome;

  uint64_t FramesCaptured() const { return framesCaptured_.load(); }
  // Why the last start failed, in the user's words (empty before any failure).
  const std::string& LastFailure() const { return lastFailure_; }

private:
  explicit MicCapture(MicCaptureEnvironment env);
  void StartCapture();
  void Report(bool started);
  void Fail(const std::string& logLine, const std::string& why);
  void ShowAlert();
  void Log(const std::string& line) const;
  // Capture queue.
  void OnSamples(uint64_t generation, std::vector<float> samples);

  MicCaptureEnvironment env_;
  // Main thread.
  bool isCapturing_ = false;
  std::string lastFailure_;
  std::unique_ptr<Platform::AudioInput> input_;
  // Capture queue.
  OpusEncoder* encoder_ = nullptr;
  std::vector<float> accumulator_;
  uint64_t queueGeneration_ = 0;
  // Bumped by each start and stop (main thread), read with each delivery.
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> framesCaptured_{0};
};

} // namespace Quorvane::Channels
