#pragma once
// This computer's webcam and microphone sent to the machine: switching each on and off (by the
// user or at the machine's request), the webcam's chosen camera, resolution and bitrate (kept in
// the settings), the adaptive bitrate that follows the round trip, camera notices, and the sends
// from the capture threads.
//
// Threads: main thread, except the sends, which the capture threads make through the link slot
// and never through this controller (a capture thread holding the session as the program lets go
// would end it on that thread, tearing down the very capture it runs on). Lifetime: held by the
// session controller; its timers are its own members and die with it.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/link/TransportSlot.h"
#include "app/stream/session/CommandSession.h"
#include "app/stream/session/Published.h"
#include "app/stream/session/SessionControls.h"
#include "app/stream/session/StreamStats.h"
#include "platform/core/MainExecutor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace Quorvane::Platform {
class Settings;
}

namespace Quorvane::Stream {

class CaptureController {
public:
  using MakeWebcam = std::function<std::unique_ptr<WebcamCapture>()>;
  using MakeMic = std::function<std::unique_ptr<MicCapture>()>;

  // optionalMakeWebcam/optionalMakeMic: the captures, made on first use; none: switching on
  // answers that this computer has no such capture.
  CaptureController(Platform::MainExecutor& main, Platform::Settings& settings,
                    std::shared_ptr<TransportSlot> slot, StreamMetrics& metrics,
                    CommandSession& session, MakeWebcam optionalMakeWebcam,
                    MakeMic optionalMakeMic);
  CaptureController(const CaptureController&) = delete;
  CaptureController& operator=(const CaptureController&) = delete;
  ~CaptureController();

  // The user's switches. Switching a device on answers why it could not start when that is known
  // at once (none otherwise; the switch stays off and the machine is not told of a webcam); a
  // start that fails later is told the same way: the switch goes back off (the machine is told
  // the webcam is off) and the user sees a notice.
  std::optional<std::string> ToggleWebcam();
  std::optional<std::string> ToggleMic();
  // The machine asked for a device on or off; followed only where the user allowed it.
  void MachineAsked(bool webcam, bool on);
  // The session ended: nothing is captured or sent into a later one.
  void StopForSessionEnd();
  void StartWebcam();
  void StopWebcam();
  void RestartWebcamIfEnabled();
  void ApplyWebcamBitrate();
  void ShowWebcamNotice(const std::string& title, const std::string& detail);
  // Any thread: dropped when no link is attached.
  void SendWebcamFrame(const EncodedWebcamFrame& frame);
  void SendMicAudio(std::span<const uint8_t> packet, uint8_t channels, uint8_t frameDurationMs);
  bool WebcamBitrateTimerRunning() const { return bitrateTimer_.Active(); }
  // The adaptive bitrate's step, every two seconds while the webcam runs: down a quarter over
  // 150 ms of round trip, up 250 kbit/s under 60 ms, always within 0.5 to 8 Mbit/s.
  static uint32_t NextAdaptiveBitrate(uint32_t bps, double latencyMs);

  // The webcam's settings: each setter stores the value and applies it to a running capture.
  void SetSelectedCameraID(const std::optional<std::string>& id);
  void SetWebcamResolution(WebcamResolution resolution);
  void SetWebcamBitrate(WebcamBitrate bitrate);
  void SetWebcamAutoOnRequest(bool on);
  void SetMicAutoOnRequest(bool on);

  // The switches, which the views watch, and what the settings and the notice show.
  const Published<bool>& MicEnabled() const { return micEnabled_; }
  const Published<bool>& WebcamEnabled() const { return webcamEnabled_; }
  const std::optional<WebcamNotice>& Notice() const { return webcamNotice_; }
  uint32_t WebcamCurrentBitrateBps() const { return webcamCurrentBitrateBps_; }
  const std::optional<std::string>& SelectedCameraID() const { return selectedCameraID_; }
  WebcamResolution Resolution() const { return webcamResolution_; }
  WebcamBitrate Bitrate() const { return webcamBitrate_; }
  bool WebcamAutoOnRequest() const { return webcamAutoOnRequest_; }
  bool MicAutoOnRequest() const { return micAutoOnRequest_; }

private:
  void BitrateStep();
  void MicStartOutcome(const std::optional<std::string>& failure);
  void WebcamStartOutcome(const std::optional<std::string>& failure);
  // Starts the webcam; the reason when it could not (the webcam is then stopped again).
  std::optional<std::string> SwitchWebcamOn();

  Published<bool> micEnabled_ = false, webcamEnabled_ = false;
  std::optional<WebcamNotice> webcamNotice_;
  uint32_t webcamCurrentBitrateBps_ = 3000000;
  std::optional<std::string> selectedCameraID_;
  WebcamResolution webcamResolution_ = WebcamResolution::hd720;
  WebcamBitrate webcamBitrate_ = WebcamBitrate::automatic;
  // Switching the camera or microphone on at the machine's request stays off unless the user
  // turned it on.
  bool webcamAutoOnRequest_ = false;
  bool micAutoOnRequest_ = false;
  Platform::MainExecutor& main_;
  Platform::Settings& settings_;
  std::shared_ptr<TransportSlot> slot_;
  StreamMetrics& metrics_;
  CommandSession& session_;
  MakeWebcam makeWebcam_;
  MakeMic makeMic_;
  std::unique_ptr<WebcamCapture> webcamCapture_;
  std::unique_ptr<MicCapture> micCapture_;
  // Set by a start that failed while toggleMic ran.
  std::optional<std::string> micFailure_;
  // While switchWebcamOn runs, a failed start is kept here for it to answer.
  bool webcamStarting_ = false;
  std::optional<std::string> webcamFailure_;
  // Work posted to the main thread checks this is still alive (the timers die with it).
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  Platform::TimerHandle bitrateTimer_, noticeClear_;
};

} // namespace Quorvane::Stream
