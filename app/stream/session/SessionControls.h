#pragma once
// The session controller's client-side controls: the join cards, the settings
// enumerations, the host tunables, the path-health record and the seams over the webcam and
// microphone captures and the clipboard.
//
// Threads: main thread, except the captures' frame and packet callbacks (their own threads) and
// the TypingKeys and KeyboardState seams (main thread).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quorvane::Stream {

// ---- Session join ----
struct JoinPrompt {
  uint16_t requestId = 0;
  std::string deviceName;
  double deadline = 0; // monotonic seconds
  bool operator==(const JoinPrompt&) const = default;
};
struct JoinWait {
  uint16_t requestId = 0;
  double deadline = 0;
  bool operator==(const JoinWait&) const = default;
};
struct JoinChoice {
  uint16_t requestId = 0;
  std::string deviceName;
  double deadline = 0;
  bool operator==(const JoinChoice&) const = default;
};

// A device name from the machine as a card may show it: controls, bidirectional formatting
// marks and invalid UTF-8 removed, surrounding spaces trimmed; "Another device" when nothing is
// left.
std::string CleanPeerName(std::string_view received);

// ---- Settings ----
enum class MenuHintPosition { left, center, right };
enum class WebcamResolution { sd480, hd720, hd1080 };
enum class WebcamBitrate { automatic, kbps500, mbps1, mbps2, mbps4, mbps6, mbps8 };

const char* RawValue(MenuHintPosition value);
const char* RawValue(WebcamResolution value);
const char* RawValue(WebcamBitrate value);
// Exact, case-sensitive matches of the stored texts; none for anything else.
std::optional<MenuHintPosition> MenuHintPositionFromRaw(std::string_view raw);
std::optional<WebcamResolution> WebcamResolutionFromRaw(std::string_view raw);
std::optional<WebcamBitrate> WebcamBitrateFromRaw(std::string_view raw);
std::pair<uint16_t, uint16_t> Size(WebcamResolution value);
// The fixed rate in bits per second; 0 for the adaptive choice.
uint32_t FixedBitrate(WebcamBitrate value);

struct WebcamNotice {
  std::string title;
  std::string detail;
  bool operator==(const WebcamNotice&) const = default;
};

// ---- Host tunables ----
enum class HostTunable : uint16_t {
  staticRefine = 1,
  datagramVideo = 2,
  cappedCQ = 3,
  qualityAbr = 4,
  abrTransportRate = 5,
  ackInFlightBudget = 7,
};
inline constexpr std::array<HostTunable, 6> kAllHostTunables = {
    HostTunable::staticRefine, HostTunable::datagramVideo,    HostTunable::cappedCQ,
    HostTunable::qualityAbr,   HostTunable::abrTransportRate, HostTunable::ackInFlightBudget};
std::optional<HostTunable> HostTunableFromRaw(uint16_t raw);
const char* LogLabel(HostTunable tunable);

// ---- Path health ----
struct PathHealthState {
  std::string verdict = "OK";
  std::string worstVerdict = "OK";
  int rttMs = 0;
  int minRttMs = 0;
  double worstBloat = 1.0;
  int worstExcessMs = 0;
  int windowSamples = 0;
  int windowDegraded = 0;
  int sessionSamples = 0;
  int sessionDegraded = 0;
};
std::string ClassifyPathDelay(int rttMs, int minRttMs);

// ---- Webcam and microphone captures ----
struct EncodedWebcamFrame {
  uint32_t frameId = 0;
  uint16_t width = 0, height = 0;
  bool keyFrame = false;
  std::span<const uint8_t> data;
};

// One camera capture with its encoder; kept for the whole run once made.
class WebcamCapture {
public:
  virtual ~WebcamCapture() = default;
  virtual void SetPreferredDevice(const std::optional<std::string>& deviceId) = 0;
  virtual void SetTargetResolution(WebcamResolution resolution) = 0;
  virtual void SetInitialBitrate(uint32_t bps) = 0;
  virtual void SetBitrate(uint32_t bps) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Forgets the cameras it gave up on, so that the next start tries them all again.
  virtual void ClearSkippedDevices() = 0;
  // Encoded frames arrive on the encoder's output thread; notices and rates on the main thread.
  std::function<void(const EncodedWebcamFrame&)> onEncodedFrame;
  std::function<void(const std::string& title, const std::string& detail)> onCameraNotice;
  std::function<void(double fps)> onFPSUpdate;
  // How a start (or a switch to another camera) ended, on the main thread (during start when
  // nothing had to be asked): none once a camera runs, else why none could (no camera, refused,
  // it would not open, ...).
  std::function<void(std::optional<std::string> failure)> onStartOutcome;
};

class MicCapture {
public:
  virtual ~MicCapture() = default;
  virtual void RequestPermissionAndStart() = 0;
  virtual void Stop() = 0;
  // One Opus packet per call, on the capture's own thread.
  std::function<void(std::span<const uint8_t> packet, uint8_t channels, uint8_t frameDurationMs)>
      onMicData;
  // How a start ended, on the main thread (during requestPermissionAndStart when nothing had to
  // be asked): none once capture runs, else why it could not (no device, refused, ...).
  std::function<void(std::optional<std::string> failure)> onStartOutcome;
};

} // namespace Quorvane::Stream
