/*
 * Pins the byte layout and acceptance limits of the bridge packets. Expected frames are written
 * out as hex text, so a change in field order, width or endianness shows up even if encoder and
 * parser change together. Other tests build a payload, parse it back and compare fields, or
 * hand-assemble raw frames to reach headers the encoder would not normally produce. The tests
 * share no state beyond the hex helper and can run in any order.
 */
#include "wireformat/UsbPackets.h"

#include <gtest/gtest.h>

namespace Quorvane::Usb {
namespace {

// Accumulates two digits per byte, high nibble first: "1C" gives 1, then 1 * 16 + 12 = 28. Spaces
// are skipped without resetting the count, so grouping is purely visual. The text must hold only
// hex digits and spaces, and a lone last digit yields no byte.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  unsigned v = 0;
  int digits = 0;
  for (const char* c = text; *c; ++c) {
    if (*c == ' ')
      continue;
    v = v * 16 + unsigned(isdigit(*c) ? *c - '0' : (tolower(*c) - 'a' + 10));
    if (++digits == 2) {
      out.push_back(uint8_t(v));
      v = 0;
      digits = 0;
    }
  }
  return out;
}

TEST(UsbPackets, FirstHeartbeatFrameIsTheWorkedExample) {
  // The frame length counts the 12-byte packet header plus the 16-byte payload, 28 or 0x1C, while
  // the header's own length is only the payload, 0x10. The time 5000 is 0x1388, stored as 88 13.
  auto frame = EncodeFrame(kPacketHeartbeat, HeartbeatPayload(0, 5000));
  EXPECT_EQ(frame, Hex("42535551 1C000000 7979DA07 0E00 0000 10000000 "
                       "0000000000000000 8813000000000000"));
}

TEST(UsbPackets, DepartureIs250BytesAllZeroButTheDevice) {
  auto d = DeparturePayload(7);
  // Stops the test on a wrong size, since the reads below rely on it.
  ASSERT_EQ(d.size(), 250u);
  EXPECT_EQ(LoadLe32(d.data()), 7u);
  for (size_t i = 4; i < d.size(); ++i)
    ASSERT_EQ(d[i], 0) << i;
  auto frame = EncodeFrame(kPacketDeviceArrival, d);
  // Here the frame length is 250 + 12 = 262, stored as 06 01 00 00, and the header length is 250,
  // or FA.
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 24),
            Hex("42535551 06010000 7979DA07 0D00 0000 FA000000 07000000"));
}

TEST(UsbPackets, ArrivalCarriesIdentitySerialAndDescriptors) {
  // Multi-byte descriptor fields are little-endian, so 0x81, 0x07 must come back as vendor 0x0781.
  std::vector<uint8_t> dd = {18,   1,    0,    2,    8,    6, 0x50, 64, 0x81,
                             0x07, 0x67, 0x55, 0x00, 0x01, 1, 2,    3,  1};
  std::vector<uint8_t> cd = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
  auto p = ArrivalPayload(3, 3, 1 | 8, "ABC-1", dd, cd);
  ASSERT_EQ(p.size(), 250u + 18 + 9);
  UsbArrival a;
  ASSERT_TRUE(ParseArrival(p.data(), p.size(), a));
  EXPECT_EQ(a.device, 3u);
  EXPECT_TRUE(a.present);
  EXPECT_EQ(LoadLe32(p.data() + 8), 3u);
  EXPECT_EQ(a.vendorId, 0x0781);
  EXPECT_EQ(a.productId, 0x5567);
  EXPECT_EQ(a.bcdDevice, 0x0100);
  EXPECT_EQ(a.deviceClass, 8);
  EXPECT_EQ(a.deviceSubClass, 6);
  EXPECT_EQ(a.deviceProtocol, 0x50);
  EXPECT_EQ(a.speed, 3);
  EXPECT_EQ(a.configurationCount, 1);
  EXPECT_EQ(a.flags, 9);
  EXPECT_EQ(a.serial, "ABC-1");
  EXPECT_EQ(a.deviceDescriptor, dd);
  EXPECT_EQ(a.configDescriptor, cd);
}

TEST(UsbPackets, FrameBoundaries) {
  struct Case {
    const char* name;
    uint32_t frameMagic;
    uint32_t frameLength;
    uint32_t headerMagic;
    uint16_t type;
    // A nonzero delta makes the two lengths disagree: frame length 16 leaves 4 payload bytes, but
    // the header then claims 3 or 5.
    int32_t headerLengthDelta; // header length = frameLength - 12 + delta
    FrameCut expected;
  };
  const Case cases[] = {
      {"empty packet", kFrameMagic, 12, kPacketMagic, 14, 0, FrameCut::kFrame},
      {"length 11", kFrameMagic, 11, kPacketMagic, 14, 0, FrameCut::kBadLength},
      {"largest", kFrameMagic, 131072, kPacketMagic, 11, 0, FrameCut::kFrame},
      {"length 131073", kFrameMagic, 131073, kPacketMagic, 11, 0, FrameCut::kBadLength},
      {"frame magic", 0x51555343, 12, kPacketMagic, 14, 0, FrameCut::kBadMagic},
      {"header magic", kFrameMagic, 12, 0x07DA797A, 14, 0, FrameCut::kBadHeader},
      {"type 9", kFrameMagic, 12, kPacketMagic, 9, 0, FrameCut::kBadHeader},
      {"type 15 is framed", kFrameMagic, 12, kPacketMagic, 15, 0, FrameCut::kFrame},
      {"type 20", kFrameMagic, 12, kPacketMagic, 20, 0, FrameCut::kBadHeader},
      {"header length short", kFrameMagic, 16, kPacketMagic, 10, -1, FrameCut::kBadHeader},
      {"header length long", kFrameMagic, 16, kPacketMagic, 10, 1, FrameCut::kBadHeader},
  };
  for (const auto& c : cases) {
    // Out-of-range lengths still get a 12-byte body, so the buffer holds a complete header and the
    // verdict comes from the length field, not from missing bytes.
    size_t body = c.frameLength >= 12 && c.frameLength <= 131072 ? c.frameLength : 12;
    std::vector<uint8_t> bytes(8 + body, 0);
    StoreLe32(bytes.data(), c.frameMagic);
    StoreLe32(bytes.data() + 4, c.frameLength);
    StoreLe32(bytes.data() + 8, c.headerMagic);
    StoreLe16(bytes.data() + 12, c.type);
    StoreLe16(bytes.data() + 14, 0xBEEF); // reserved is kept, never checked
    // Signed 64-bit arithmetic lets length 11 go to -1 before the cast wraps it to 0xFFFFFFFF.
    StoreLe32(bytes.data() + 16, uint32_t(int64_t(c.frameLength) - 12 + c.headerLengthDelta));
    QUORVANE_USB_PACKET_HEADER h;
    std::vector<uint8_t> payload;
    size_t used = 0;
    EXPECT_EQ(CutFrame(bytes.data(), bytes.size(), h, payload, used), c.expected) << c.name;
    if (c.expected == FrameCut::kFrame) {
      EXPECT_EQ(used, 8 + c.frameLength) << c.name;
      EXPECT_EQ(payload.size(), c.frameLength - 12) << c.name;
      EXPECT_EQ(h.reserved, 0xBEEF) << c.name;
      // One byte short of the whole frame waits for more.
      EXPECT_EQ(CutFrame(bytes.data(), bytes.size() - 1, h, payload, used), FrameCut::kNeedMore)
          << c.name;
    }
  }
  QUORVANE_USB_PACKET_HEADER h;
  std::vector<uint8_t> payload;
  size_t used = 0;
  // Seven bytes cannot hold the 8-byte frame head, so even a correct magic must wait.
  const uint8_t seven[7] = {0x42, 0x53, 0x55, 0x51, 12, 0, 0};
  EXPECT_EQ(CutFrame(seven, 7, h, payload, used), FrameCut::kNeedMore);
}

TEST(UsbPackets, PayloadMinimumsAreChecked) {
  std::vector<uint8_t> control = ControlPayload(2, 5, 0);
  UsbControl c;
  EXPECT_FALSE(ParseControl(control.data(), 15, c));
  // Sixteen bytes is a minimum, not an exact size: trailing bytes are accepted.
  control.resize(20, 0xAA);
  ASSERT_TRUE(ParseControl(control.data(), control.size(), c));
  EXPECT_EQ(c.command, 2u);
  EXPECT_EQ(c.device, 5u);

  uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  auto urb = UrbRequestPayload(0x1122334455667788ULL, 2, 0x81, 2, 1, 512, 1000, setup);
  UsbUrbRequest r;
  EXPECT_FALSE(ParseUrbRequest(urb.data(), 31, r));
  ASSERT_TRUE(ParseUrbRequest(urb.data(), urb.size(), r));
  EXPECT_EQ(r.urbId, 0x1122334455667788ULL);
  EXPECT_EQ(r.endpoint, 0x81);
  EXPECT_EQ(r.length, 512u);
  EXPECT_EQ(r.setup[6], 18);
  // The requested length of 512 is independent of the bytes carried, which are none here.
  EXPECT_EQ(r.dataSize, 0u);
}

TEST(UsbPackets, UrbResponseHeadAndStatusTable) {
  const uint8_t data[3] = {1, 2, 3};
  auto p = UrbResponsePayload(9, 2, 0, 3, 0, data, 3);
  // The 24-byte head is followed directly by the data, 27 bytes in all.
  EXPECT_EQ(p, Hex("0900000000000000 02000000 00000000 03000000 00000000 010203"));
  struct Row {
    uint32_t status, nt, usbd;
  };
  // Only stall and overrun keep their code in the second field. An underrun counts as success, and
  // an unlisted code falls back to the general failure status.
  const Row rows[] = {
      {0, 0, 0},
      {0xC0000004, 0xC0000001, 0xC0000004},
      {0xC0000005, 0xC000009D, 0},
      {0xC0000006, 0xC00000B5, 0},
      {0xC0000007, 0xC0000001, 0},
      {0xC0000008, 0xC0000001, 0xC0000008},
      {0xC0000009, 0, 0},
      {0xC000000A, 0xC00000BB, 0},
      {0x00010000, 0xC0000120, 0},
      {0x12345678, 0xC0000001, 0},
  };
  for (const auto& row : rows) {
    auto w = TranslateUrbStatus(row.status);
    EXPECT_EQ(w.ntStatus, row.nt) << std::hex << row.status;
    EXPECT_EQ(w.usbdStatus, row.usbd) << std::hex << row.status;
  }
}

TEST(UsbPackets, SerialValidity) {
  EXPECT_TRUE(QuorvaneUsbSerialIsValid(""));
  EXPECT_FALSE(QuorvaneUsbSerialIsValid(nullptr));
  EXPECT_TRUE(QuorvaneUsbSerialIsValid("Ab-9._z"));
  EXPECT_FALSE(QuorvaneUsbSerialIsValid("with blank"));
  // The longest accepted serial is 63 characters; the next line checks that one more is refused.
  EXPECT_TRUE(QuorvaneUsbSerialIsValid(std::string(63, 'a').c_str()));
  EXPECT_FALSE(QuorvaneUsbSerialIsValid(std::string(64, 'a').c_str()));
}

} // namespace
} // namespace Quorvane::Usb
