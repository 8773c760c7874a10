/*
 * Builds and parses the frames of the USB bridge and the payloads inside them. A frame is an
 * 8-byte head, a 12-byte packet header and the payload: EncodeFrame puts one together, and
 * CutFrame takes one off the front of received bytes and leaves the payload to the matching Parse
 * function. Payload records have fixed little-endian offsets, so a builder and its parser must
 * change together. The builders start from zeroed bytes, so a field left unset goes out as 0. The
 * parsers refuse a null or too short payload before they read from it.
 */
#include "wireformat/UsbPackets.h"

#include <cstring>

namespace Quorvane::Usb {

// An underrun is reported as plain success. Stall and overrun share one general failure status and
// are told apart by the second field, which is 0 for the rest; an unknown status becomes the
// general failure with 0.
WireStatus TranslateUrbStatus(uint32_t urbStatus) {
  switch (urbStatus) {
  case kUrbSuccess:
  case kUrbUnderrun:
    return {kStatusSuccess, 0};
  case kUrbStall:
    return {kStatusUnsuccessful, kUrbStall};
  case kUrbNoDevice:
    return {kStatusDeviceNotConnected, 0};
  case kUrbTimeout:
    return {kStatusIoTimeout, 0};
  case kUrbOverrun:
    return {kStatusUnsuccessful, kUrbOverrun};
  case kUrbNotSupported:
    return {kStatusNotSupported, 0};
  case kUrbAborted:
    return {kStatusCancelled, 0};
  default:
    return {kStatusUnsuccessful, 0};
  }
}

void BuildFrameHead(uint16_t type, uint32_t payloadLength, uint8_t out[20]) {
  // The outer length also counts the 12-byte packet header: a 24-byte payload gives 36 here and 24
  // at offset 16. CutFrame refuses a frame whose two lengths do not differ by exactly 12.
  WriteFrameHead(out, payloadLength + 12);
  StoreLe32(out + 8, kPacketMagic);
  StoreLe16(out + 12, type);
  StoreLe16(out + 14, 0);
  StoreLe32(out + 16, payloadLength);
}

std::vector<uint8_t> EncodeFrame(uint16_t type, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> frame(20 + length);
  BuildFrameHead(type, uint32_t(length), frame.data());
  if (length > 0)
    std::memcpy(frame.data() + 20, payload, length);
  return frame;
}

// On kNeedMore the caller tries again from the same start with more bytes. The magic and the
// length are judged as soon as the head is there, so a broken stream is refused without waiting
// for its body. Until a whole frame is accepted, consumed stays 0 and header and payload keep
// their old values, while detail receives the fields read so far.
FrameCut CutFrame(const uint8_t* data, size_t size, QUORVANE_USB_PACKET_HEADER& header,
                  std::vector<uint8_t>& payload, size_t& consumed, FrameCutDetail* detail) {
  consumed = 0;
  if (size < kFrameHeadSize)
    return FrameCut::kNeedMore;
  FrameCutDetail local;
  FrameCutDetail& d = detail ? *detail : local;
  d.frameMagic = LoadLe32(data);
  d.frameLength = LoadLe32(data + 4);
  if (d.frameMagic != kFrameMagic)
    return FrameCut::kBadMagic;
  if (d.frameLength < kMinFrameLength || d.frameLength > kMaxFrameLength)
    return FrameCut::kBadLength;
  // Subtracts from size, already known to cover the head, rather than adding to a length the peer
  // chose.
  if (size - kFrameHeadSize < d.frameLength)
    return FrameCut::kNeedMore;
  const uint8_t* p = data + kFrameHeadSize;
  d.header.magic = LoadLe32(p);
  d.header.type = LoadLe16(p + 4);
  d.header.reserved = LoadLe16(p + 6);
  d.header.length = LoadLe32(p + 8);
  if (d.header.magic != kPacketMagic || d.header.type < 10 || d.header.type > 19 ||
      d.header.length != d.frameLength - 12)
    return FrameCut::kBadHeader;
  header = d.header;
  // The frame length is counted from the packet header, so p + frameLength is the end of the
  // payload.
  payload.assign(p + kPacketHeaderSize, p + d.frameLength);
  consumed = kFrameHeadSize + d.frameLength;
  return FrameCut::kFrame;
}

std::vector<uint8_t> ControlPayload(uint32_t command, uint32_t device, uint32_t value) {
  std::vector<uint8_t> out(kControlPayloadSize, 0);
  StoreLe32(out.data(), command);
  StoreLe32(out.data() + 4, device);
  StoreLe32(out.data() + 8, value);
  return out;
}

bool ParseControl(const uint8_t* payload, size_t length, UsbControl& out) {
  if (!payload || length < kControlPayloadSize)
    return false;
  out.command = LoadLe32(payload);
  out.device = LoadLe32(payload + 4);
  out.value = LoadLe32(payload + 8);
  return true;
}

bool ParseUrbRequest(const uint8_t* payload, size_t length, UsbUrbRequest& out) {
  if (!payload || length < kUrbRequestHeadSize)
    return false;
  out.urbId = LoadLe64(payload);
  out.device = LoadLe32(payload + 8);
  out.endpoint = payload[12];
  out.transferType = payload[13];
  out.direction = payload[14];
  // Byte 15 is not read; UrbRequestPayload leaves it 0.
  out.length = LoadLe32(payload + 16);
  out.timeoutMs = LoadLe32(payload + 20);
  std::memcpy(out.setup, payload + 24, 8);
  // Borrowed, not copied: the payload must outlive the use of out. The size is whatever follows
  // the head and is not compared with the length field.
  out.data = payload + kUrbRequestHeadSize;
  out.dataSize = length - kUrbRequestHeadSize;
  return true;
}

std::vector<uint8_t> UrbRequestPayload(uint64_t urbId, uint32_t device, uint8_t endpoint,
                                       uint8_t type, uint8_t direction, uint32_t length,
                                       uint32_t timeoutMs, const uint8_t setup[8],
                                       const uint8_t* outData, size_t outSize) {
  std::vector<uint8_t> p(kUrbRequestHeadSize, 0);
  StoreLe64(p.data(), urbId);
  StoreLe32(p.data() + 8, device);
  p[12] = endpoint;
  p[13] = type;
  p[14] = direction;
  StoreLe32(p.data() + 16, length);
  StoreLe32(p.data() + 20, timeoutMs);
  // Without a setup packet its eight bytes stay 0.
  if (setup)
    std::memcpy(p.data() + 24, setup, 8);
  if (outData && outSize)
    p.insert(p.end(), outData, outData + outSize);
  return p;
}

std::vector<uint8_t> UrbResponsePayload(uint64_t urbId, uint32_t device, uint32_t ntStatus,
                                        uint32_t actual, uint32_t usbdStatus, const uint8_t* data,
                                        size_t size) {
  // Null data adds no bytes whatever size says. The actual count is written as given, independent
  // of how much data follows.
  std::vector<uint8_t> p(kUrbResponseHeadSize + (data ? size : 0), 0);
  StoreLe64(p.data(), urbId);
  StoreLe32(p.data() + 8, device);
  StoreLe32(p.data() + 12, ntStatus);
  StoreLe32(p.data() + 16, actual);
  StoreLe32(p.data() + 20, usbdStatus);
  if (data && size)
    std::memcpy(p.data() + kUrbResponseHeadSize, data, size);
  return p;
}

bool ParseUrbResponse(const uint8_t* payload, size_t length, UsbUrbResponse& out) {
  if (!payload || length < kUrbResponseHeadSize)
    return false;
  out.urbId = LoadLe64(payload);
  out.device = LoadLe32(payload + 8);
  out.ntStatus = LoadLe32(payload + 12);
  out.actualLength = LoadLe32(payload + 16);
  out.usbdStatus = LoadLe32(payload + 20);
  // Copied, unlike the request's data, so the response may outlive the payload.
  out.data.assign(payload + kUrbResponseHeadSize, payload + length);
  return true;
}

std::vector<uint8_t> ArrivalPayload(uint32_t device, uint8_t speed, uint8_t flags,
                                    const std::string& serial,
                                    const std::vector<uint8_t>& deviceDescriptor,
                                    const std::vector<uint8_t>& configDescriptor) {
  std::vector<uint8_t> p(kArrivalRecordSize, 0);
  StoreLe32(p.data(), device);
  StoreLe32(p.data() + 4, 1);
  StoreLe32(p.data() + 8, device);
  // 18 bytes is a full USB device descriptor: vendor, product and device release at 8, 10 and 12,
  // the class triple at 4 to 6, the configuration count at 17. With a shorter one these fields
  // stay 0, yet its bytes are still appended below.
  if (deviceDescriptor.size() >= 18) {
    const uint8_t* d = deviceDescriptor.data();
    StoreLe16(p.data() + 12, LoadLe16(d + 8));
    StoreLe16(p.data() + 14, LoadLe16(d + 10));
    StoreLe16(p.data() + 16, LoadLe16(d + 12));
    p[18] = d[4];
    p[19] = d[5];
    p[20] = d[6];
    p[22] = d[17];
  }
  p[21] = speed;
  p[23] = flags;
  // At most 63 bytes go into the 64-byte field, so a zero always ends the serial.
  std::memcpy(p.data() + 154, serial.data(), std::min<size_t>(serial.size(), 63));
  p.insert(p.end(), deviceDescriptor.begin(), deviceDescriptor.end());
  p.insert(p.end(), configDescriptor.begin(), configDescriptor.end());
  return p;
}

// The word at offset 4 stays 0, which ParseArrival reads as not present.
std::vector<uint8_t> DeparturePayload(uint32_t device) {
  std::vector<uint8_t> p(kArrivalRecordSize, 0);
  StoreLe32(p.data(), device);
  return p;
}

bool ParseArrival(const uint8_t* payload, size_t length, UsbArrival& out) {
  if (!payload || length < kArrivalRecordSize)
    return false;
  out.device = LoadLe32(payload);
  out.present = LoadLe32(payload + 4) != 0;
  out.vendorId = LoadLe16(payload + 12);
  out.productId = LoadLe16(payload + 14);
  out.bcdDevice = LoadLe16(payload + 16);
  out.deviceClass = payload[18];
  out.deviceSubClass = payload[19];
  out.deviceProtocol = payload[20];
  out.speed = payload[21];
  out.configurationCount = payload[22];
  out.flags = payload[23];
  // The bound of 64 stops the scan at the field's end when the peer sent no terminator.
  out.serial.assign(reinterpret_cast<const char*>(payload + 154),
                    strnlen(reinterpret_cast<const char*>(payload + 154), 64));
  // Cleared first so that a reused out does not keep the descriptors of an earlier device.
  out.deviceDescriptor.clear();
  out.configDescriptor.clear();
  // The split is fixed: the 18 bytes after the record are the device descriptor and the rest is
  // the configuration, which may be empty.
  if (out.present && length >= kArrivalRecordSize + 18) {
    out.deviceDescriptor.assign(payload + 250, payload + 268);
    out.configDescriptor.assign(payload + 268, payload + length);
  }
  return true;
}

std::vector<uint8_t> HeartbeatPayload(uint64_t sequence, uint64_t timeMs) {
  std::vector<uint8_t> p(kHeartbeatPayloadSize);
  StoreLe64(p.data(), sequence);
  StoreLe64(p.data() + 8, timeMs);
  return p;
}

bool QuorvaneUsbSerialIsValid(const char* serial) {
  if (!serial)
    return false;
  size_t n = 0;
  for (const char* c = serial; *c; ++c, ++n) {
    // Reached with n at 63 only for a 64th character, so 63 characters pass, as many as
    // ArrivalPayload copies. An empty serial passes too.
    if (n >= 63)
      return false;
    char ch = *c;
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
              ch == '-' || ch == '.' || ch == '_';
    if (!ok)
      return false;
  }
  return true;
}

} // namespace Quorvane::Usb
