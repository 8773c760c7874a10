#pragma once
// Lends a local camera to the machine: picks a working camera (the preferred one, else the
// default, else any other), captures it in the format closest to the wanted size at 30 fps,
// encodes each frame to H.264 on the sample queue and hands every packaged Annex-B frame to
// `onEncodedFrame`. A camera that disappears, sleeps or sends nothing within 3 s is given up and
// the next one tried, with a notice saying why.
//
// Threads: start, stop, updateBitrate and the camera switching run on the main thread. Frames
// are counted, encoded and packaged on the sample queue ("com.quorvane.webcam.sample"), where
// `onEncodedFrame` is called; stop stops the camera (no frame after it returns) and then tears
// the encoder down on the sample queue behind the frames still queued.

#include "app/channels/CapturePermission.h"
#include "app/channels/InputTypes.h"
#include "app/channels/WebcamPackager.h"
#include "app/channels/WebcamSeams.h"
#include "platform/core/BoundedHandoff.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Quorvane::Channels {

struct WebcamEnvironment {
  // Optional: showAlertIfEnabled, off where the permission never refuses (as in the program); a
  // refusal without it is still logged and reported.
  Platform::Required<CameraSystem*> cameras;
  Platform::Required<VideoEncoderFactory> makeEncoder;
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::SerialQueue*> sampleQueue;
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<CapturePermission*> permission;
  std::function<void(const PermissionAlertText&)> showAlertIfEnabled;
  Platform::Required<LogSink> log;
};

class WebcamCapture : public std::enable_shared_from_this<WebcamCapture> {
public:
  static constexpr auto kWatchdog = std::chrono::milliseconds(3000);
  static constexpr int kFps = 30;
  static PermissionAlertText AlertText();

  static std::shared_ptr<WebcamCapture> Create(WebcamEnvironment env);
  ~WebcamCapture();

  void Start();
  void Stop();
  void UpdateBitrate(int bitsPerSecond);
  bool Running() const { return camera_ != nullptr; }

  // Sample queue.
  std::function<void(const EncodedFrame&)> onEncodedFrame;
  // Main thread.
  std::function<void(double)> onFPSUpdate;
  std::function<void(const std::string& title, const std::string& detail)> onCameraNotice;
  // Main thread: true once a camera runs, false when a start or a switch found none (the reason
  // is LastFailure() then).
  std::function<void(bool)> onStartOutcome;
  const std::string& LastFailure() const { return lastFailure_; }

  std::optional<std::string> preferredDeviceID;
  WebcamResolution targetResolution = WebcamResolution::hd720;
  int initialBitrateBps = 3000000;
  std::set<std::string> skippedDeviceIDs;

private:
  explicit WebcamCapture(WebcamEnvironment env);
  void ConfigureAndStart();
  std::optional<CameraInfo> ChooseDevice();
  std::string UnavailableReason(const CameraInfo& camera);
  void SwitchToNextCamera(const std::string& reason);
  // `why`: the reason a start failed, for the user.
  void Report(bool started, const std::string& why = {});
  void Log(const std::string& line) const;
  // A camera frame with the generation of the camera that sent it.
  struct WaitingFrame {
    uint64_t generation = 0;
    CameraFrame frame;
  };
  using FrameHandoff = Platform::BoundedHandoff<WaitingFrame>;
  // Sample queue: encodes the waiting frame, then lets the queue's other work (a bitrate change,
  // a stop's teardown) run before the next.
  static void DrainOne(std::weak_ptr<WebcamCapture> weak, Platform::SerialQueue* queue,
                       std::shared_ptr<FrameHandoff> waiting);
  void OnFrame(uint64_t generation, CameraFrame frame);

  WebcamEnvironment env_;
  // Main thread.
  std::unique_ptr<Camera> camera_;
  // The camera's newest frame not yet taken by the sample queue (one at most).
  std::shared_ptr<FrameHandoff> waitingFrame_ = std::make_shared<FrameHandoff>(SIZE_MAX, 1);
  CameraInfo active_;
  std::optional<std::string> pendingNoticeReason_;
  std::string lastFailure_;
  Platform::TimerHandle watchdog_;
  std::atomic<int> currentBitrateBps_{3000000};
  // Bumped by every start of a camera and every stop; frames of another generation are ignored.
  std::atomic<uint64_t> generation_{0};
  std::atomic<int64_t> framesThisSession_{0};
  // Sample queue.
  std::unique_ptr<VideoEncoder> encoder_;
  int encoderWidth_ = 0, encoderHeight_ = 0;
  WebcamPackager packager_;
  int64_t framesSinceFpsUpdate_ = 0;
  std::optional<std::chrono::steady_clock::time_point> fpsWindowStart_;
};

} // namespace Quorvane::Channels
