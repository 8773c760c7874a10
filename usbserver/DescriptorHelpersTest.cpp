/*
 * Checks the descriptor walks and rewrites against hand-built byte arrays, and the id, location
 * and speed helpers against tables of expected values. Config places Iface and Ep records behind a
 * nine-byte head and fills in the total length, so a test starts from a consistent configuration
 * and damages one thing to reach a refusal. The tests share no state.
 */
#include "usbserver/DescriptorHelpers.h"
#include "usbserver/UsbBackend.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Quorvane::Usb {
namespace {

std::vector<uint8_t> Config(std::vector<std::vector<uint8_t>> descriptors) {
  // The power byte 225 is chosen so that four times its value passes the cap of 250 in the
  // downgrade test.
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 225};
  for (auto& d : descriptors)
    c.insert(c.end(), d.begin(), d.end());
  c[2] = uint8_t(c.size());
  c[3] = uint8_t(c.size() >> 8);
  return c;
}
std::vector<uint8_t> Iface(uint8_t n, uint8_t alt, uint8_t cls, uint8_t sub, uint8_t proto) {
  // The endpoint count is fixed at 2; the walks do not read it, so tests can attach any number of
  // endpoints.
  return {9, 4, n, alt, 2, cls, sub, proto, 0};
}
std::vector<uint8_t> Ep(uint8_t addr, uint8_t attr, uint16_t mps) {
  // The packet size is stored low byte first: 512 becomes 00 02.
  return {7, 5, addr, attr, uint8_t(mps), uint8_t(mps >> 8), 0};
}

TEST(DescriptorHelpers, FindsBotInterfaces) {
  auto flash = Config({Iface(0, 0, 8, 6, 0x50), Ep(0x81, 2, 512), Ep(0x02, 2, 512)});
  ASSERT_EQ(QuorvaneUsbFindBotInterfaces(flash),
            (std::vector<QuorvaneUsbBotInterface>{{0, 0x81, 0x02}}));
  auto twoIn =
      Config({Iface(0, 0, 8, 6, 0x50), Ep(0x81, 2, 512), Ep(0x83, 2, 512), Ep(0x02, 2, 512)});
  EXPECT_EQ(QuorvaneUsbFindBotInterfaces(twoIn)[0].bulkIn, 0x81);
  auto noOut = Config({Iface(0, 0, 8, 6, 0x50), Ep(0x81, 2, 512)});
  EXPECT_TRUE(QuorvaneUsbFindBotInterfaces(noOut).empty());
  // The UAS alternate has two bulk endpoints of its own, yet the result must hold one entry,
  // because only alternate setting 0 opens a candidate.
  auto uasAlt = Config({Iface(0, 0, 8, 6, 0x50),
                        Ep(0x81, 2, 512),
                        Ep(0x02, 2, 512),
                        Iface(0, 1, 8, 6, 0x62),
                        Ep(0x83, 2, 1024),
                        {4, 0x24, 1, 0},
                        {6, 0x30, 15, 0, 0, 0},
                        Ep(0x04, 2, 1024)});
  EXPECT_EQ(QuorvaneUsbFindBotInterfaces(uasAlt).size(), 1u);
  auto truncated = flash;
  // Leaves six of the OUT endpoint's seven bytes, so the walk stops before it and the interface
  // has no OUT side.
  truncated.pop_back();
  EXPECT_TRUE(QuorvaneUsbFindBotInterfaces(truncated).empty());
}

TEST(DescriptorHelpers, CbwMatchesByLengthSignatureAndEndpoint) {
  std::vector<QuorvaneUsbBotInterface> list = {{0, 0x81, 0x02}};
  std::vector<uint8_t> cbw(31, 0);
  std::memcpy(cbw.data(), "USBC", 4);
  EXPECT_TRUE(QuorvaneUsbBotInterfaceForCbw(list, 0x02, cbw.data(), 31).has_value());
  EXPECT_FALSE(QuorvaneUsbBotInterfaceForCbw(list, 0x03, cbw.data(), 31).has_value());
  cbw.push_back(0);
  EXPECT_FALSE(QuorvaneUsbBotInterfaceForCbw(list, 0x02, cbw.data(), 32).has_value());
  // Byte 32 is still in the vector, but the call passes 31, so the signature alone causes this
  // refusal.
  cbw[0] = 'X';
  EXPECT_FALSE(QuorvaneUsbBotInterfaceForCbw(list, 0x02, cbw.data(), 31).has_value());
}

TEST(DescriptorHelpers, EndpointMaxPacketIsTheLargestOfItsSettings) {
  const auto flash = Config({Iface(0, 0, 8, 6, 0x50), Ep(0x81, 2, 512), Ep(0x02, 2, 512)});
  // A second setting with the same OUT address and larger packets; high-bandwidth bits set.
  const auto twoSettings =
      Config({Iface(0, 0, 8, 6, 0x50), Ep(0x81, 2, 512), Ep(0x02, 2, 64), Iface(0, 1, 8, 6, 0x50),
              Ep(0x81, 2, 512), Ep(0x02, 2, 0x1800 | 1024)});
  auto truncated = flash;
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<uint8_t> config;
    uint8_t address;
    uint16_t expected;
  } cases[] = {
      {"bulk OUT", flash, 0x02, 512},
      {"bulk IN", flash, 0x81, 512},
      {"absent", flash, 0x03, 0},
      {"direction is part of the address", flash, 0x82, 0},
      {"largest over settings, size bits only", twoSettings, 0x02, 1024},
      {"truncated configuration", truncated, 0x02, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuorvaneUsbEndpointMaxPacket(c.config, c.address), c.expected) << c.name;
}

TEST(DescriptorHelpers, ResetAndClearHaltSetups) {
  uint8_t s[8];
  QuorvaneUsbBotResetSetup(3, s);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 8), (std::vector<uint8_t>{0x21, 0xFF, 0, 0, 3, 0, 0, 0}));
  QuorvaneUsbClearHaltSetup(0x81, s);
  EXPECT_EQ(std::vector<uint8_t>(s, s + 8), (std::vector<uint8_t>{2, 1, 0, 0, 0x81, 0, 0, 0}));
}

TEST(DescriptorHelpers, StripsUasAlternatesAndDowngrades) {
  auto config = Config({Iface(0, 0, 8, 6, 0x50),
                        Ep(0x81, 2, 1024),
                        {6, 0x30, 0, 0, 0, 0},
                        Ep(0x02, 2, 1024),
                        {6, 0x30, 0, 0, 0, 0},
                        Iface(0, 1, 8, 6, 0x62),
                        Ep(0x83, 2, 1024),
                        {4, 0x24, 1, 0},
                        {6, 0x30, 15, 0, 0, 0},
                        Iface(1, 0, 1, 2, 0),
                        Ep(0x85, 1 | 4, 1024),
                        {6, 0x30, 3, 0, 0, 0}});
  auto stripped = config;
  ASSERT_TRUE(QuorvaneUsbStripUasAlternates(stripped));
  EXPECT_EQ(size_t(stripped[2] | (stripped[3] << 8)), stripped.size());
  // The alternate interface, its endpoint, the four-byte class record and the companion go: 92 -
  // 26 = 66 bytes.
  EXPECT_EQ(stripped.size(), config.size() - 9 - 7 - 4 - 6);

  std::vector<uint8_t> device = {18, 1, 0x20, 0x03, 0, 0, 0, 9, 1, 2, 3, 4, 0, 1, 1, 2, 3, 1};
  // Starts from the unstripped configuration, so the downgrade has to remove the UAS alternate
  // itself.
  auto down = config;
  ASSERT_TRUE(QuorvaneUsbDowngradeToHighSpeed(device, down));
  EXPECT_EQ(device[2], 0x00);
  EXPECT_EQ(device[3], 0x02);
  EXPECT_EQ(device[7], 64);
  EXPECT_EQ(down[8], 250); // 225 * 4 capped
  auto bot = QuorvaneUsbFindBotInterfaces(down);
  ASSERT_EQ(bot.size(), 1u);
  // Bulk 1024 -> 512; isochronous 1024 with bMaxBurst 3 -> 0x1400; no companions left.
  size_t off = 0;
  // The counts prove that the loop met the endpoints; without them an empty walk would pass.
  int bulk = 0, iso = 0;
  while (off < down.size()) {
    const uint8_t* d = down.data() + off;
    EXPECT_NE(d[1], 0x30);
    if (d[1] == 5) {
      uint16_t mps = uint16_t(d[4] | (d[5] << 8));
      if ((d[3] & 3) == 2) {
        EXPECT_EQ(mps, 512);
        ++bulk;
      } else {
        EXPECT_EQ(mps, 0x1400);
        ++iso;
      }
    }
    off += d[0];
  }
  EXPECT_EQ(bulk, 2);
  EXPECT_EQ(iso, 1);

  // A configuration descriptor whose own bLength runs past the bytes is refused, not read past.
  std::vector<uint8_t> longHead = {200, 2, 9, 0, 1, 1, 0, 0x80, 50};
  // The total length of 9 matches the vector, so the refusal comes from the head's own length of
  // 200.
  EXPECT_FALSE(QuorvaneUsbStripUasAlternates(longHead));

  auto bad = config;
  // Flipping the lowest bit turns the stated total of 92 into 93, one more than the bytes present.
  bad[2] ^= 1;
  auto before = bad;
  EXPECT_FALSE(QuorvaneUsbStripUasAlternates(bad));
  // The device was already downgraded above but still has length 18 and type 1, so it is the
  // configuration that is refused.
  EXPECT_FALSE(QuorvaneUsbDowngradeToHighSpeed(device, bad));
  EXPECT_EQ(bad, before);
}

TEST(DeviceIds, FormParseAndSysfsNames) {
  uint32_t v = 0;
  // The prefix may be absent or in either case, and leading zeros do not matter.
  for (const char* text : {"0x00000001", "0X00000001", "1", "0x1"}) {
    ASSERT_TRUE(ParseId(text, v)) << text;
    EXPECT_EQ(v, 1u) << text;
  }
  // Refused are no digits, nine digits, a non-hex letter, a sign and a leading space.
  for (const char* text : {"", "0x", "0x123456789", "12g", "0x-1", " 1"})
    EXPECT_FALSE(ParseId(text, v)) << text;
  EXPECT_EQ(FormatId(0x01230000), "0x01230000");
  struct Row {
    const char* name;
    uint32_t devnum;
    uint32_t id;
  };
  // The top byte is the bus and each port takes the next four bits: 1-2.3 gives 01 23 00 00. A
  // seventh port or a port of 16 does not fit, so the device number is expected instead: 40 is
  // 0x28, giving 0x01000028.
  const Row rows[] = {
      {"1-2.3", 9, 0x01230000},          {"3-1", 2, 0x03100000},
      {"1-1.2.3.4.5.6", 40, 0x01123456}, {"1-1.2.3.4.5.6.7", 40, 0x01000028},
      {"2-16", 5, 0x02000005},           {"1-15.15", 5, 0x01FF0000},
  };
  for (const auto& r : rows) {
    auto id = UsbLocationIdFromSysName(r.name, r.devnum);
    ASSERT_TRUE(id.has_value()) << r.name;
    EXPECT_EQ(*id, r.id) << r.name;
  }
  // Bus 256 does not fit the top byte; the others are a root hub, an interface name or incomplete
  // port paths.
  for (const char* bad : {"usb1", "1-", "-1", "1-2.", "1-a", "1-2:1.0", "256-1"})
    EXPECT_FALSE(UsbLocationIdFromSysName(bad, 1).has_value()) << bad;
  EXPECT_EQ(SpeedCodeFromMbps(1.5), 1);
  EXPECT_EQ(SpeedCodeFromMbps(12), 2);
  EXPECT_EQ(SpeedCodeFromMbps(480), 3);
  EXPECT_EQ(SpeedCodeFromMbps(5000), 4);
  // Rates above 5000 share its code.
  EXPECT_EQ(SpeedCodeFromMbps(20000), 4);
}

} // namespace
} // namespace Quorvane::Usb
