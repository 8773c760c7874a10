/*
 * Records the microphone and hands out Opus packets, moving between the main thread and the
 * capture queue. A start checks the permission, makes an encoder, posts it to the queue and only
 * then opens the input, whose samples are posted behind it. On the queue, samples are gathered
 * into whole frames, encoded and passed on. Each start has a generation number that travels with
 * its samples, so late ones from an earlier start are dropped. Posted work holds weak references
 * and does nothing once the object is gone.
 */
#include "app/channels/MicCapture.h"

#include <opus/opus.h>

#include <utility>

namespace Quorvane::Channels {

PermissionAlertText MicCapture::AlertText() {
  return {"Microphone access required",
          "Quorvane doesn't have permission to use the microphone. Open System Settings "
          "→ Privacy & Security → Microphone, switch on Quorvane, then turn the "
          "microphone back on in Settings."};
}

std::shared_ptr<MicCapture> MicCapture::Create(MicCaptureEnvironment env) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr because weak_from_this is used throughout.
  return std::shared_ptr<MicCapture>(new MicCapture(std::move(env)));
}

MicCapture::MicCapture(MicCaptureEnvironment env) : env_(std::move(env)) {}

// The input is stopped before the encoder is freed, so that no new samples arrive for it.
MicCapture::~MicCapture() {
  if (input_)
    input_->Stop();
  if (encoder_ != nullptr)
    opus_encoder_destroy(encoder_);
}

void MicCapture::Log(const std::string& line) const {
  env_.log(line);
}

void MicCapture::Report(bool started) {
  if (onStartOutcome)
    onStartOutcome(started);
}

// The reason is stored before the outcome is reported, so a handler that reads LastFailure sees
// the new text.
void MicCapture::Fail(const std::string& logLine, const std::string& why) {
  Log(logLine);
  lastFailure_ = why;
  Report(false);
}

void MicCapture::ShowAlert() {
  if (env_.showAlertIfEnabled)
    env_.showAlertIfEnabled(AlertText());
}

void MicCapture::RequestPermissionAndStart() {
  if (isCapturing_)
    return;
  switch (env_.permission->GetStatus()) {
  case CapturePermission::Status::authorised:
    StartCapture();
    return;
  case CapturePermission::Status::notDetermined: {
    std::weak_ptr<MicCapture> weak = weak_from_this();
    Platform::MainExecutor* main = env_.main;
    // The answer may come on another thread, so the callback touches nothing of this object: it
    // carries a copied executor pointer and a weak reference, and does the work on the main
    // thread.
    env_.permission->Request([weak, main](bool granted) {
      main->Post([weak, granted] {
        auto self = weak.lock();
        if (!self)
          return;
        if (granted) {
          self->StartCapture();
        } else {
          self->Log("[MicCapture] Microphone permission denied");
          self->ShowAlert();
          self->lastFailure_ = "Microphone access was refused.";
          self->Report(false);
        }
      });
    });
    return;
  }
  case CapturePermission::Status::denied:
    // The caller hears of the failure before this returns, while the alert is posted to the main
    // executor.
    Fail("[MicCapture] Microphone permission not available", "Microphone access is not allowed.");
    env_.main->Post([weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->ShowAlert();
    });
    return;
  }
}

void MicCapture::StartCapture() {
  if (isCapturing_)
    return;
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK || encoder == nullptr) {
    Fail("[MicCapture] Failed to create Opus encoder: " + std::to_string(error),
         "The microphone's encoder could not be made.");
    return;
  }
  // A refused bitrate does not stop the start; both results are only logged, with the rate the
  // encoder really uses.
  int setRc = opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitrate));
  opus_int32 bitrate = 0;
  int getRc = opus_encoder_ctl(encoder, OPUS_GET_BITRATE(&bitrate));
  Log("[MicCapture] Opus bitrate: asked " + std::to_string(kBitrate) +
      " (rc=" + std::to_string(setRc) + "), encoder reports " + std::to_string(bitrate) +
      " (rc=" + std::to_string(getRc) + ")");

  // With a first start numbered 1, Stop raises the counter to 2 and the next start takes 3, so
  // samples still marked 1 no longer match.
  const uint64_t generation = ++generation_;
  // The encoder is handed to the capture queue ahead of any samples of this start.
  std::weak_ptr<MicCapture> weak = weak_from_this();
  // Owned by the task until it runs, so a queue that never runs it still frees it.
  struct EncoderBox {
    explicit EncoderBox(OpusEncoder* e) : encoder(e) {}
    EncoderBox(const EncoderBox&) = delete;
    EncoderBox& operator=(const EncoderBox&) = delete;
    OpusEncoder* encoder;
    ~EncoderBox() {
      if (encoder != nullptr)
        opus_encoder_destroy(encoder);
    }
  };
  auto box = std::make_shared<EncoderBox>(encoder);
  env_.captureQueue->Post([weak, box, generation] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->encoder_ != nullptr)
      opus_encoder_destroy(self->encoder_);
    // Taking the pointer out of the box leaves null behind, so the box's destructor does not free
    // the encoder a second time.
    self->encoder_ = std::exchange(box->encoder, nullptr);
    self->queueGeneration_ = generation;
    self->accumulator_.clear();
  });
  input_ = env_.makeInput();
  std::string reason;
  Platform::SerialQueue* queue = env_.captureQueue;
  bool started = input_ && input_->Start(
                               [weak, queue, generation](std::vector<float> samples) {
                                 queue->Post([weak, generation, s = std::move(samples)]() mutable {
                                   if (auto self = weak.lock())
                                     self->OnSamples(generation, std::move(s));
                                 });
                               },
                               reason);
  if (!started) {
    // Remembered before the reset, since it decides the message: no input at all means no device,
    // otherwise the device failed to open.
    const bool opened = input_ != nullptr;
    input_.reset();
    ++generation_;
    // The encoder was already posted to the queue, so it has to be freed there, behind the task
    // that installs it.
    env_.captureQueue->Post([weak] {
      if (auto self = weak.lock()) {
        opus_encoder_destroy(self->encoder_);
        self->encoder_ = nullptr;
      }
    });
    if (opened)
      Fail("[MicCapture] Cannot open audio device: " + reason,
           "The microphone could not be opened (" + reason + ").");
    else
      Fail("[MicCapture] No default audio device", "This computer has no microphone.");
    return;
  }
  isCapturing_ = true;
  lastFailure_.clear();
  Log("[MicCapture] Started: device=" + input_->DeviceName());
  Report(true);
}

// Deliveries can be of any length. With 1100 samples gathered, two frames of 480 are encoded and
// 140 wait for the next delivery.
void MicCapture::OnSamples(uint64_t generation, std::vector<float> samples) {
  if (generation != queueGeneration_ || encoder_ == nullptr || samples.empty())
    return; // from an earlier start, or after stop
  accumulator_.insert(accumulator_.end(), samples.begin(), samples.end());
  size_t used = 0;
  while (accumulator_.size() - used >= kFrameSamples) {
    // Room to spare: 64 kbit/s over 10 ms is about 80 bytes. The packet is cut to its real size
    // below.
    std::vector<uint8_t> packet(4000, 0);
    int n = opus_encode_float(encoder_, accumulator_.data() + used, kFrameSamples, packet.data(),
                              static_cast<opus_int32>(packet.size()));
    used += kFrameSamples;
    // A frame that fails to encode is skipped and not counted; its samples are already used up, so
    // the loop moves on.
    if (n <= 0)
      continue;
    packet.resize(static_cast<size_t>(n));
    ++framesCaptured_;
    if (onMicData)
      onMicData(std::move(packet), 1, 10);
  }
  // Removing the used samples once, after the loop, avoids shifting the rest for each frame.
  accumulator_.erase(accumulator_.begin(), accumulator_.begin() + static_cast<long>(used));
}

// Does nothing unless capture is running, and does not call onStartOutcome.
void MicCapture::Stop() {
  if (!isCapturing_)
    return;
  isCapturing_ = false;
  ++generation_;
  if (input_) {
    input_->Stop(); // no delivery after this returns
    input_.reset();
  }
  // Behind every queued delivery: the encoder and the partial frame go on the queue that uses
  // them.
  std::weak_ptr<MicCapture> weak = weak_from_this();
  env_.captureQueue->Post([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->encoder_ != nullptr)
      opus_encoder_destroy(self->encoder_);
    self->encoder_ = nullptr;
    // No start ever has number 0, because the counter is raised before it is used.
    self->queueGeneration_ = 0;
    self->accumulator_.clear();
    // The count is not reset by a new start, so it covers every capture of this object.
    self->Log("[MicCapture] Stopped (frames=" + std::to_string(self->framesCaptured_.load()) + ")");
  });
}

} // namespace Quorvane::Channels
