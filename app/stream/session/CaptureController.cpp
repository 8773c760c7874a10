#include "app/stream/session/CaptureController.h"

#include "app/stream/wire/StreamMessages.h"
#include "platform/settings/TypedDefaults.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kSetWebcam = 10;
constexpr uint32_t kAdaptiveStartBps = 3000000;
constexpr uint32_t kMinBps = 500000, kMaxBps = 8000000, kRaiseBps = 250000;
constexpr double kHighLatencyMs = 150, kLowLatencyMs = 60;
constexpr auto kBitrateInterval = std::chrono::milliseconds(2000);
constexpr auto kNoticeLifetime = std::chrono::milliseconds(8000);
constexpr uint32_t kMicSampleRate = 48000;

void SendWebcamFrameOn(const TransportSlot& slot, const EncodedWebcamFrame& frame) {
  // A snapshot: the main thread may detach the link meanwhile; this one stays alive for the send.
  auto link = slot.load();
  if (!link)
    return;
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

CaptureController::CaptureController(Platform::MainExecutor& main, Platform::Settings& settings,
                                     std::shared_ptr<TransportSlot> slot, StreamMetrics& metrics,
                                     CommandSession& session, MakeWebcam optionalMakeWebcam,
                                     MakeMic optionalMakeMic)
    : main_(main), settings_(settings), slot_(std::move(slot)), metrics_(metrics),
      session_(session), makeWebcam_(std::move(optionalMakeWebcam)),
      makeMic_(std::move(optionalMakeMic)) {
  webcamAutoOnRequest = Platform::PlainBool(settings_, "webcamAutoOnRequest");
  micAutoOnRequest = Platform::PlainBool(settings_, "micAutoOnRequest");
  if (auto id = settings_.Get("selectedCameraID"); id && id->is_string())
    selectedCameraID = id->get<std::string>();
  webcamResolution = WebcamResolutionFromRaw(Platform::Text(settings_, "webcamResolution"))
                         .value_or(WebcamResolution::hd720);
  webcamBitrate = WebcamBitrateFromRaw(Platform::Text(settings_, "webcamBitrate"))
                      .value_or(WebcamBitrate::automatic);
}

CaptureController::~CaptureController() = default;

std::optional<std::string> CaptureController::toggleWebcam() {
  if (webcamEnabled) {
    stopWebcam();
    webcamEnabled = false;
    session_.sessionCommand(kSetWebcam, 0, 0, 0);
    return std::nullopt;
  }
  // A camera that cannot be opened sends nothing: neither the switch nor the machine may say
  // otherwise.
  if (auto failure = switchWebcamOn())
    return failure;
  webcamEnabled = true;
  session_.sessionCommand(kSetWebcam, 1, 0, 0);
  return std::nullopt;
}

std::optional<std::string> CaptureController::switchWebcamOn() {
  webcamFailure_.reset();
  webcamStarting_ = true;
  startWebcam();
  webcamStarting_ = false;
  if (!webcamCapture_ && !webcamFailure_)
    webcamStartOutcome("This computer has no camera capture.");
  if (webcamFailure_)
    stopWebcam(); // its bitrate control too, armed as the start returned
  return std::exchange(webcamFailure_, std::nullopt);
}

void CaptureController::webcamStartOutcome(const std::optional<std::string>& failure) {
  if (!failure || (!webcamStarting_ && !webcamEnabled))
    return;
  if (webcamStarting_) {
    webcamFailure_ = failure; // switchWebcamOn undoes the start once it has returned
  } else {
    webcamEnabled = false;
    stopWebcam();
    session_.sessionCommand(kSetWebcam, 0, 0, 0);
  }
  session_.sessionLog("[StreamManager] webcam could not start: " + *failure);
  showWebcamNotice("Webcam unavailable", *failure);
}

void CaptureController::startWebcam() {
  if (!webcamCapture_ && makeWebcam_) {
    webcamCapture_ = makeWebcam_();
    if (webcamCapture_) {
      webcamCapture_->onEncodedFrame = [slot = slot_](const EncodedWebcamFrame& frame) {
        SendWebcamFrameOn(*slot, frame);
      };
      // The capture is this controller's and calls these on the main thread.
      webcamCapture_->onCameraNotice = [this](const std::string& title, const std::string& detail) {
        showWebcamNotice(title, detail);
      };
      webcamCapture_->onFPSUpdate = [this](double fps) { metrics_.webcamFPS = fps; };
      webcamCapture_->onStartOutcome = [this](const std::optional<std::string>& failure) {
        webcamStartOutcome(failure);
      };
    }
  }
  if (webcamCapture_) {
    webcamCapture_->setPreferredDevice(selectedCameraID);
    webcamCapture_->setTargetResolution(webcamResolution);
    webcamCapture_->setInitialBitrate(webcamBitrate == WebcamBitrate::automatic
                                          ? webcamCurrentBitrateBps
                                          : FixedBitrate(webcamBitrate));
    webcamCapture_->start();
  }
  applyWebcamBitrate();
}

void CaptureController::stopWebcam() {
  bitrateTimer_.Cancel();
  bitrateTimer_ = {};
  if (webcamCapture_) {
    webcamCapture_->stop();
    webcamCapture_->clearSkippedDevices();
  }
  metrics_.webcamFPS = 0;
}

void CaptureController::restartWebcamIfEnabled() {
  if (!webcamEnabled || !webcamCapture_)
    return;
  webcamCapture_->stop();
  webcamCapture_->clearSkippedDevices();
  webcamCapture_->start();
}

void CaptureController::applyWebcamBitrate() {
  bitrateTimer_.Cancel();
  bitrateTimer_ = {};
  if (webcamBitrate != WebcamBitrate::automatic) {
    webcamCurrentBitrateBps = FixedBitrate(webcamBitrate);
    if (webcamCapture_)
      webcamCapture_->setBitrate(webcamCurrentBitrateBps);
    return;
  }
  webcamCurrentBitrateBps = kAdaptiveStartBps;
  if (webcamCapture_)
    webcamCapture_->setBitrate(webcamCurrentBitrateBps);
  bitrateTimer_ = main_.PostRepeating(kBitrateInterval, [this] {
    main_.Post([this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.lock())
        bitrateStep();
    });
  });
}

void CaptureController::bitrateStep() {
  if (!webcamEnabled || webcamBitrate != WebcamBitrate::automatic || !webcamCapture_) {
    bitrateTimer_.Cancel();
    bitrateTimer_ = {};
    return;
  }
  const double latency = metrics_.networkLatencyMs;
  uint64_t bps = webcamCurrentBitrateBps;
  if (latency > kHighLatencyMs)
    bps = bps * 3 / 4;
  else if (latency < kLowLatencyMs)
    bps += kRaiseBps;
  bps = std::clamp<uint64_t>(bps, kMinBps, kMaxBps);
  if (bps == webcamCurrentBitrateBps)
    return;
  webcamCurrentBitrateBps = static_cast<uint32_t>(bps);
  webcamCapture_->setBitrate(webcamCurrentBitrateBps);
}

std::optional<std::string> CaptureController::toggleMic() {
  micEnabled = !micEnabled;
  if (micEnabled) {
    if (!micCapture_ && makeMic_) {
      micCapture_ = makeMic_();
      if (micCapture_) {
        micCapture_->onMicData = [slot = slot_](std::span<const uint8_t> packet, uint8_t channels,
                                                uint8_t frameMs) {
          SendMicAudioOn(*slot, packet, channels, frameMs);
        };
        // The capture is this controller's and reports on the main thread.
        micCapture_->onStartOutcome = [this](const std::optional<std::string>& failure) {
          micStartOutcome(failure);
        };
      }
    }
    micFailure_.reset();
    if (micCapture_)
      micCapture_->requestPermissionAndStart();
    else
      micStartOutcome("This computer has no microphone capture.");
    return std::exchange(micFailure_, std::nullopt);
  } else {
    if (micCapture_)
      micCapture_->stop();
  }
  return std::nullopt;
}

void CaptureController::micStartOutcome(const std::optional<std::string>& failure) {
  if (!failure || !micEnabled)
    return;
  // Nothing is sent, so the machine hears nothing: the switch must not say otherwise.
  micFailure_ = failure;
  micEnabled = false;
  session_.sessionLog("[StreamManager] microphone could not start: " + *failure);
  showWebcamNotice("Microphone unavailable", *failure);
}

void CaptureController::machineAsked(bool webcam, bool on) {
  const bool allowed = webcam ? webcamAutoOnRequest : micAutoOnRequest;
  if (!allowed) {
    session_.sessionLog(std::string("[StreamManager] OnCommand: ") +
                        (webcam ? "SET_WEBCAM(" : "SET_MIC(") + (on ? "true" : "false") +
                        ") ignored \u2014 autoOnRequest off");
    return;
  }
  auto& enabled = webcam ? webcamEnabled : micEnabled;
  if (enabled == on)
    return;
  if (webcam && on) {
    if (switchWebcamOn())
      return; // told and logged; the switch stays off
    enabled = true;
  } else if (webcam) {
    stopWebcam();
    enabled = false;
  } else {
    toggleMic();
  }
  session_.sessionLog(std::string("[StreamManager] ") + (webcam ? "webcam" : "mic") +
                      (on ? " auto-enabled by server" : " auto-disabled by server"));
}

void CaptureController::stopForSessionEnd() {
  // A capture's notice belongs to the session it was shown in; its clearing timer would otherwise
  // outlive the session.
  noticeClear_.Cancel();
  webcamNotice.reset();
  if (webcamEnabled) {
    stopWebcam();
    webcamEnabled = false;
    session_.sessionLog("[StreamManager] webcam stopped on disconnect");
  }
  if (micEnabled) {
    toggleMic();
    session_.sessionLog("[StreamManager] mic stopped on disconnect");
  }
}

void CaptureController::showWebcamNotice(const std::string& title, const std::string& detail) {
  session_.sessionLog("[StreamManager] webcam notice: " + title + " \u2014 " + detail);
  webcamNotice = WebcamNotice{title, detail};
  noticeClear_.Cancel();
  noticeClear_ = main_.PostAfter(kNoticeLifetime, [this] { webcamNotice.reset(); });
}

void CaptureController::sendWebcamFrame(const EncodedWebcamFrame& frame) {
  SendWebcamFrameOn(*slot_, frame);
}

void CaptureController::sendMicAudio(std::span<const uint8_t> packet, uint8_t channels,
                                     uint8_t frameDurationMs) {
  SendMicAudioOn(*slot_, packet, channels, frameDurationMs);
}

void CaptureController::setSelectedCameraID(const std::optional<std::string>& id) {
  selectedCameraID = id;
  if (id)
    settings_.Set("selectedCameraID", *id);
  else
    settings_.Remove("selectedCameraID");
  if (webcamCapture_)
    webcamCapture_->setPreferredDevice(id);
  restartWebcamIfEnabled();
}

void CaptureController::setWebcamResolution(WebcamResolution resolution) {
  webcamResolution = resolution;
  settings_.Set("webcamResolution", RawValue(resolution));
  if (webcamCapture_)
    webcamCapture_->setTargetResolution(resolution);
  restartWebcamIfEnabled();
}

void CaptureController::setWebcamBitrate(WebcamBitrate bitrate) {
  webcamBitrate = bitrate;
  settings_.Set("webcamBitrate", RawValue(bitrate));
  applyWebcamBitrate();
}

void CaptureController::setWebcamAutoOnRequest(bool on) {
  webcamAutoOnRequest = on;
  settings_.Set("webcamAutoOnRequest", on);
}

void CaptureController::setMicAutoOnRequest(bool on) {
  micAutoOnRequest = on;
  settings_.Set("micAutoOnRequest", on);
}

} // namespace Quorvane::Stream
