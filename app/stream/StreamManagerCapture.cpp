// This computer's webcam and microphone sent to the machine: switching, the webcam bitrate
// control, camera notices and the sends from the capture threads.
#include "app/stream/StreamManager.h"

#include <chrono>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kSetWebcam = 10;
constexpr uint32_t kAdaptiveStartBps = 3000000;
constexpr uint32_t kMinBps = 500000, kMaxBps = 8000000, kRaiseBps = 250000;
constexpr double kHighLatencyMs = 150, kLowLatencyMs = 60;
constexpr auto kBitrateInterval = std::chrono::milliseconds(2000);
constexpr auto kNoticeLifetime = std::chrono::milliseconds(8000);
constexpr uint32_t kMicSampleRate = 48000;

// The sends of the capture threads. They read the link slot, never the controller: a capture
// thread holding the controller as the program lets go would end it there, tearing down the very
// capture it runs on.
void SendWebcamFrameOn(const TransportSlot& slot, const EncodedWebcamFrame& frame) {
  // A snapshot: the main thread may detach the link meanwhile; this one stays alive for the send.
  auto link = slot.load();
  if (!link)
    return;
  // Header and payload go into one buffer, reserved at its full size so that appending the frame
  // data does not reallocate.
  std::vector<uint8_t> body;
  body.reserve(QuorvaneVideoHeader::kSize + frame.data.size());
  QuorvaneVideoHeader{frame.frameId, frame.width, frame.height, frame.keyFrame ? 1u : 0u,
                      static_cast<uint32_t>(frame.data.size())}
      .AppendTo(body);
  body.insert(body.end(), frame.data.begin(), frame.data.end());
  link->send(MakeStreamMessage(StreamMessageType::webcamFrame, body));
}

void SendMicAudioOn(const TransportSlot& slot, std::span<const uint8_t> packet, uint8_t channels,
                    uint8_t frameDurationMs) {
  if (packet.size() > UINT16_MAX)
    return; // its length has no 16-bit form; the capture never makes one
  auto link = slot.load();
  if (!link)
    return;
  std::vector<uint8_t> body;
  body.reserve(QuorvaneAudioHeader::kSize + packet.size());
  QuorvaneAudioHeader{HostClockTicks(), kMicSampleRate, channels, frameDurationMs,
                      static_cast<uint16_t>(packet.size())}
      .AppendTo(body);
  body.insert(body.end(), packet.begin(), packet.end());
  link->send(MakeStreamMessage(StreamMessageType::micAudio, body));
}
} // namespace

// The flag flips only after the start or stop. The bitrate step checks it, but its first run comes
// one timer interval later, when the flag is already set.
void StreamManager::toggleWebcam() {
  if (webcamEnabled)
    stopWebcam();
  else
    startWebcam();
  webcamEnabled = !webcamEnabled;
  sendCommand(kSetWebcam, webcamEnabled ? 1 : 0);
}

void StreamManager::startWebcam() {
  // The capture is made once and kept across stops, so its callbacks are wired only here. If the
  // factory returns null, the next start tries again.
  if (!webcamCapture_ && env_.makeWebcam) {
    webcamCapture_ = env_.makeWebcam();
    if (webcamCapture_) {
      std::weak_ptr<StreamManager> weak = weak_from_this();
      // Frames bypass the controller: the callback owns a share of the link slot and reads the
      // current link from it for each frame, so a replaced link is picked up without rewiring.
      webcamCapture_->onEncodedFrame = [slot = transportSlot_](const EncodedWebcamFrame& frame) {
        SendWebcamFrameOn(*slot, frame);
      };
      // Notices and rate updates do need the controller, so they hold it weakly and do nothing
      // once it is gone.
      webcamCapture_->onCameraNotice = [weak](const std::string& title, const std::string& detail) {
        if (auto self = weak.lock())
          self->showWebcamNotice(title, detail);
      };
      webcamCapture_->onFPSUpdate = [weak](double fps) {
        if (auto self = weak.lock())
          self->metrics_.webcamFPS = fps;
      };
    }
  }
  if (webcamCapture_) {
    // Device, resolution and rate are set again on each start, since the selections may have
    // changed while the kept capture was stopped.
    webcamCapture_->setPreferredDevice(selectedCameraID);
    webcamCapture_->setTargetResolution(webcamResolution);
    // In automatic mode this is the rate left by the previous run; applyWebcamBitrate below then
    // moves it to kAdaptiveStartBps.
    webcamCapture_->setInitialBitrate(webcamBitrate == WebcamBitrate::automatic
                                          ? webcamCurrentBitrateBps
                                          : FixedBitrate(webcamBitrate));
    webcamCapture_->start();
  }
  if (env_.services)
    env_.services->webcamStart();
  applyWebcamBitrate();
}

void StreamManager::stopWebcam() {
  // The adaptive timer ends first, so no further step is scheduled for a stopped capture.
  webcamBitrateTimer_.Cancel();
  webcamBitrateTimer_ = {};
  if (webcamCapture_) {
    webcamCapture_->stop();
    webcamCapture_->clearSkippedDevices();
  }
  if (env_.services)
    env_.services->webcamStop();
  metrics_.webcamFPS = 0;
}

// Restarts the running capture without touching the flag, the bitrate timer or the machine, which
// gets no command. The skipped devices are cleared so that the new start may consider them again.
void StreamManager::restartWebcamIfEnabled() {
  if (!webcamEnabled || !webcamCapture_)
    return;
  webcamCapture_->stop();
  webcamCapture_->clearSkippedDevices();
  webcamCapture_->start();
}

void StreamManager::applyWebcamBitrate() {
  // Any earlier timer is cancelled before the mode is looked at. Switching to a fixed rate thus
  // ends the adaptation, and applying automatic twice does not leave two timers running.
  webcamBitrateTimer_.Cancel();
  webcamBitrateTimer_ = {};
  if (webcamBitrate != WebcamBitrate::automatic) {
    webcamCurrentBitrateBps = FixedBitrate(webcamBitrate);
    if (webcamCapture_)
      webcamCapture_->setBitrate(webcamCurrentBitrateBps);
    return;
  }
  // Automatic mode starts over from this value on each call, whatever rate the adaptation had
  // reached before.
  webcamCurrentBitrateBps = kAdaptiveStartBps;
  if (webcamCapture_)
    webcamCapture_->setBitrate(webcamCurrentBitrateBps);
  std::weak_ptr<StreamManager> weak = weak_from_this();
  // The repeating task holds the controller weakly, so the timer does not keep it alive.
  webcamBitrateTimer_ = env_.main->PostRepeating(kBitrateInterval, [weak] {
    if (auto self = weak.lock())
      self->post([](StreamManager& m) { m.webcamBitrateStep(); });
  });
}

// One step of the adaptive control. It cuts the rate by a quarter above 150 ms of latency, adds a
// fixed 250000 below 60 ms and holds it in between, so the rate falls faster than it climbs. From
// 3000000, one slow step gives 2250000 and a following fast one 2500000.
void StreamManager::webcamBitrateStep() {
  // A step may already be posted when the webcam is switched off or a fixed rate is chosen, so the
  // conditions are checked again and the timer is ended here too.
  if (!webcamEnabled || webcamBitrate != WebcamBitrate::automatic || !webcamCapture_) {
    webcamBitrateTimer_.Cancel();
    webcamBitrateTimer_ = {};
    return;
  }
  const double latency = metrics_.networkLatencyMs;
  uint64_t bps = webcamCurrentBitrateBps;
  if (latency > kHighLatencyMs)
    bps = bps * 3 / 4;
  else if (latency < kLowLatencyMs)
    bps += kRaiseBps;
  // At the low end, 600000 would drop to 450000 and is held at 500000; at the top, 7900000 would
  // rise to 8150000 and is held at 8000000.
  bps = std::clamp<uint64_t>(bps, kMinBps, kMaxBps);
  // Inside the latency band, or when pinned at a limit, the encoder is not bothered with the same
  // rate again.
  if (bps == webcamCurrentBitrateBps)
    return;
  webcamCurrentBitrateBps = static_cast<uint32_t>(bps);
  webcamCapture_->setBitrate(webcamCurrentBitrateBps);
}

// The flag flips first here and no command goes to the machine; it gets only the audio packets.
// The capture object is created on the first switch-on and reused later.
void StreamManager::toggleMic() {
  micEnabled = !micEnabled;
  if (micEnabled) {
    if (!micCapture_ && env_.makeMic) {
      micCapture_ = env_.makeMic();
      if (micCapture_) {
        micCapture_->onMicData = [slot = transportSlot_](std::span<const uint8_t> packet,
                                                         uint8_t channels, uint8_t frameMs) {
          SendMicAudioOn(*slot, packet, channels, frameMs);
        };
      }
    }
    // The flag stays on even when no capture could be made, and the services are told of the start
    // in either case.
    if (micCapture_)
      micCapture_->requestPermissionAndStart();
    if (env_.services)
      env_.services->micStart();
  } else {
    if (micCapture_)
      micCapture_->stop();
    if (env_.services)
      env_.services->micStop();
  }
}

void StreamManager::showWebcamNotice(const std::string& title, const std::string& detail) {
  log("[StreamManager] webcam notice: " + title + " \u2014 " + detail);
  webcamNotice = WebcamNotice{title, detail};
  // The previous notice's timer must go first, or it would clear this newer notice before its own
  // 8 seconds were over.
  webcamNoticeClear_.Cancel();
  std::weak_ptr<StreamManager> weak = weak_from_this();
  webcamNoticeClear_ = env_.main->PostAfter(kNoticeLifetime, [weak] {
    if (auto self = weak.lock())
      self->webcamNotice.reset();
  });
}

// The controller's own entry to the same send path as the capture callback; without a link the
// frame is dropped.
void StreamManager::sendWebcamFrame(const EncodedWebcamFrame& frame) {
  SendWebcamFrameOn(transport_, frame);
}

void StreamManager::sendMicAudio(std::span<const uint8_t> packet, uint8_t channels,
                                 uint8_t frameDurationMs) {
  SendMicAudioOn(transport_, packet, channels, frameDurationMs);
}

} // namespace Quorvane::Stream
