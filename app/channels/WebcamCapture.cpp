/*
 * Takes a local camera from the permission check to packaged H.264 frames. Start settles the
 * permission, ConfigureAndStart picks and opens a device, and the camera's frames pass through a
 * one-frame handoff to the sample queue, where OnFrame encodes and packages them. A camera that is
 * lost or silent goes to SwitchToNextCamera, which stops it, marks it as skipped and configures
 * again. The value of generation_ ties frames, loss reports and the watchdog to one camera start,
 * so late ones from an earlier camera do nothing. Queued work holds weak pointers and does not
 * keep the object alive.
 */
#include "app/channels/WebcamCapture.h"

namespace Quorvane::Channels {

PermissionAlertText WebcamCapture::AlertText() {
  return {"Camera access required",
          "Quorvane doesn't have permission to use the camera. Open System Settings → "
          "Privacy & Security → Camera, switch on Quorvane, then choose the camera "
          "again in Settings."};
}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required:
// without it weak_from_this gives an empty pointer and the queued work would do nothing.
std::shared_ptr<WebcamCapture> WebcamCapture::Create(WebcamEnvironment env) {
  return std::shared_ptr<WebcamCapture>(new WebcamCapture(std::move(env)));
}

WebcamCapture::WebcamCapture(WebcamEnvironment env) : env_(std::move(env)) {}

// Stops the camera directly instead of calling Stop: weak_from_this has expired by now, so a
// teardown posted from here could not lock the object. The encoder goes with the members.
WebcamCapture::~WebcamCapture() {
  if (camera_)
    camera_->Stop();
}

void WebcamCapture::Log(const std::string& line) const {
  env_.log(line);
}

void WebcamCapture::Report(bool started, const std::string& why) {
  // Set before the callback, so a handler told false can read LastFailure() at once; a success
  // clears it.
  lastFailure_ = started ? std::string() : why;
  if (onStartOutcome)
    onStartOutcome(started);
}

void WebcamCapture::Start() {
  Log("[WebcamCapture] start() called preferredDeviceID=" + preferredDeviceID.value_or("nil") +
      " resolution=" + RawValue(targetResolution) + " fps=" + std::to_string(kFps));
  if (camera_) {
    Log("[WebcamCapture] start() skipped — session already running");
    return;
  }
  // A new start gives every camera another chance. A switch calls ConfigureAndStart directly and
  // so keeps its skip list.
  skippedDeviceIDs.clear();
  pendingNoticeReason_.reset();
  if (onFPSUpdate)
    onFPSUpdate(0);
  std::weak_ptr<WebcamCapture> weak = weak_from_this();
  auto alert = [weak] {
    if (auto self = weak.lock(); self && self->env_.showAlertIfEnabled)
      self->env_.showAlertIfEnabled(AlertText());
  };
  switch (env_.permission->GetStatus()) {
  case CapturePermission::Status::authorised:
    ConfigureAndStart();
    return;
  case CapturePermission::Status::notDetermined: {
    Log("[WebcamCapture] requesting camera permission");
    Platform::MainExecutor* main = env_.main;
    env_.permission->Request([weak, main, alert](bool granted) {
      // The answer is moved to the main executor whatever thread it arrives on, because
      // ConfigureAndStart works on main-thread state.
      main->Post([weak, granted, alert] {
        auto self = weak.lock();
        if (!self)
          return;
        if (granted) {
          self->ConfigureAndStart();
        } else {
          self->Log("[WebcamCapture] camera permission denied");
          alert();
          self->Report(false, "Camera access was refused.");
        }
      });
    });
    return;
  }
  case CapturePermission::Status::denied:
    Log("[WebcamCapture] camera permission not available (status=2)");
    Report(false, "Camera access was refused.");
    env_.main->Post(alert);
    return;
  }
}

// To be called only for a camera known to be unusable: one that is not suspended is reported as
// disconnected without a further check.
std::string WebcamCapture::UnavailableReason(const CameraInfo& camera) {
  if (env_.cameras->Suspended(camera.id))
    return camera.name + (camera.builtIn ? " is off while the lid is closed." : " is turned off.");
  return camera.name + " is disconnected.";
}

std::optional<CameraInfo> WebcamCapture::ChooseDevice() {
  std::vector<CameraInfo> all = env_.cameras->List();
  auto find = [&](const std::string& id) -> std::optional<CameraInfo> {
    for (const auto& c : all)
      if (c.id == id)
        return c;
    return std::nullopt;
  };
  std::vector<CameraInfo> candidates;
  if (preferredDeviceID) {
    if (auto c = find(*preferredDeviceID))
      candidates.push_back(*c);
    else
      Log("[WebcamCapture] preferred device id=" + *preferredDeviceID + " NOT FOUND");
  }
  if (auto id = env_.cameras->DefaultId())
    if (auto c = find(*id))
      candidates.push_back(*c);
  // A camera can be listed up to three times: as preferred, as default and in the full list. That
  // does no harm, since one rejected below enters skippedDeviceIDs and its repeats are passed over
  // without another log line.
  candidates.insert(candidates.end(), all.begin(), all.end());
  for (const auto& c : candidates) {
    if (skippedDeviceIDs.count(c.id))
      continue;
    bool suspended = env_.cameras->Suspended(c.id);
    if (!suspended && env_.cameras->Connected(c.id)) {
      Log("[WebcamCapture] using device id=" + c.id + " name=" + c.name +
          (preferredDeviceID && c.id == *preferredDeviceID ? " (preferred)" : ""));
      return c;
    }
    Log("[WebcamCapture] skipping " + c.name + ": " + (suspended ? "suspended" : "disconnected"));
    skippedDeviceIDs.insert(c.id);
    // Only the preferred camera's absence is worth a notice here, and a reason already left by a
    // switch is kept.
    if (preferredDeviceID && c.id == *preferredDeviceID && !pendingNoticeReason_)
      pendingNoticeReason_ = UnavailableReason(c);
  }
  return std::nullopt;
}

void WebcamCapture::ConfigureAndStart() {
  Log("[WebcamCapture] configureAndStart() begin");
  std::optional<CameraInfo> chosen = ChooseDevice();
  if (!chosen) {
    Log("[WebcamCapture] no camera is available to capture from");
    std::string detail = "Connect a camera to use one in this session.";
    // A preferred camera named Cam that was unplugged gives "Cam is disconnected. Connect a camera
    // to use one in this session."
    if (pendingNoticeReason_)
      detail = *pendingNoticeReason_ + " " + detail;
    pendingNoticeReason_.reset();
    if (onCameraNotice)
      onCameraNotice("No camera available", detail);
    Report(false, "No camera is available. " + detail);
    return;
  }
  if (pendingNoticeReason_) {
    if (onCameraNotice)
      onCameraNotice("Using " + chosen->name, *pendingNoticeReason_);
    pendingNoticeReason_.reset();
  }
  std::string error;
  std::unique_ptr<Camera> camera = env_.cameras->Open(chosen->id, error);
  std::optional<size_t> format;
  std::vector<WebcamFormat> formats;
  if (camera) {
    formats = camera->Formats();
    format = ChooseFormat(formats, targetResolution, kFps);
    if (!format)
      error = "the camera offers no format";
  }
  // Catches both a failed open and a camera without a usable format, since format is set only when
  // both steps succeed.
  if (!format) {
    Log("[WebcamCapture] opening " + chosen->name + " FAILED: " + error);
    Report(false, chosen->name + " could not be opened: " + error);
    return;
  }
  const WebcamFormat& f = formats[*format];
  Log("[WebcamCapture] selected format " + std::to_string(f.width) + "x" +
      std::to_string(f.height) + (f.pixel == WebcamFormat::Pixel::mjpeg ? " MJPEG" : " YUYV"));
  // Bumped before the camera starts, because its first frames can reach the sample queue before
  // Start returns and must already match.
  const uint64_t generation = ++generation_;
  framesThisSession_ = 0;
  currentBitrateBps_ = initialBitrateBps;
  std::weak_ptr<WebcamCapture> weak = weak_from_this();
  Platform::SerialQueue* queue = env_.sampleQueue;
  Platform::MainExecutor* main = env_.main;
  std::string name = chosen->name;
  bool started = camera->Start(
      f,
      [weak, queue, generation, waiting = waitingFrame_](CameraFrame frame) {
        // A frame the encoder has not reached by the time the next one arrives is late: it is
        // dropped for the newer one instead of queuing a full copy behind a slow encoder. It
        // carries its camera's generation: the drain may have been asked for by the camera
        // before a restart.
        const size_t bytes = frame.pixels.size();
        if (waiting
                ->Push(WaitingFrame{generation, std::move(frame)}, bytes,
                       Platform::OverBudget::dropOldest)
                .postDrain)
          queue->Post([weak, queue, waiting] { DrainOne(weak, queue, waiting); });
      },
      [weak, main, generation, name] {
        main->Post([weak, generation, name] {
          // A loss report from a camera that has since been stopped must not switch away from its
          // successor.
          if (auto self = weak.lock(); self && self->generation_ == generation)
            self->SwitchToNextCamera(name + " was disconnected");
        });
      },
      error);
  if (!started) {
    Log("[WebcamCapture] opening " + chosen->name + " FAILED: " + error);
    Report(false, chosen->name + " could not be opened: " + error);
    return;
  }
  // Kept only once it runs: Running() and the guard in Start read camera_, and a camera that
  // failed to start is destroyed with the local.
  camera_ = std::move(camera);
  active_ = *chosen;
  Log("[WebcamCapture] session started format=" + std::to_string(f.width) + "x" +
      std::to_string(f.height) + " device=" + chosen->name + " fps=" + std::to_string(kFps) +
      " bitrate=" + std::to_string(currentBitrateBps_.load()));
  Report(true);
  // OnFrame counts a frame before encoding it, so a failing encoder is not mistaken for a silent
  // camera.
  watchdog_ = env_.main->PostAfter(kWatchdog, [weak, generation, name] {
    auto self = weak.lock();
    if (self && self->generation_ == generation && self->framesThisSession_ == 0)
      self->SwitchToNextCamera("no frames from " + name + " in 3s");
  });
}

void WebcamCapture::SwitchToNextCamera(const std::string& reason) {
  if (!camera_)
    return;
  Log("[WebcamCapture] " + reason + ", trying the next camera");
  // A camera that is present and awake but silent needs its own text, as UnavailableReason would
  // call it disconnected.
  bool unavailable = env_.cameras->Suspended(active_.id) || !env_.cameras->Connected(active_.id);
  pendingNoticeReason_ =
      unavailable ? UnavailableReason(active_) : active_.name + " is not sending video.";
  // Keeps the next choice from returning to this camera until a new Start clears the list.
  skippedDeviceIDs.insert(active_.id);
  std::set<std::string> skipped = skippedDeviceIDs;
  std::optional<std::string> pending = pendingNoticeReason_;
  Stop();
  skippedDeviceIDs = std::move(skipped);
  pendingNoticeReason_ = std::move(pending);
  ConfigureAndStart();
}

void WebcamCapture::Stop() {
  watchdog_ = {};
  // Makes frames still waiting stale. A drain that runs after the teardown below is turned away in
  // OnFrame and cannot create a new encoder.
  ++generation_;
  if (camera_) {
    camera_->Stop(); // no frame after this returns
    camera_.reset();
  }
  std::weak_ptr<WebcamCapture> weak = weak_from_this();
  env_.sampleQueue->Post([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    self->encoder_.reset();
    self->encoderWidth_ = self->encoderHeight_ = 0;
    self->packager_.ResetParameterSets();
    self->framesSinceFpsUpdate_ = 0;
    self->fpsWindowStart_.reset();
  });
}

void WebcamCapture::UpdateBitrate(int bitsPerSecond) {
  // Stored for an encoder not made yet; the posted task changes the one already running.
  currentBitrateBps_ = bitsPerSecond;
  std::weak_ptr<WebcamCapture> weak = weak_from_this();
  env_.sampleQueue->Post([weak, bitsPerSecond] {
    if (auto self = weak.lock(); self && self->encoder_)
      self->encoder_->SetBitrate(bitsPerSecond);
  });
}

// Static, with the handoff held by shared_ptr, so a drain that runs after the object is gone still
// has a handoff to pop from.
void WebcamCapture::DrainOne(std::weak_ptr<WebcamCapture> weak, Platform::SerialQueue* queue,
                             std::shared_ptr<FrameHandoff> waiting) {
  // One frame a task: with an encoder slower than the camera a frame always waits, and a drain
  // that looped until none did held back the bitrate changes queued behind it for as long as
  // the camera ran.
  std::optional<WaitingFrame> next = waiting->Pop();
  if (!next)
    return;
  if (auto self = weak.lock())
    self->OnFrame(next->generation, std::move(next->frame));
  if (waiting->ContinueDrain())
    queue->Post([weak, queue, waiting] { DrainOne(weak, queue, waiting); });
}

void WebcamCapture::OnFrame(uint64_t generation, CameraFrame frame) {
  // Stale and empty frames are dropped before they are counted, so they cannot satisfy the
  // watchdog.
  if (generation != generation_.load() || frame.width <= 0 || frame.height <= 0)
    return;
  ++framesThisSession_;
  auto now = env_.clock->MonotonicNow();
  if (!fpsWindowStart_)
    fpsWindowStart_ = now;
  ++framesSinceFpsUpdate_;
  double elapsed = std::chrono::duration<double>(now - *fpsWindowStart_).count();
  // The window closes on the first frame at or past one second, so the rate uses the time really
  // elapsed: 30 frames in 1.2 s give 25.
  if (elapsed >= 1.0) {
    double rate = static_cast<double>(framesSinceFpsUpdate_) / elapsed;
    framesSinceFpsUpdate_ = 0;
    fpsWindowStart_ = now;
    std::weak_ptr<WebcamCapture> weak = weak_from_this();
    env_.main->Post([weak, rate] {
      if (auto self = weak.lock(); self && self->onFPSUpdate)
        self->onFPSUpdate(rate);
    });
  }
  // A new frame size needs a new encoder, and the parameter sets kept from the old one go with it.
  // If creation fails, encoder_ stays null and the next frame tries again.
  if (!encoder_ || encoderWidth_ != frame.width || encoderHeight_ != frame.height) {
    encoder_ = env_.makeEncoder(frame.width, frame.height, currentBitrateBps_.load());
    packager_.ResetParameterSets();
    if (!encoder_) {
      Log("[WebcamCapture] encoder for " + std::to_string(frame.width) + "x" +
          std::to_string(frame.height) + " could not be created");
      return;
    }
    encoderWidth_ = frame.width;
    encoderHeight_ = frame.height;
  }
  std::optional<VideoEncoder::Output> out = encoder_->Encode(frame);
  if (!out)
    return;
  auto units = WebcamPackager::SplitAnnexB(out->annexB);
  if (!units)
    return; // not a stream of units: the frame is dropped
  auto packaged = packager_.Package(*units, out->keyFrame, frame.width, frame.height);
  if (packaged && onEncodedFrame)
    onEncodedFrame(*packaged);
}

} // namespace Quorvane::Channels
