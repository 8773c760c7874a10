/*
 * Switches the webcam and microphone, wires their captures to the link, and steers the webcam's
 * bitrate. Encoded data goes from a capture's callback through the shared TransportSlot to the
 * link as a header plus payload, without touching the controller. Start results, notices and frame
 * rates come back through callbacks on the main thread, where the switches, the failure reasons
 * and the bitrate timer live. A start failure may arrive while the start call still runs or long
 * after it, and the outcome methods handle both. Settings are read once at construction and
 * written back by the setters.
 */
#include "app/stream/session/CaptureController.h"

#include "platform/settings/TypedDefaults.h"
#include "wire/StreamMessages.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace Quorvane::Stream {

namespace {
constexpr uint16_t kSetWebcam = 10;
constexpr uint32_t kAdaptiveStartBps = 3000000;
constexpr uint32_t kMinBps = 500000, kMaxBps = 8000000, kRaiseBps = 250000;
// From 60 to 150 ms the bitrate holds, so a round trip wavering around one limit does not make it
// swing both ways.
constexpr double kHighLatencyMs = 150, kLowLatencyMs = 60;
constexpr auto kBitrateInterval = std::chrono::milliseconds(2000);
constexpr auto kNoticeLifetime = std::chrono::milliseconds(8000);
// Written into the header of each microphone packet. The capture's callback passes channels and
// frame length but no rate, so a capture has to deliver 48 kHz audio for the header to be true.
constexpr uint32_t kMicSampleRate = 48000;

void SendWebcamFrameOn(const TransportSlot& slot, const EncodedWebcamFrame& frame) {
  // A snapshot: the main thread may detach the link meanwhile; this one stays alive for the send.
  auto link = slot.Load();
  if (!link)
    return;
  std::vector<uint8_t> body;
  body.reserve(QuorvaneVideoHeader::kSize + frame.data.size());
  QuorvaneVideoHeader{frame.frameId, frame.width, frame.height, frame.keyFrame ? 1u : 0u,
                      static_cast<uint32_t>(frame.data.size())}
      .AppendTo(body);
  body.insert(body.end(), frame.data.begin(), frame.data.end());
  link->Send(MakeStreamMessage(StreamMessageType::webcamFrame, body));
}

void SendMicAudioOn(const TransportSlot& slot, std::span<const uint8_t> packet, uint8_t channels,
                    uint8_t frameDurationMs) {
  if (packet.size() > UINT16_MAX)
    return; // its length has no 16-bit form; the capture never makes one
  auto link = slot.Load();
  if (!link)
    return;
  std::vector<uint8_t> body;
  body.reserve(QuorvaneAudioHeader::kSize + packet.size());
  QuorvaneAudioHeader{HostClockTicks(), kMicSampleRate, channels, frameDurationMs,
                      static_cast<uint16_t>(packet.size())}
      .AppendTo(body);
  body.insert(body.end(), packet.begin(), packet.end());
  link->Send(MakeStreamMessage(StreamMessageType::micAudio, body));
}

} // namespace

// Only reads settings; no capture is made until a device is first switched on. The slot must not
// be null, since the sends dereference it unchecked.
CaptureController::CaptureController(Platform::MainExecutor& main, Platform::Settings& settings,
                                     std::shared_ptr<TransportSlot> slot, StreamMetrics& metrics,
                                     CommandSession& session, MakeWebcam optionalMakeWebcam,
                                     MakeMic optionalMakeMic)
    : main_(main), settings_(settings), slot_(std::move(slot)), metrics_(metrics),
      session_(session), makeWebcam_(std::move(optionalMakeWebcam)),
      makeMic_(std::move(optionalMakeMic)) {
  webcamAutoOnRequest_ = Platform::PlainBool(settings_, "webcamAutoOnRequest");
  micAutoOnRequest_ = Platform::PlainBool(settings_, "micAutoOnRequest");
  if (auto id = settings_.Get("selectedCameraID"); id && id->is_string())
    selectedCameraID_ = id->get<std::string>();
  // A stored text that names no known resolution falls back to 720p, and an unknown bitrate to
  // automatic, so a damaged setting never blocks the webcam.
  webcamResolution_ = WebcamResolutionFromRaw(Platform::Text(settings_, "webcamResolution"))
                          .value_or(WebcamResolution::hd720);
  webcamBitrate_ = WebcamBitrateFromRaw(Platform::Text(settings_, "webcamBitrate"))
                       .value_or(WebcamBitrate::automatic);
}

CaptureController::~CaptureController() = default;

std::optional<std::string> CaptureController::ToggleWebcam() {
  Platform::CheckMainThread(session_.SessionMain());
  if (webcamEnabled_) {
    StopWebcam();
    webcamEnabled_ = false;
    session_.SessionCommand(kSetWebcam, 0, 0, 0);
    return std::nullopt;
  }
  // A camera that cannot be opened sends nothing: neither the switch nor the machine may say
  // otherwise.
  if (auto failure = SwitchWebcamOn())
    return failure;
  // Set only after the start reported no failure, so a start that fails at once neither flips the
  // switch nor sends a command to the machine.
  webcamEnabled_ = true;
  session_.SessionCommand(kSetWebcam, 1, 0, 0);
  return std::nullopt;
}

// webcamStarting_ is true exactly while StartWebcam runs. It makes WebcamStartOutcome store a
// failure reported inside that call instead of undoing the start halfway through. Callers set
// webcamEnabled_ themselves once this answers none.
std::optional<std::string> CaptureController::SwitchWebcamOn() {
  webcamFailure_.reset();
  webcamStarting_ = true;
  StartWebcam();
  webcamStarting_ = false;
  if (!webcamCapture_ && !webcamFailure_)
    WebcamStartOutcome("This computer has no camera capture.");
  if (webcamFailure_)
    StopWebcam(); // its bitrate control too, armed as the start returned
  return std::exchange(webcamFailure_, std::nullopt);
}

// A failure during SwitchWebcamOn is only recorded, as the machine was not yet told of a webcam. A
// failure while the webcam is on, such as after a restart, switches it off and sends the command
// for off. One that arrives when the webcam is neither starting nor on is stale and ignored.
void CaptureController::WebcamStartOutcome(const std::optional<std::string>& failure) {
  if (!failure || (!webcamStarting_ && !webcamEnabled_))
    return;
  if (webcamStarting_) {
    webcamFailure_ = failure; // switchWebcamOn undoes the start once it has returned
  } else {
    // Cleared before the stop, so that another failure reported while stopping meets the guard
    // above and is not announced twice.
    webcamEnabled_ = false;
    StopWebcam();
    session_.SessionCommand(kSetWebcam, 0, 0, 0);
  }
  session_.SessionLog("[StreamManager] webcam could not start: " + *failure);
  ShowWebcamNotice("Webcam unavailable", *failure);
}

// The capture is made and wired once, then kept across stops, so later starts only hand it the
// current settings again. ApplyWebcamBitrate comes last and arms the adaptive timer even if Start
// has just reported a failure; SwitchWebcamOn then undoes that through StopWebcam.
void CaptureController::StartWebcam() {
  if (!webcamCapture_ && makeWebcam_) {
    webcamCapture_ = makeWebcam_();
    if (webcamCapture_) {
      // Holds its own share of the slot rather than this, because it runs on a capture thread.
      webcamCapture_->onEncodedFrame = [slot = slot_](const EncodedWebcamFrame& frame) {
        SendWebcamFrameOn(*slot, frame);
      };
      // The capture is this controller's and calls these on the main thread.
      webcamCapture_->onCameraNotice = [this](const std::string& title, const std::string& detail) {
        ShowWebcamNotice(title, detail);
      };
      webcamCapture_->onFPSUpdate = [this](double fps) { metrics_.webcamFPS = fps; };
      webcamCapture_->onStartOutcome = [this](const std::optional<std::string>& failure) {
        WebcamStartOutcome(failure);
      };
    }
  }
  if (webcamCapture_) {
    webcamCapture_->SetPreferredDevice(selectedCameraID_);
    webcamCapture_->SetTargetResolution(webcamResolution_);
    webcamCapture_->SetInitialBitrate(webcamBitrate_ == WebcamBitrate::automatic
                                          ? webcamCurrentBitrateBps_
                                          : FixedBitrate(webcamBitrate_));
    webcamCapture_->Start();
  }
  ApplyWebcamBitrate();
}

// Stops capture and bitrate control but leaves webcamEnabled_ alone and tells the machine nothing;
// both are up to the caller. Works without a capture too.
void CaptureController::StopWebcam() {
  bitrateTimer_.Cancel();
  bitrateTimer_ = {};
  if (webcamCapture_) {
    webcamCapture_->Stop();
    webcamCapture_->ClearSkippedDevices();
  }
  metrics_.webcamFPS = 0;
}

// Does not go through StopWebcam, which would also cancel the bitrate timer: a change of camera or
// resolution keeps the adaptive bitrate reached so far.
void CaptureController::RestartWebcamIfEnabled() {
  if (!webcamEnabled_ || !webcamCapture_)
    return;
  webcamCapture_->Stop();
  webcamCapture_->ClearSkippedDevices();
  webcamCapture_->Start();
}

// The old timer goes first, so repeated calls never leave two running. A fixed bitrate needs none.
// Automatic begins again at 3,000,000 bit/s, and a timer armed while the webcam is off is
// cancelled by its first BitrateStep.
void CaptureController::ApplyWebcamBitrate() {
  bitrateTimer_.Cancel();
  bitrateTimer_ = {};
  if (webcamBitrate_ != WebcamBitrate::automatic) {
    webcamCurrentBitrateBps_ = FixedBitrate(webcamBitrate_);
    if (webcamCapture_)
      webcamCapture_->SetBitrate(webcamCurrentBitrateBps_);
    return;
  }
  webcamCurrentBitrateBps_ = kAdaptiveStartBps;
  if (webcamCapture_)
    webcamCapture_->SetBitrate(webcamCurrentBitrateBps_);
  // The step runs as separately posted work because it may cancel and clear the very timer that
  // fired. That work can outlast the controller, hence the weak pointer checked before this is
  // used.
  bitrateTimer_ = main_.PostRepeating(kBitrateInterval, [this] {
    main_.Post([this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.lock())
        BitrateStep();
    });
  });
}

// Checks the state anew, since a step already posted still runs after the webcam was stopped or
// given a fixed bitrate.
void CaptureController::BitrateStep() {
  if (!webcamEnabled_ || webcamBitrate_ != WebcamBitrate::automatic || !webcamCapture_) {
    bitrateTimer_.Cancel();
    bitrateTimer_ = {};
    return;
  }
  const uint32_t bps = NextAdaptiveBitrate(webcamCurrentBitrateBps_, metrics_.networkLatencyMs);
  if (bps == webcamCurrentBitrateBps_)
    return;
  webcamCurrentBitrateBps_ = bps;
  webcamCapture_->SetBitrate(webcamCurrentBitrateBps_);
}

// Falls fast and climbs slowly: at 200 ms 4,000,000 drops to 3,000,000 in one step, and at 40 ms
// it takes four steps to return. The clamp turns 600,000 * 3/4 = 450,000 into 500,000. Exactly 60
// or 150 ms changes nothing. The 64-bit product keeps a large argument from wrapping before the
// clamp.
uint32_t CaptureController::NextAdaptiveBitrate(uint32_t bps, double latencyMs) {
  uint64_t next = bps;
  if (latencyMs > kHighLatencyMs)
    next = next * 3 / 4;
  else if (latencyMs < kLowLatencyMs)
    next += kRaiseBps;
  return static_cast<uint32_t>(std::clamp<uint64_t>(next, kMinBps, kMaxBps));
}

std::optional<std::string> CaptureController::ToggleMic() {
  Platform::CheckMainThread(session_.SessionMain());
  // Flipped before the start, unlike the webcam's switch, because MicStartOutcome ignores a
  // failure while micEnabled_ is false.
  micEnabled_ = !micEnabled_;
  if (micEnabled_) {
    if (!micCapture_ && makeMic_) {
      micCapture_ = makeMic_();
      if (micCapture_) {
        micCapture_->onMicData = [slot = slot_](std::span<const uint8_t> packet, uint8_t channels,
                                                uint8_t frameMs) {
          SendMicAudioOn(*slot, packet, channels, frameMs);
        };
        // The capture is this controller's and reports on the main thread.
        micCapture_->onStartOutcome = [this](const std::optional<std::string>& failure) {
          MicStartOutcome(failure);
        };
      }
    }
    // A failure that came after an earlier call had returned is still stored here, and without the
    // reset this start would answer with that old reason.
    micFailure_.reset();
    if (micCapture_)
      micCapture_->RequestPermissionAndStart();
    else
      MicStartOutcome("This computer has no microphone capture.");
    return std::exchange(micFailure_, std::nullopt);
  } else {
    if (micCapture_)
      micCapture_->Stop();
  }
  return std::nullopt;
}

void CaptureController::MicStartOutcome(const std::optional<std::string>& failure) {
  if (!failure || !micEnabled_)
    return;
  // Nothing is sent, so the machine hears nothing: the switch must not say otherwise.
  micFailure_ = failure;
  micEnabled_ = false;
  session_.SessionLog("[StreamManager] microphone could not start: " + *failure);
  ShowWebcamNotice("Microphone unavailable", *failure);
}

// The permission covers both directions: with it off, a request to switch off is ignored as well.
// A request for the state already in force does nothing.
void CaptureController::MachineAsked(bool webcam, bool on) {
  const bool allowed = webcam ? webcamAutoOnRequest_ : micAutoOnRequest_;
  if (!allowed) {
    session_.SessionLog(std::string("[StreamManager] OnCommand: ") +
                        (webcam ? "SET_WEBCAM(" : "SET_MIC(") + (on ? "true" : "false") +
                        ") ignored \u2014 autoOnRequest off");
    return;
  }
  auto& enabled = webcam ? webcamEnabled_ : micEnabled_;
  if (enabled == on)
    return;
  if (webcam && on) {
    // Uses SwitchWebcamOn, not ToggleWebcam, so a successful start does not send the machine back
    // the command it has just asked for.
    if (SwitchWebcamOn())
      return; // told and logged; the switch stays off
    enabled = true;
  } else if (webcam) {
    StopWebcam();
    enabled = false;
  } else {
    // The switch differs from the request here, so a flip goes the way that was asked.
    ToggleMic();
  }
  session_.SessionLog(std::string("[StreamManager] ") + (webcam ? "webcam" : "mic") +
                      (on ? " auto-enabled by server" : " auto-disabled by server"));
}

void CaptureController::StopForSessionEnd() {
  // A capture's notice belongs to the session it was shown in; its clearing timer would otherwise
  // outlive the session.
  noticeClear_.Cancel();
  webcamNotice_.reset();
  if (webcamEnabled_) {
    StopWebcam();
    webcamEnabled_ = false;
    session_.SessionLog("[StreamManager] webcam stopped on disconnect");
  }
  if (micEnabled_) {
    // With micEnabled_ true this takes the branch that stops the capture.
    ToggleMic();
    session_.SessionLog("[StreamManager] mic stopped on disconnect");
  }
}

void CaptureController::ShowWebcamNotice(const std::string& title, const std::string& detail) {
  session_.SessionLog("[StreamManager] webcam notice: " + title + " \u2014 " + detail);
  webcamNotice_ = WebcamNotice{title, detail};
  // Without this the older notice's timer would clear the newer one: shown at 0 s and 5 s, the
  // second would vanish at 8 s instead of 13 s. Microphone failures share this one notice.
  noticeClear_.Cancel();
  noticeClear_ = main_.PostAfter(kNoticeLifetime, [this] { webcamNotice_.reset(); });
}

void CaptureController::SendWebcamFrame(const EncodedWebcamFrame& frame) {
  SendWebcamFrameOn(*slot_, frame);
}

void CaptureController::SendMicAudio(std::span<const uint8_t> packet, uint8_t channels,
                                     uint8_t frameDurationMs) {
  SendMicAudioOn(*slot_, packet, channels, frameDurationMs);
}

// No id removes the stored key, so the next construction starts without a chosen camera too. A
// running webcam is restarted with the new choice.
void CaptureController::SetSelectedCameraID(const std::optional<std::string>& id) {
  Platform::CheckMainThread(session_.SessionMain());
  selectedCameraID_ = id;
  if (id)
    settings_.Set("selectedCameraID", *id);
  else
    settings_.Remove("selectedCameraID");
  if (webcamCapture_)
    webcamCapture_->SetPreferredDevice(id);
  RestartWebcamIfEnabled();
}

void CaptureController::SetWebcamResolution(WebcamResolution resolution) {
  Platform::CheckMainThread(session_.SessionMain());
  webcamResolution_ = resolution;
  settings_.Set("webcamResolution", RawValue(resolution));
  if (webcamCapture_)
    webcamCapture_->SetTargetResolution(resolution);
  RestartWebcamIfEnabled();
}

// Needs no restart, as the capture takes a new bitrate directly. Choosing automatic again also
// returns it to the starting value.
void CaptureController::SetWebcamBitrate(WebcamBitrate bitrate) {
  Platform::CheckMainThread(session_.SessionMain());
  webcamBitrate_ = bitrate;
  settings_.Set("webcamBitrate", RawValue(bitrate));
  ApplyWebcamBitrate();
}

// Affects later requests only; a webcam already on stays on.
void CaptureController::SetWebcamAutoOnRequest(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  webcamAutoOnRequest_ = on;
  settings_.Set("webcamAutoOnRequest", on);
}

void CaptureController::SetMicAutoOnRequest(bool on) {
  Platform::CheckMainThread(session_.SessionMain());
  micAutoOnRequest_ = on;
  settings_.Set("micAutoOnRequest", on);
}

} // namespace Quorvane::Stream
