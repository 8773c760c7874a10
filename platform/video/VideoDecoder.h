#pragma once

// Decodes one monitor's H.264 or HEVC stream with libavcodec: one Annex B access unit per call,
// its picture delivered before the call returns. Built for latency: slice threads only (frame
// threads would hold pictures back) and the low-delay flag. Where the machine has a VA-API
// device the GPU decodes and the picture is read back into system memory; where it has none, or
// the device does not take the stream's profile, libavcodec decodes in software.

#include "platform/video/ParameterSets.h"
#include "platform/video/VaapiDevice.h"
#include "platform/video/VideoFrame.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace Quorvane::Video {

// Bits of the Flags word of a video frame that select the stream format.
namespace StreamFlags {
inline constexpr uint32_t keyFrame = 1u << 0;
inline constexpr uint32_t hevc = 1u << 8;
inline constexpr uint32_t chroma444 = 1u << 10;
inline constexpr uint32_t tenBit = 1u << 11;
inline constexpr uint32_t hdr10 = 1u << 12;
} // namespace StreamFlags

// One log line; debug lines are marked so the writer can level them.
using DecoderLogSink = std::function<void(std::string_view line, bool debug)>;
// The platform layer does not know the app's log writer: the app installs it here (or passes a
// sink to each decoder). Until then, lines go to standard error.
void SetDefaultDecoderLogSink(DecoderLogSink sink);
DecoderLogSink DefaultDecoderLogSink();

// The stored parameter sets of a stream and what they describe.
struct FormatDescription {
  bool hevc = false;
  SequenceInfo sequence;
};

// An HEVC stream of one picture: VPS, SPS, PPS and one IDR picture, without start codes.
struct ProbeStream {
  std::array<std::vector<uint8_t>, 4> units;
};

class VideoDecoder {
public:
  struct Options {
    int sliceThreads = 0;       // 0: two per 1080p's worth of pixels, at most the cores (8)
    bool hardware = true;       // VA-API where a device opens
    std::string hardwareDevice; // the render node; empty: the machine's first
  };
  using FrameCallback =
      std::function<void(const VideoFrame& frame, uint32_t frameId, uint32_t decodeUs)>;

  VideoDecoder();
  explicit VideoDecoder(Options options);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // True when a picture came out during the call. Calls onFrameDecoded or onDecodeFailure
  // before it returns. Call from one thread (the monitor's decode queue).
  bool Decode(std::span<const uint8_t> data, uint32_t frameId, uint32_t flags);
  // Drops the decoding session and the format description; parameter sets and counters stay.
  void Invalidate();

  FrameCallback onFrameDecoded;
  std::function<void()> onDecodeFailure;

  // Read from any thread (the statistics).
  double DecodeFPS() const { return decodeFps_.load(std::memory_order_relaxed); }
  uint64_t TotalDecoded() const { return totalDecoded_.load(std::memory_order_relaxed); }
  uint64_t TotalFailed() const { return totalFailed_.load(std::memory_order_relaxed); }
  bool IsHardware() const { return isHardware_.load(std::memory_order_relaxed); }
  uint32_t LastDecodeTimeUs() const { return lastDecodeTimeUs_.load(std::memory_order_relaxed); }

  // Decode-thread state, for the owner and tests.
  bool IsInitialized() const { return context_ != nullptr; }
  int CurrentWidth() const { return currentWidth_; }
  int CurrentHeight() const { return currentHeight_; }
  int SessionsCreated() const { return sessionsCreated_; }
  // The layout pictures are delivered in for the current stream format.
  PixelFormat OutputFormat() const;

  void SetLogSink(DecoderLogSink sink) { log_ = std::move(sink); }
  // Seconds on a monotonic clock; replaceable so the failure throttle can be tested.
  void SetClock(std::function<double()> now) {
    now_ = std::move(now);
    lastFPSTime_ = now_();
  }

  // Whether this machine decodes the two demanding HEVC variants; each probed once per process.
  static bool SupportsHardware444();
  static bool SupportsHardware10Bit();
  static const ProbeStream& Probe444Stream();
  static const ProbeStream& Probe10BitStream();
  // Decodes `stream` on the GPU behind `devicePath` (the machine's first render node when
  // empty); true only when the GPU itself made a picture in `pixelFormat`'s layout.
  static bool ProbeHardwareDecode(const ProbeStream& stream, PixelFormat pixelFormat,
                                  std::string_view name,
                                  const DecoderLogSink& log = DefaultDecoderLogSink(),
                                  const std::string& devicePath = {});

  // Slice threads for pictures of this size when the options leave it open: two per 1080p's
  // worth of pixels, at most the cores this process may use (and 8).
  static int SliceThreadsFor(int width, int height);
  static std::string HexBytes(std::span<const uint8_t> bytes);

private:
  // decode's steps.
  void FollowStreamFlags(uint32_t flags);
  bool TakeParameterSets(const std::vector<std::span<const uint8_t>>& units,
                         std::vector<std::span<const uint8_t>>& pictures);
  std::optional<std::vector<uint8_t>>* ParameterSetSlot(int type, const char*& name);
  bool ReadySession(bool changed);
  bool BuildPacket(const std::vector<std::span<const uint8_t>>& pictures, bool changed);
  bool DecodePacket();
  bool CreateFormatDescription();
  bool CreateDecompressionSession();
  void DestroySession();
  void HandleOutput(int status, AVFrame* frame);
  VideoFrame MakeOutputFrame(AVFrame* decoded);
  void Log(const std::string& line, bool debug = false) const;

  Options options_;
  DecoderLogSink log_;
  std::function<double()> now_;

  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* downloaded_ = nullptr; // a hardware picture read back
  SwsContext* sws_ = nullptr;
  std::unique_ptr<VaapiDevice> vaapi_;
  bool vaapiTried_ = false; // opened at the first session only: a missing device stays missing
  std::optional<FormatDescription> formatDescription_;
  std::optional<FormatDescription> sessionFormat_; // what the open session was built for
  bool sessionNeedsParameterSets_ = false;
  int currentWidth_ = 0;
  int currentHeight_ = 0;
  int sessionsCreated_ = 0;
  bool isHEVC_ = false;
  bool is444_ = false;
  bool is10Bit_ = false;
  bool isHdr10_ = false;
  std::optional<std::vector<uint8_t>> spsData_;
  std::optional<std::vector<uint8_t>> ppsData_;
  std::optional<std::vector<uint8_t>> vpsData_;
  std::vector<uint8_t> packetBytes_;

  double lastRecoveryRequest_ = 0;
  double decodeStartTime_ = 0;
  bool emittedThisCall_ = false;
  uint64_t frameCount_ = 0;
  double lastFPSTime_ = 0;
  uint32_t currentFrameId_ = 0;

  std::atomic<double> decodeFps_{0};
  std::atomic<uint64_t> totalDecoded_{0};
  std::atomic<uint64_t> totalFailed_{0};
  std::atomic<bool> isHardware_{true};
  std::atomic<uint32_t> lastDecodeTimeUs_{0};
};

} // namespace Quorvane::Video
