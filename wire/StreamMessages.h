#pragma once

// The envelope, message types and packed little-endian records exchanged with the machine on the
// session's streams, their builders and their strict readers. Readers never read past the span
// they are given and say why they refused.

#include "wireformat/Envelope.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Quorvane::Stream {

// Every message travels in the shared envelope; the stream's names for its constants.
inline constexpr uint32_t kStreamMessageMagic = WireFormat::kEnvelopeMagic;
inline constexpr uint32_t kDgramVideoMagic = 0x07DA7980;
inline constexpr uint32_t kMaxStreamMessageBody = WireFormat::kMaxEnvelopeBody;

enum class StreamMessageType : uint8_t {
  video = 1,
  input = 2,
  command = 3,
  frameAck = 4,
  stats = 5,
  handshake = 6,
  tiledVideo = 7,
  audio = 8,
  micAudio = 9,
  unassigned10 = 10,
  hostLayout = 11,
  clientLayout = 12,
  webcamFrame = 13,
  pong = 14,
  clipboard = 15,
  unassigned16 = 16,
  unassigned17 = 17,
  peerName = 18,
  usb = 19,
};

// The case for 1..19, otherwise none.
std::optional<StreamMessageType> StreamMessageTypeFromRaw(uint8_t raw);
// False for the three values that name no message (10, 16, 17): they are dropped on receipt.
bool NamesMessage(StreamMessageType type);
const char* StreamMessageTypeName(StreamMessageType type);

enum class WireError : uint8_t {
  none,
  tooShort,     // fewer bytes than the record or the declared length needs
  tooLong,      // more bytes than the format allows, or a declared length over the limit
  badMagic,     // the leading magic word is wrong
  sizeMismatch, // a size field disagrees with the bytes present
  badValue,     // a field holds a value the format does not allow
};
const char* WireErrorName(WireError error);

template <class T> class WireResult {
public:
  WireResult(T value) : value_(std::move(value)) {} // NOLINT: implicit on success
  WireResult(WireError error) : error_(error) {}    // NOLINT: implicit on failure
  bool Ok() const { return error_ == WireError::none; }
  WireError Error() const { return error_; }
  const T& Value() const { return *value_; }
  const T* operator->() const { return &*value_; }

private:
  std::optional<T> value_;
  WireError error_ = WireError::none;
};

// Bits of a video frame's Flags word.
namespace VideoFlags {
inline constexpr uint32_t keyFrame = 1u << 0;
inline constexpr uint32_t hevc = 1u << 8;
inline constexpr uint32_t hostRestarting = 1u << 9;
inline constexpr uint32_t chroma444 = 1u << 10;
inline constexpr uint32_t tenBit = 1u << 11;
inline constexpr uint32_t hdr10 = 1u << 12;
inline constexpr uint32_t patchFrame = 1u << 13;
inline constexpr uint8_t Epoch(uint32_t flags) {
  return static_cast<uint8_t>(flags >> 16);
}
inline constexpr uint8_t Monitor(uint32_t flags) {
  return static_cast<uint8_t>(flags >> 24);
}
} // namespace VideoFlags

struct StreamMessageHeader {
  static constexpr size_t kSize = WireFormat::kEnvelopeSize;
  uint32_t magic = kStreamMessageMagic;
  uint32_t type = 0; // written as the full word; only the low byte is read on receipt
  uint32_t length = 0;
  uint64_t timestamp = 0;
  uint8_t TypeByte() const { return static_cast<uint8_t>(type); }
  void AppendTo(std::vector<uint8_t>& out) const;
  // Refuses fewer than 20 bytes, a wrong magic and a declared length over kMaxStreamMessageBody.
  static WireResult<StreamMessageHeader> Read(std::span<const uint8_t> bytes);
};

struct QuorvaneVideoHeader {
  static constexpr size_t kSize = 16;
  uint32_t frameId = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t flags = 0;
  uint32_t dataSize = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneVideoHeader> Read(std::span<const uint8_t> bytes);
};

struct QuorvaneDgramVideoHeader {
  static constexpr size_t kSize = 28;
  uint32_t magic = kDgramVideoMagic;
  uint32_t frameId = 0;
  uint32_t frameSize = 0;
  uint32_t fragOffset = 0;
  uint16_t fragCount = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t reserved = 0;
  uint32_t flags = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneDgramVideoHeader> Read(std::span<const uint8_t> bytes);
};

struct QuorvaneCommand {
  static constexpr size_t kSize = 8;
  uint16_t command = 0;
  uint16_t param1 = 0;
  uint16_t param2 = 0;
  uint16_t param3 = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneCommand> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneCommand&) const = default;
};

struct QuorvaneStats {
  static constexpr size_t kSize = 52;
  uint32_t encodeFps = 0;
  uint32_t bitrateBps = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t quality = 0;
  uint8_t mode = 0;
  uint8_t encoderType = 0;
  uint32_t frameCount = 0;
  uint32_t bytesSent = 0;
  uint16_t targetFps = 0;
  uint16_t displayHz = 0;
  uint32_t availBwBps = 0;
  uint32_t deliveredBps = 0;
  uint16_t rttMs = 0;
  uint16_t minRttMs = 0;
  uint16_t abrScalePct = 0;
  uint16_t transportKind = 0;
  uint32_t sendBacklogDrops = 0;
  uint32_t budgetBps = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneStats> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneStats&) const = default;
};

struct QuorvaneHandshake {
  static constexpr size_t kSize = 8;
  static constexpr uint16_t kClientProtocolVersion = 7;
  uint16_t protocolVersion = kClientProtocolVersion;
  uint16_t capabilities = 0;
  uint8_t codec = 0;
  uint8_t spare = 0;
  uint16_t capabilities2 = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneHandshake> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneHandshake&) const = default;
};

struct QuorvaneAudioHeader {
  static constexpr size_t kSize = 16;
  uint64_t timestamp = 0;
  uint32_t sampleRate = 0;
  uint8_t channels = 0;
  uint8_t frameDurationMs = 0;
  uint16_t dataSize = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneAudioHeader> Read(std::span<const uint8_t> bytes);
};

struct QuorvaneClipboardHeader {
  static constexpr size_t kSize = 16;
  uint8_t format = 0;
  uint8_t flags = 0;
  uint16_t sequence = 0;
  uint32_t totalSize = 0;
  uint32_t chunkOffset = 0;
  uint32_t chunkSize = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneClipboardHeader> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneClipboardHeader&) const = default;
};

struct QuorvaneMonitorLayout {
  static constexpr size_t kSize = 4;
  uint8_t monitorCount = 0;
  uint8_t activeCodec = 0;
  uint16_t reserved = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneMonitorLayout> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneMonitorLayout&) const = default;
};

struct QuorvaneMonitorDesc {
  static constexpr size_t kSize = 12;
  static constexpr size_t kShortSize = 10; // the machine may leave out refreshHz
  uint8_t monitorId = 0;
  uint8_t flags = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  int16_t left = 0;
  int16_t top = 0;
  uint16_t refreshHz = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneMonitorDesc> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneMonitorDesc&) const = default;
};

struct QuorvaneInputEvent {
  static constexpr size_t kSize = 8;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t data = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneInputEvent> Read(std::span<const uint8_t> bytes);
  bool operator==(const QuorvaneInputEvent&) const = default;
};

struct TiledFrameHead {
  static constexpr size_t kSize = 16;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t tileColumns = 0;
  uint8_t tileRows = 0;
  uint16_t tileCount = 0;
  void AppendTo(std::vector<uint8_t>& out) const; // unread bytes written as zero
  static WireResult<TiledFrameHead> Read(std::span<const uint8_t> bytes);
};

struct QuorvaneTileInfo {
  static constexpr size_t kSize = 16;
  uint8_t tileX = 0;
  uint8_t tileY = 0;
  uint16_t pixelX = 0;
  uint16_t pixelY = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t flags = 0;
  uint32_t dataSize = 0;
  void AppendTo(std::vector<uint8_t>& out) const;
  static WireResult<QuorvaneTileInfo> Read(std::span<const uint8_t> bytes);
};

// The two handshake words. The client always sets the fixed bits; their machine-side meaning is
// the machine's business.
namespace Capabilities {
inline constexpr uint16_t fixedClientBits = 0x0B9F;
inline constexpr uint16_t datagramVideo = 0x0400;
inline constexpr uint16_t tuning = 0x1000;
inline constexpr uint16_t identity = 0x2000;
inline constexpr uint16_t hevc444Decode = 0x4000;
inline constexpr uint16_t tenBitDecode = 0x8000;
// Second word.
inline constexpr uint16_t frameRepair = 0x0001;
inline constexpr uint16_t usbRedirection = 0x0002;

inline constexpr uint16_t ClientWord(bool hevc444, bool tenBit) {
  return static_cast<uint16_t>(fixedClientBits | identity | (hevc444 ? hevc444Decode : 0) |
                               (tenBit ? tenBitDecode : 0));
}
inline constexpr uint16_t ClientWord2(bool usbEnabled) {
  return static_cast<uint16_t>(frameRepair | (usbEnabled ? usbRedirection : 0));
}
} // namespace Capabilities

enum class StreamingMode : uint8_t { adaptive = 0, quality = 1, responsive = 2 };
std::optional<StreamingMode> StreamingModeFromRaw(uint32_t raw);

enum class HostCursorShape : uint16_t {
  arrow = 0,
  iBeam = 1,
  wait = 2,
  cross = 3,
  sizeNWSE = 4,
  sizeNESW = 5,
  sizeWE = 6,
  sizeNS = 7,
  sizeAll = 8,
  no = 9,
  hand = 10,
  appStarting = 11,
};
std::optional<HostCursorShape> HostCursorShapeFromRaw(uint16_t raw);

// ---- Builders: one complete message each, envelope included. ----

// The host's monotonic clock in nanoseconds, stamped into every envelope the client builds.
uint64_t HostClockTicks();

std::vector<uint8_t> MakeStreamMessage(StreamMessageType type, std::span<const uint8_t> body,
                                       uint64_t timestamp = HostClockTicks());
std::vector<uint8_t> MakeHelloMessage(uint16_t capabilities, uint16_t capabilities2, uint8_t codec,
                                      uint64_t timestamp = HostClockTicks());
inline constexpr size_t kDeviceNameField = 64;
inline constexpr size_t kMaxDeviceNameBytes = 63;
std::vector<uint8_t> MakeIdentityMessage(const std::array<uint8_t, 16>& clientId,
                                         std::string_view deviceName,
                                         uint64_t timestamp = HostClockTicks());
// Empty (no message) for an empty list; the caller keeps the list at 65535 records or fewer.
std::vector<uint8_t> MakeInputMessage(std::span<const QuorvaneInputEvent> events,
                                      uint64_t timestamp = HostClockTicks());
// The caller keeps the list at 255 entries or fewer.
std::vector<uint8_t> MakeMonitorLayoutMessage(std::span<const QuorvaneMonitorDesc> monitors,
                                              uint64_t timestamp = HostClockTicks());
std::vector<uint8_t> MakeFrameAckMessage(uint32_t frameId, uint32_t decodeUs,
                                         uint64_t timestamp = HostClockTicks());
std::vector<uint8_t> MakeCommandMessage(const QuorvaneCommand& command,
                                        uint64_t timestamp = HostClockTicks());

// ---- Readers of whole messages and bodies. ----

struct StreamMessageView {
  StreamMessageHeader header;
  std::span<const uint8_t> body;
  size_t consumed = 0; // envelope plus body
};
// The first message in bytes: tooShort when the envelope or the declared body has not all arrived.
WireResult<StreamMessageView> ReadStreamMessage(std::span<const uint8_t> bytes);

struct VideoFrameView {
  QuorvaneVideoHeader header;
  std::span<const uint8_t> data;
};
// Types 1 and 13: DataSize must equal the body length minus 16.
WireResult<VideoFrameView> ReadVideoBody(std::span<const uint8_t> body);

struct DgramVideoView {
  QuorvaneDgramVideoHeader header;
  std::span<const uint8_t> payload;
};
WireResult<DgramVideoView> ReadDgramVideo(std::span<const uint8_t> datagram);

struct AudioPacketView {
  QuorvaneAudioHeader header;
  std::span<const uint8_t> data;
};
// DataSize must match, SampleRate one of the Opus rates, Channels 1 to 8.
WireResult<AudioPacketView> ReadAudioBody(std::span<const uint8_t> body);

struct ClipboardChunkView {
  QuorvaneClipboardHeader header;
  std::span<const uint8_t> chunk;
};
WireResult<ClipboardChunkView> ReadClipboardBody(std::span<const uint8_t> body);

struct MonitorLayoutView {
  QuorvaneMonitorLayout layout;
  std::vector<QuorvaneMonitorDesc> monitors;
};
inline constexpr size_t kMaxHostMonitors = 4;
// The machine's layout: at most four entries of 12 or 10 bytes filling the body exactly.
WireResult<MonitorLayoutView> ReadHostLayoutBody(std::span<const uint8_t> body);
// The client's layout as the machine reads it: 12-byte entries filling the body exactly.
WireResult<MonitorLayoutView> ReadClientLayoutBody(std::span<const uint8_t> body);

struct TiledFrameView {
  TiledFrameHead head;
  std::vector<QuorvaneTileInfo> tiles;
  std::span<const uint8_t> data;
};
WireResult<TiledFrameView> ReadTiledVideoBody(std::span<const uint8_t> body);

// The count-prefixed input records; the count must fill the body exactly.
WireResult<std::vector<QuorvaneInputEvent>> ReadInputBody(std::span<const uint8_t> body);

struct FrameAck {
  uint32_t frameId = 0;
  uint32_t decodeUs = 0;
};
WireResult<FrameAck> ReadFrameAckBody(std::span<const uint8_t> body);

struct PeerName {
  std::array<uint8_t, 16> clientId{};
  std::string deviceName; // up to the first zero byte, malformed UTF-8 replaced
};
inline constexpr size_t kPeerNameBodySize = 80;
// At least 80 bytes; any extra bytes are ignored.
WireResult<PeerName> ReadPeerNameBody(std::span<const uint8_t> body);

} // namespace Quorvane::Stream
