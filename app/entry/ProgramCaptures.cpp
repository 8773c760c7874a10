/*
 * Adapts the app/channels webcam and microphone captures to the interfaces the session controller
 * uses. Each factory returns a function that builds one adapter per call, and the adapter creates
 * its own serial queue, then the capture that works on it. Settings and start or stop calls pass
 * straight down to the capture. Encoded data and start results come back up through lambdas that
 * hold the adapter's raw pointer, so an adapter has to stop its capture and join its queue before
 * it goes.
 */
#include "app/entry/ProgramCaptures.h"

#include "app/channels/CapturePermission.h"
#include "app/channels/MicCapture.h"
#include "app/channels/WebcamCapture.h"
#include "app/channels/WebcamLinux.h"
#include "platform/core/SerialQueue.h"

#include <cstdio>
#include <cstdlib>

namespace Quorvane::Entry {
namespace {

// Members are declared so that the capture goes first, then its queue (joined, behind the
// frames still queued), then what the capture was given.
class ProgramWebcam final : public Stream::WebcamCapture {
public:
  explicit ProgramWebcam(const CaptureEnvironment& env)
      : queue_(std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.webcam.sample")) {
    Channels::WebcamEnvironment w{.cameras = &env.cameras,
                                  .makeEncoder = env.makeEncoder.Get(),
                                  .main = &env.main,
                                  .sampleQueue = queue_.get(),
                                  .clock = &env.clock,
                                  .permission = &permission_,
                                  .log = env.log.Get()};
    capture_ = Channels::WebcamCapture::Create(std::move(w));
    // The controller sets its callbacks once, before the first start.
    capture_->onEncodedFrame = [this](const Channels::EncodedFrame& f) {
      if (onEncodedFrame)
        onEncodedFrame(Stream::EncodedWebcamFrame{f.frameId, f.width, f.height, f.isKeyframe,
                                                  std::span<const uint8_t>(f.data)});
    };
    capture_->onCameraNotice = [this](const std::string& title, const std::string& detail) {
      if (onCameraNotice)
        onCameraNotice(title, detail);
    };
    capture_->onFPSUpdate = [this](double fps) {
      if (onFPSUpdate)
        onFPSUpdate(fps);
    };
    // A start that fails is told to the controller, which tells the user and the machine.
    capture_->onStartOutcome = [this](bool started) {
      // Success is an empty optional and failure carries the capture's text, such as "Desk Camera
      // could not be opened: ...".
      if (onStartOutcome)
        onStartOutcome(started ? std::nullopt
                               : std::optional<std::string>(capture_->LastFailure()));
    };
  }
  ~ProgramWebcam() override {
    // Stopping comes before the queue's join, and a frame still queued may call back through this
    // object meanwhile. The callbacks live in the base class, which outlasts this body.
    capture_->Stop();
    capture_.reset();
    queue_.reset();
  }

  void SetPreferredDevice(const std::optional<std::string>& id) override {
    capture_->preferredDeviceID = id;
  }
  void SetTargetResolution(Stream::WebcamResolution r) override {
    // Cast by number, so both enums must keep the same values in the same order: hd1080 here has
    // to arrive as the capture's 1920-wide choice.
    capture_->targetResolution = Channels::WebcamResolution(static_cast<int>(r));
  }
  void SetInitialBitrate(uint32_t bps) override {
    // The capture takes a signed int: 2000000 passes unchanged, but a value above 2147483647 would
    // turn negative.
    capture_->initialBitrateBps = static_cast<int>(bps);
  }
  void SetBitrate(uint32_t bps) override { capture_->UpdateBitrate(static_cast<int>(bps)); }
  void Start() override { capture_->Start(); }
  void Stop() override { capture_->Stop(); }
  void ClearSkippedDevices() override { capture_->skippedDeviceIDs.clear(); }

private:
  Channels::AlwaysAuthorised permission_;
  std::unique_ptr<Platform::ThreadSerialQueue> queue_;
  std::shared_ptr<Channels::WebcamCapture> capture_;
};

class ProgramMic final : public Stream::MicCapture {
public:
  explicit ProgramMic(const CaptureEnvironment& env)
      : queue_(std::make_unique<Platform::ThreadSerialQueue>("quorvane.mic.capture")) {
    Channels::MicCaptureEnvironment m{.makeInput = env.makeInput.Get(),
                                      .main = &env.main,
                                      .captureQueue = queue_.get(),
                                      .permission = &permission_,
                                      .log = env.log.Get()};
    capture_ = Channels::MicCapture::Create(std::move(m));
    // The packet is this lambda's own vector, lent to the controller for the call only. 960 mono
    // samples, for example, arrive as two packets of 10 ms, 480 samples each.
    capture_->onMicData = [this](std::vector<uint8_t> packet, uint8_t channels, uint8_t ms) {
      if (onMicData)
        onMicData(packet, channels, ms);
    };
    // A start that fails is told to the controller, which tells the user.
    capture_->onStartOutcome = [this](bool started) {
      if (onStartOutcome)
        onStartOutcome(started ? std::nullopt
                               : std::optional<std::string>(capture_->LastFailure()));
    };
  }
  ~ProgramMic() override {
    capture_->Stop();
    capture_.reset();
    queue_.reset();
  }
  // With permission always granted there is nothing to wait for, so a start's outcome can reach
  // onStartOutcome before this returns.
  void RequestPermissionAndStart() override { capture_->RequestPermissionAndStart(); }
  void Stop() override { capture_->Stop(); }

private:
  Channels::AlwaysAuthorised permission_;
  std::unique_ptr<Platform::ThreadSerialQueue> queue_;
  std::shared_ptr<Channels::MicCapture> capture_;
};

} // namespace

std::function<std::unique_ptr<Stream::WebcamCapture>()>
ProgramWebcamFactory(CaptureEnvironment env) {
  // Copying env copies the factories and the log, but main, clock and cameras stay references:
  // those objects must outlive the returned function and its captures.
  return [env]() -> std::unique_ptr<Stream::WebcamCapture> {
    return std::make_unique<ProgramWebcam>(env);
  };
}

std::function<std::unique_ptr<Stream::MicCapture>()> ProgramMicFactory(CaptureEnvironment env) {
  return
      [env]() -> std::unique_ptr<Stream::MicCapture> { return std::make_unique<ProgramMic>(env); };
}

} // namespace Quorvane::Entry
