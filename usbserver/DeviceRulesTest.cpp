/*
 * Checks the device policy, the root capture rules and the JSON output without any USB hardware.
 * The policy table builds configuration descriptors in memory, fills an entry from each row and
 * compares the entry after the policy has run. The other tests set facts or entries by hand and
 * call the rules directly. Several expectations depend on a default entry being capturable and
 * having an empty reason.
 */
#include "usbserver/DeviceRules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

namespace Quorvane::Usb {
namespace DeviceRulesTestLocal {
namespace {

// In the first byte of an interface, 0x10 means number 0, alternate setting 1.
std::vector<uint8_t> Config(std::vector<std::array<uint8_t, 4>> interfaces) {
  // each: number/alt, class, subclass, protocol (alt in the high nibble of the first byte)
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (auto& i : interfaces) {
    std::vector<uint8_t> d = {9,    4, uint8_t(i[0] & 0xF), uint8_t(i[0] >> 4), 0, i[1], i[2],
                              i[3], 0};
    c.insert(c.end(), d.begin(), d.end());
  }
  // The total length has to be patched in, since a total of 0 makes the walk return before
  // visiting anything. Two interfaces give 9 + 18 = 27. Only the low byte is written, so the
  // helper holds for at most 27 interfaces (252 bytes).
  c[2] = uint8_t(c.size());
  return c;
}

// Rows are filled by position, so the field order must match the table. The name is only printed
// on failure.
struct PolicyRow {
  const char* name;
  uint16_t vendor, product;
  uint8_t cls, sub, proto;
  std::vector<std::array<uint8_t, 4>> interfaces;
  bool builtin;
  bool refused;
  const char* reason;
};

// The rows pin down precedence as well as single rules. The tablet and the wheel are boot mice by
// interface yet are not refused, because the creative device check comes first. Product 0xC077
// lies below the listed range and is refused. Audio together with NCM must report the network
// adapter, and the 0x17E9 device is refused by vendor although its storage interface alone would
// prompt.
TEST(DeviceRules, PolicyTable) {
  const PolicyRow rows[] = {
      {"boot keyboard", 0x1234, 1, 0, 0, 0, {{0, 3, 1, 1}}, false, true, "keyboard or mouse"},
      {"keyboard plus HID", 0x1234, 1, 0, 0, 0, {{0, 3, 1, 1}, {1, 3, 0, 0}}, false, false, ""},
      {"built-in trackpad", 0x05AC, 2, 3, 1, 2, {}, true, true, "built-in keyboard or mouse"},
      {"display adapter", 0x17E9, 1, 0, 0, 0, {{0, 8, 6, 0x50}}, false, true, "display adapter"},
      {"audio",
       0x1234,
       2,
       0,
       0,
       0,
       {{0, 1, 1, 0}, {1, 1, 2, 0}},
       false,
       true,
       "audio or video device"},
      {"audio and NCM",
       0x1234,
       3,
       0,
       0,
       0,
       {{0, 1, 1, 0}, {1, 2, 13, 0}},
       false,
       true,
       "network adapter"},
      {"mass storage", 0x0781, 1, 0, 0, 0, {{0, 8, 6, 0x50}}, false, false, ""},
      {"vendor class", 0x1234, 4, 255, 0, 0, {{0, 255, 0, 0}}, false, false, ""},
      {"hub", 0x1234, 5, 9, 0, 0, {{0, 9, 0, 0}}, false, true, "USB hub"},
      {"audio only in alt 1",
       0x1234,
       6,
       0,
       0,
       0,
       {{0, 3, 0, 0}, {0x10, 1, 1, 0}},
       false,
       false,
       ""},
      {"tablet", 0x056A, 7, 0, 0, 0, {{0, 3, 1, 2}}, false, false, ""},
      {"logitech wheel", 0x046D, 0xC629, 0, 0, 0, {{0, 3, 1, 2}}, false, false, ""},
      {"logitech mouse", 0x046D, 0xC077, 0, 0, 0, {{0, 3, 1, 2}}, false, true, "keyboard or mouse"},
      {"device-level mouse", 0x1234, 8, 3, 1, 2, {}, false, true, "keyboard or mouse"},
      {"device-level RNDIS", 0x1234, 9, 239, 4, 1, {}, false, true, "network adapter"},
  };
  for (const auto& r : rows) {
    // A fresh entry for each row keeps a refusal from leaking into the next one.
    UsbDeviceEntry e;
    e.vendorId = r.vendor;
    e.productId = r.product;
    e.deviceClass = r.cls;
    e.deviceSubClass = r.sub;
    e.deviceProtocol = r.proto;
    e.builtin = r.builtin;
    auto config = Config(r.interfaces);
    // This overload passes default facts, so all the optional flags are false: the vendor class
    // row ends at prompt, which leaves its entry unchanged.
    DeviceRules::ApplyDevicePolicy(e, config.data(), config.size());
    EXPECT_EQ(e.policyRefused, r.refused) << r.name;
    EXPECT_EQ(e.capturable, !r.refused) << r.name;
    EXPECT_EQ(e.reason, r.reason) << r.name;
  }
  // The same bytes as in the alternate setting row, where audio was not refused: the class search
  // does see setting 1, while the policy list leaves it out.
  auto config = Config({{0, 3, 0, 0}, {0x10, 1, 1, 0}});
  EXPECT_TRUE(DeviceRules::ConfigHasInterfaceClass(config.data(), config.size(), 1));
}

// One facts object is changed step by step, so earlier settings stay in force:
// vendorClassAutoShare is still true when the class becomes 3, but it has no say there.
TEST(DeviceRules, TierTexts) {
  QuorvaneUsbDeviceFacts f;
  f.deviceClass = 255;
  EXPECT_EQ(QuorvaneUsbPolicyTier(f), kTierPrompt);
  f.vendorClassAutoShare = true;
  EXPECT_EQ(QuorvaneUsbPolicyTier(f), kTierAutoShare);
  f.deviceClass = 3;
  // Subclass and protocol are still 0, so this is not a boot device and only keepHidLocal makes
  // the tier never.
  f.keepHidLocal = true;
  EXPECT_EQ(QuorvaneUsbPolicyTier(f), kTierNever);
  // 7 is no tier and no refusal code, so both calls take their default branch.
  EXPECT_STREQ(QuorvaneUsbTierText(7), "prompt");
  EXPECT_STREQ(QuorvaneUsbRefusalText(7), "");
  // 0x12 keeps 2 in its low four bits. 3 has both low bits set but equals neither 1 nor 2.
  EXPECT_TRUE(DeviceRules::PortStatusIsBuiltIn(0x12));
  EXPECT_FALSE(DeviceRules::PortStatusIsBuiltIn(3));
}

TEST(DeviceRules, RootCaptureRules) {
  UsbDeviceEntry held;
  // A reason without policyRefused means the device is held by something else: capture turns from
  // false to true and takeover is set.
  held.reason = "held by driver usb-storage (interface 0)";
  held.capturable = false;
  DeviceRules::ApplyRootCaptureRules(held);
  EXPECT_TRUE(held.capturable);
  EXPECT_TRUE(held.takeover);
  UsbDeviceEntry free;
  DeviceRules::ApplyRootCaptureRules(free);
  EXPECT_TRUE(free.capturable);
  EXPECT_FALSE(free.takeover);
  UsbDeviceEntry builtin;
  builtin.builtin = true;
  // Both marks are set to show that the built-in rule is tried before the refusal and replaces its
  // reason.
  builtin.policyRefused = true;
  builtin.reason = "built-in keyboard or mouse";
  DeviceRules::ApplyRootCaptureRules(builtin);
  EXPECT_FALSE(builtin.capturable);
  EXPECT_EQ(builtin.reason, "built-in device");
  UsbDeviceEntry hub;
  hub.deviceClass = 9;
  DeviceRules::ApplyRootCaptureRules(hub);
  EXPECT_EQ(hub.reason, "hub");
  UsbDeviceEntry refused;
  refused.policyRefused = true;
  // No rule replaces the text here, so the policy's reason must survive.
  refused.reason = "network adapter";
  DeviceRules::ApplyRootCaptureRules(refused);
  EXPECT_FALSE(refused.capturable);
  EXPECT_FALSE(refused.takeover);
  EXPECT_EQ(refused.reason, "network adapter");
}

TEST(DeviceRules, DevicesJson) {
  EXPECT_EQ(DeviceRules::DevicesJson({}), nlohmann::json::array());
  EXPECT_EQ(DeviceRules::DevicesText({}), "[]\n");
  UsbDeviceEntry a;
  a.id = "0x01200000";
  // Covers a two-byte UTF-8 character, which stays as it is, and a quote, a tab and a control
  // byte, which must be escaped.
  a.description = "Ac\xC3\xA9 \"x\"\t\x01";
  a.vendorId = 1;
  a.productId = 2;
  a.deviceClass = 8;
  a.speed = 3;
  // The copy differs only in what is set below, so the serial member shows up in the second object
  // alone.
  UsbDeviceEntry b = a;
  b.description = "\\";
  b.serial = "S1";
  b.capturable = false;
  b.reason = "hub";
  // The wire keys peers read; "serial" only where the device has one.
  const nlohmann::json want = nlohmann::json::parse(
      "[{\"id\":\"0x01200000\",\"description\":\"Ac\xC3\xA9 \\\"x\\\"\\t\\u0001\","
      "\"vendorId\":1,\"productId\":2,\"deviceClass\":8,\"speed\":3,\"capturable\":true,"
      "\"reason\":\"\",\"takeover\":false,\"hid\":false,\"builtin\":false},"
      "{\"id\":\"0x01200000\",\"description\":\"\\\\\",\"vendorId\":1,\"productId\":2,"
      "\"deviceClass\":8,\"speed\":3,\"capturable\":false,\"reason\":\"hub\","
      "\"takeover\":false,\"hid\":false,\"builtin\":false,\"serial\":\"S1\"}]");
  // Comparing parsed values ignores member order; the exact text comparison further down is what
  // fixes it.
  EXPECT_EQ(DeviceRules::DevicesJson({a, b}), want);
  // The printed list: the same value, one device a line, members in their fixed order.
  const std::string text = DeviceRules::DevicesText({a, b});
  EXPECT_EQ(nlohmann::json::parse(text), want) << text;
  EXPECT_EQ(text,
            "[\n {\"id\":\"0x01200000\",\"description\":\"Ac\xC3\xA9 \\\"x\\\"\\t\\u0001\","
            "\"vendorId\":1,\"productId\":2,\"deviceClass\":8,\"speed\":3,\"capturable\":true,"
            "\"reason\":\"\",\"takeover\":false,\"hid\":false,\"builtin\":false},\n"
            " {\"id\":\"0x01200000\",\"description\":\"\\\\\",\"vendorId\":1,\"productId\":2,"
            "\"deviceClass\":8,\"speed\":3,\"capturable\":false,\"reason\":\"hub\","
            "\"takeover\":false,\"hid\":false,\"builtin\":false,\"serial\":\"S1\"}\n]\n");
}

// String descriptors are the device's to write: bytes that are not UTF-8 become U+FFFD in the
// printed list instead of making it text no JSON reader takes.
TEST(DeviceRules, DescriptorTextThatIsNotUtf8IsReplaced) {
  const std::string r = "\xEF\xBF\xBD"; // U+FFFD
  UsbDeviceEntry e;
  e.id = "0x01100000";
  // Neither byte can start a UTF-8 sequence, so each one becomes its own U+FFFD.
  e.description = "Pad \xFF\xFE";
  // The first two bytes of a three-byte sequence, cut off by the end of the string, collapse into
  // a single U+FFFD.
  e.serial = "S\xE2\x82";
  // With a strict dump, this call would already throw, before the parse below.
  const std::string text = DeviceRules::DevicesText({e});
  nlohmann::json listed;
  ASSERT_NO_THROW(listed = nlohmann::json::parse(text)) << text;
  EXPECT_EQ(listed[0]["description"], "Pad " + r + r);
  EXPECT_EQ(listed[0]["serial"], "S" + r);
  EXPECT_EQ(listed[0]["id"], "0x01100000");
}

} // namespace
} // namespace DeviceRulesTestLocal
} // namespace Quorvane::Usb
