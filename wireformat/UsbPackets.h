#pragma once
// The bridge frame and the USB packets it carries between the capture server and the app, plus
// the URB status codes and their translation for the far side. Everything is packed
// little-endian; nothing here owns a socket or a device.

#include "wireformat/ByteOrder.h"
#include "wireformat/Envelope.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Usb {

inline constexpr uint32_t kFrameMagic = 0x51555342; // the bytes "BSUQ" read little-endian
// A packet's own head starts with the stream envelope's magic word.
inline constexpr uint32_t kPacketMagic = WireFormat::kEnvelopeMagic;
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

// Field access on raw bytes, all little-endian; callers check the bounds.
using WireFormat::LoadLe16;
using WireFormat::LoadLe32;
using WireFormat::LoadLe64;
using WireFormat::StoreLe16;
using WireFormat::StoreLe32;
using WireFormat::StoreLe64;

// A bridge frame's own 8-byte head: the frame magic and the length of the packet it carries.
inline void WriteFrameHead(uint8_t* out, uint32_t frameLength) {
  StoreLe32(out, kFrameMagic);
  StoreLe32(out + 4, frameLength);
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
