#pragma once
// The bridge frame and the USB packets it carries between the capture server and the app, plus
// the URB status codes and their translation for the far side. Everything is packed
// little-endian; nothing here owns a socket or a device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Usb {

inline constexpr uint32_t kFrameMagic = 0x51555342; // the bytes "BSUQ" read little-endian
inline constexpr uint32_t kPacketMagic = 0x07DA7979;
inline constexpr size_t kFrameHeadSize = 8;
inline constexpr size_t kPacketHeaderSize = 12;
inline constexpr uint32_t kMinFrameLength = 12;
inline constexpr uint32_t kMaxFrameLength = 131072;
inline constexpr uint32_t kMaxSendPayload = 65664;
inline constexpr uint32_t kMaxUrbLength = 65536;
inline constexpr uint32_t kMaxDevices = 16;
inline constexpr size_t kArrivalRecordSize = 250;
inline constexpr size_t kControlPayloadSize = 16;
inline constexpr size_t kUrbRequestHeadSize = 32;
inline constexpr size_t kUrbResponseHeadSize = 24;
inline constexpr size_t kHeartbeatPayloadSize = 16;

enum UsbPacketType : uint16_t {
  kPacketControl = 10,
  kPacketUrbRequest = 11,
  kPacketUrbResponse = 12,
  kPacketDeviceArrival = 13,
  kPacketHeartbeat = 14,
  kPacketUnused = 15,
  kPacketBotRequest = 16,
  kPacketBotResponse = 17,
  kPacketIntStream = 18,
  kPacketIntReport = 19,
};

struct QUORVANE_USB_PACKET_HEADER {
  uint32_t magic = 0;
  uint16_t type = 0;
  uint16_t reserved = 0;
  uint32_t length = 0;
};

// NTSTATUS values on the wire.
inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusInsufficientResources = 0xC000009A;
inline constexpr uint32_t kStatusDeviceNotConnected = 0xC000009D;
inline constexpr uint32_t kStatusIoTimeout = 0xC00000B5;
inline constexpr uint32_t kStatusNotSupported = 0xC00000BB;
inline constexpr uint32_t kStatusCancelled = 0xC0000120;

// URB status codes a back-end reports.
inline constexpr uint32_t kUrbSuccess = 0;
inline constexpr uint32_t kUrbStall = 0xC0000004;
inline constexpr uint32_t kUrbNoDevice = 0xC0000005;
inline constexpr uint32_t kUrbTimeout = 0xC0000006;
inline constexpr uint32_t kUrbFailed = 0xC0000007;
inline constexpr uint32_t kUrbOverrun = 0xC0000008;
inline constexpr uint32_t kUrbUnderrun = 0xC0000009;
inline constexpr uint32_t kUrbNotSupported = 0xC000000A;
inline constexpr uint32_t kUrbAborted = 0x00010000;

struct WireStatus {
  uint32_t ntStatus = 0;
  uint32_t usbdStatus = 0;
};
WireStatus TranslateUrbStatus(uint32_t urbStatus);

// Little-endian field access on raw bytes; callers check the bounds.
inline uint16_t GetU16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t GetU64(const uint8_t* p) {
  return GetU32(p) | (uint64_t(GetU32(p + 4)) << 32);
}
inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = uint8_t(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, uint32_t(v));
  PutU32(p + 4, uint32_t(v >> 32));
}

// The 20 bytes that precede a payload on the socket: frame head and packet header.
void BuildFrameHead(uint16_t type, uint32_t payloadLength, uint8_t out[20]);
std::vector<uint8_t> EncodeFrame(uint16_t type, const uint8_t* payload, size_t length);
inline std::vector<uint8_t> EncodeFrame(uint16_t type, const std::vector<uint8_t>& payload) {
  return EncodeFrame(type, payload.data(), payload.size());
}

enum class FrameCut {
  kNeedMore,  // not a whole frame yet
  kFrame,     // header, payload and consumed filled
  kBadMagic,  // link must drop
  kBadLength, // link must drop
  kBadHeader, // link must drop
};
struct FrameCutDetail {
  uint32_t frameMagic = 0;
  uint32_t frameLength = 0;
  QUORVANE_USB_PACKET_HEADER header;
};
// Looks at data[0, size) only. On kFrame, consumed is the whole frame's size.
FrameCut CutFrame(const uint8_t* data, size_t size, QUORVANE_USB_PACKET_HEADER& header,
                  std::vector<uint8_t>& payload, size_t& consumed,
                  FrameCutDetail* detail = nullptr);

struct UsbControl {
  uint32_t command = 0;
  uint32_t device = 0;
  uint32_t value = 0;
};
enum ControlCommand : uint32_t {
  kControlReannounce = 0,
  kControlEjected = 2,
  kControlReannounced = 3,
  kControlEjectHandled = 6,
};
std::vector<uint8_t> ControlPayload(uint32_t command, uint32_t device, uint32_t value);
bool ParseControl(const uint8_t* payload, size_t length, UsbControl& out);

struct UsbUrbRequest {
  uint64_t urbId = 0;
  uint32_t device = 0;
  uint8_t endpoint = 0;
  uint8_t transferType = 0;
  uint8_t direction = 0;
  uint32_t length = 0;
  uint32_t timeoutMs = 0;
  uint8_t setup[8] = {};
  const uint8_t* data = nullptr; // the bytes after the 32-byte head
  size_t dataSize = 0;
};
bool ParseUrbRequest(const uint8_t* payload, size_t length, UsbUrbRequest& out);
std::vector<uint8_t> UrbRequestPayload(uint64_t urbId, uint32_t device, uint8_t endpoint,
                                       uint8_t type, uint8_t direction, uint32_t length,
                                       uint32_t timeoutMs, const uint8_t setup[8],
                                       const uint8_t* outData = nullptr, size_t outSize = 0);

struct UsbUrbResponse {
  uint64_t urbId = 0;
  uint32_t device = 0;
  uint32_t ntStatus = 0;
  uint32_t actualLength = 0;
  uint32_t usbdStatus = 0;
  std::vector<uint8_t> data;
};
std::vector<uint8_t> UrbResponsePayload(uint64_t urbId, uint32_t device, uint32_t ntStatus,
                                        uint32_t actual, uint32_t usbdStatus,
                                        const uint8_t* data = nullptr, size_t size = 0);
bool ParseUrbResponse(const uint8_t* payload, size_t length, UsbUrbResponse& out);

struct UsbArrival {
  uint32_t device = 0;
  bool present = false;
  uint16_t vendorId = 0, productId = 0, bcdDevice = 0;
  uint8_t deviceClass = 0, deviceSubClass = 0, deviceProtocol = 0;
  uint8_t speed = 0, configurationCount = 0, flags = 0;
  std::string serial;
  std::vector<uint8_t> deviceDescriptor, configDescriptor;
};
inline constexpr uint8_t kArrivalSerialTrusted = 1;
// An arrival: the 250-byte record with the identity taken from an 18-byte device descriptor,
// followed by both descriptors.
std::vector<uint8_t> ArrivalPayload(uint32_t device, uint8_t speed, uint8_t flags,
                                    const std::string& serial,
                                    const std::vector<uint8_t>& deviceDescriptor,
                                    const std::vector<uint8_t>& configDescriptor);
std::vector<uint8_t> DeparturePayload(uint32_t device);
bool ParseArrival(const uint8_t* payload, size_t length, UsbArrival& out);

std::vector<uint8_t> HeartbeatPayload(uint64_t sequence, uint64_t timeMs);

// Letters, digits, '-', '.', '_' and at most 63 of them; the empty serial is valid.
bool QuorvaneUsbSerialIsValid(const char* serial);

} // namespace Quorvane::Usb
