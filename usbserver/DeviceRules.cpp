/*
 * Decides whether a USB device may be shared, and writes the device list as JSON. Raw
 * configuration bytes are walked into interface triples, which together with device-level facts
 * give a refusal code first and then a tier. A tier of never marks the device's entry as refused
 * and stores a reason. The root capture rules read that mark, so they have to run after the
 * policy. Nothing is kept between calls: results travel in return values and in the entry passed
 * in.
 */
#include "usbserver/DeviceRules.h"

#include <algorithm>

namespace Quorvane::Usb {
namespace {

// Calls visit(descriptor) for each descriptor of a configuration, stopping at a bad length.
template <typename Visit> void WalkConfig(const uint8_t* config, size_t length, Visit visit) {
  if (!config || length < 9)
    return;
  size_t total = size_t(config[2] | (config[3] << 8));
  if (total < 2)
    return;
  // The total the device claims counts only up to the bytes really held: a claim of 200 in a
  // 34-byte buffer ends the walk at 34.
  size_t end = std::min(total, length);
  size_t off = 0;
  while (off + 2 <= end) {
    const uint8_t* d = config + off;
    // A length of 0 would keep off in place for ever, and one past end would let visit read
    // outside the buffer. Descriptors visited before the bad one still count.
    if (d[0] < 2 || off + d[0] > end)
      return;
    if (!visit(d))
      return;
    off += d[0];
  }
}

// The length check is what lets callers read d[3] to d[7]; WalkConfig only guarantees that d[0]
// bytes are there.
bool IsInterface(const uint8_t* d) {
  return d[0] >= 9 && d[1] == 4;
}

// Class 2 needs the subclass, and for subclass 2 the protocol too: 2/2/255 matches, while 2/2/1
// does not and goes on to auto-share through InterfaceTier.
bool IsNetworkTriple(uint8_t c, uint8_t s, uint8_t p) {
  return (c == 2 && (s == 12 || s == 13 || s == 14)) || (c == 2 && s == 2 && p == 255) ||
         (c == 2 && s == 6) || (c == 239 && s == 4 && p == 1) || (c == 224 && s == 1 && p == 3);
}

bool IsBootHid(const QuorvaneUsbInterfaceClass& i) {
  return i.bInterfaceClass == 3 && i.bInterfaceSubClass == 1 &&
         (i.bInterfaceProtocol == 1 || i.bInterfaceProtocol == 2);
}

int InterfaceTier(const QuorvaneUsbInterfaceClass& i, const QuorvaneUsbDeviceFacts& f) {
  switch (i.bInterfaceClass) {
  case 1:
  case 9:
  case 14:
    return kTierNever;
  case 2:
  case 3:
  case 6:
  case 7:
  case 10:
  case 11:
    return kTierAutoShare;
  case 255:
    return f.vendorClassAutoShare ? kTierAutoShare : kTierPrompt;
  default:
    return kTierPrompt;
  }
}

} // namespace

// Only alternate setting 0 feeds the policy, so a class that appears just in another setting does
// not affect the tier. Null or malformed bytes give an empty or shortened list.
std::vector<QuorvaneUsbInterfaceClass> QuorvaneUsbPolicyInterfaces(const uint8_t* config,
                                                                   size_t length) {
  std::vector<QuorvaneUsbInterfaceClass> out;
  WalkConfig(config, length, [&](const uint8_t* d) {
    if (IsInterface(d) && d[3] == 0)
      out.push_back({d[5], d[6], d[7]});
    return true;
  });
  return out;
}

bool QuorvaneUsbIsCreativeInputDevice(uint16_t vendorId, uint16_t productId) {
  if (vendorId == 0x056A || vendorId == 0x256C || vendorId == 0x256F || vendorId == 0x28BD)
    return true;
  if (vendorId != 0x046D || productId < 0xC603)
    return false;
  // Each set bit admits one product counted from 0xC603: product 0xC629 gives bit 38, which is
  // set. The bound is tested before the shift because shifting a 64-bit value by 64 or more is
  // undefined.
  uint32_t bit = productId - 0xC603u;
  return bit < 62 && ((0x200DD97D4000000DULL >> bit) & 1);
}

// The order of the tests picks the code when several apply: a device with both audio and network
// interfaces gets 6, because all interfaces are searched for a network triple before any is
// checked for audio. 0 means no refusal, which can still end in the never tier.
int QuorvaneUsbPolicyRefusal(const QuorvaneUsbDeviceFacts& f) {
  if (f.deviceClass == 9 || f.hub)
    return 1;
  if (f.systemDisk)
    return 3;
  if (f.deviceClass == 3 && f.deviceSubClass == 1 &&
      (f.deviceProtocol == 1 || f.deviceProtocol == 2) && f.builtIn)
    return 2;
  if (f.vendorId == 0x17E9)
    return 5;
  if (f.networkAdapter || IsNetworkTriple(f.deviceClass, f.deviceSubClass, f.deviceProtocol))
    return 6;
  for (const auto& i : f.interfaces)
    if (IsNetworkTriple(i.bInterfaceClass, i.bInterfaceSubClass, i.bInterfaceProtocol))
      return 6;
  if (f.deviceClass == 1 || f.deviceClass == 14)
    return 4;
  for (const auto& i : f.interfaces)
    if (i.bInterfaceClass == 1 || i.bInterfaceClass == 14)
      return 4;
  return 0;
}

int QuorvaneUsbPolicyTier(const QuorvaneUsbDeviceFacts& f) {
  if (QuorvaneUsbPolicyRefusal(f) != 0)
    return kTierNever;
  // This comes before the boot HID tests so that a listed tablet reporting itself as 3/1/2 prompts
  // instead of being withheld as a mouse.
  if (QuorvaneUsbIsCreativeInputDevice(f.vendorId, f.productId))
    return kTierPrompt;
  if (!f.interfaces.empty()) {
    bool allBoot = true, allHid = true, anyBoot = false;
    for (const auto& i : f.interfaces) {
      allBoot = allBoot && IsBootHid(i);
      allHid = allHid && i.bInterfaceClass == 3;
      anyBoot = anyBoot || IsBootHid(i);
    }
    if (allBoot)
      return kTierNever;
    // One boot interface among other HID ones, such as 3/1/1 with 3/0/0, lands here rather than in
    // the all-boot case.
    if (allHid && anyBoot && !f.hidAutoShare)
      return f.keepHidLocal ? kTierNever : kTierPrompt;
    // The strictest interface wins, which relies on the tier values rising from auto-share to
    // never: classes 3 and 8 give max(0, 1), so the device prompts.
    int tier = kTierAutoShare;
    for (const auto& i : f.interfaces) {
      int t = (i.bInterfaceClass == 3 && i.bInterfaceSubClass == 1) ? kTierAutoShare
                                                                    : InterfaceTier(i, f);
      tier = std::max(tier, t);
    }
    return tier;
  }
  // Reached only when no interface with alternate setting 0 was found, so the device-level class
  // has to decide.
  switch (f.deviceClass) {
  case 2:
  case 6:
  case 7:
  case 10:
  case 11:
    return kTierAutoShare;
  case 1:
  case 9:
  case 14:
    return kTierNever;
  case 3:
    if (f.hidAutoShare)
      return kTierAutoShare;
    if (f.deviceSubClass == 1 && (f.deviceProtocol == 1 || f.deviceProtocol == 2))
      return kTierNever;
    return f.keepHidLocal ? kTierNever : kTierAutoShare;
  case 255:
    return f.vendorClassAutoShare ? kTierAutoShare : kTierPrompt;
  default:
    return kTierPrompt;
  }
}

const char* QuorvaneUsbRefusalText(int code) {
  switch (code) {
  case 1:
    return "USB hub";
  case 2:
    return "built-in keyboard or mouse";
  case 3:
    return "system disk";
  case 4:
    return "audio or video device";
  case 5:
    return "display adapter";
  case 6:
    return "network adapter";
  default:
    return "";
  }
}

// Prompt is also the answer for any number outside the enum.
const char* QuorvaneUsbTierText(int tier) {
  switch (tier) {
  case kTierAutoShare:
    return "auto-share";
  case kTierNever:
    return "never";
  default:
    return "prompt";
  }
}

namespace DeviceRules {

// Unlike the policy list, this looks at every alternate setting, and it stops walking at the first
// match.
bool ConfigHasInterfaceClass(const uint8_t* config, size_t length, uint8_t interfaceClass) {
  bool found = false;
  WalkConfig(config, length, [&](const uint8_t* d) {
    if (IsInterface(d) && d[5] == interfaceClass)
      found = true;
    return !found;
  });
  return found;
}

// The low four bits are compared as a number, not tested as flags: 0x12 gives 2 and matches, 3
// does not.
bool PortStatusIsBuiltIn(uint32_t portStatus) {
  uint32_t low = portStatus & 0xF;
  return low == 1 || low == 2;
}

void ApplyDevicePolicy(UsbDeviceEntry& entry, const uint8_t* config, size_t length) {
  ApplyDevicePolicy(entry, config, length, QuorvaneUsbDeviceFacts{});
}

// Identity, class, interfaces and builtIn are overwritten from the entry and the configuration.
// Only the other flags in given, such as systemDisk or hidAutoShare, have an effect.
void ApplyDevicePolicy(UsbDeviceEntry& entry, const uint8_t* config, size_t length,
                       const QuorvaneUsbDeviceFacts& given) {
  QuorvaneUsbDeviceFacts f = given;
  f.vendorId = entry.vendorId;
  f.productId = entry.productId;
  f.deviceClass = entry.deviceClass;
  f.deviceSubClass = entry.deviceSubClass;
  f.deviceProtocol = entry.deviceProtocol;
  f.interfaces = QuorvaneUsbPolicyInterfaces(config, length);
  f.builtIn = entry.builtin;
  // Prompt and auto-share leave the entry untouched, so an earlier reason or capturable value
  // survives.
  if (QuorvaneUsbPolicyTier(f) != kTierNever)
    return;
  int refusal = QuorvaneUsbPolicyRefusal(f);
  entry.capturable = false;
  entry.takeover = false;
  entry.policyRefused = true;
  entry.reason = refusal != 0 ? QuorvaneUsbRefusalText(refusal) : "keyboard or mouse";
}

// The first matching rule wins, and the hub and built-in rules replace a reason that the policy
// stored.
void ApplyRootCaptureRules(UsbDeviceEntry& entry) {
  entry.takeover = false;
  if (entry.deviceClass == 9) {
    entry.capturable = false;
    entry.reason = "hub";
    return;
  }
  if (entry.builtin) {
    entry.capturable = false;
    entry.reason = "built-in device";
    return;
  }
  if (entry.policyRefused) {
    entry.capturable = false;
    return;
  }
  // A reason still present here did not come from a refusal, so it marks a device that can be
  // captured by taking it over. The reason itself is kept.
  entry.takeover = !entry.reason.empty();
  entry.capturable = true;
}

// What is not UTF-8 in a descriptor becomes U+FFFD, as everywhere JSON leaves the program.
constexpr auto kReplaceBadUtf8 = nlohmann::ordered_json::error_handler_t::replace;

nlohmann::ordered_json DeviceJson(const UsbDeviceEntry& e) {
  nlohmann::ordered_json out = {{"id", e.id},
                                {"description", e.description},
                                {"vendorId", e.vendorId},
                                {"productId", e.productId},
                                {"deviceClass", e.deviceClass},
                                {"speed", e.speed},
                                {"capturable", e.capturable},
                                {"reason", e.reason},
                                {"takeover", e.takeover},
                                {"hid", e.hid},
                                {"builtin", e.builtin}};
  if (!e.serial.empty())
    out["serial"] = e.serial;
  return out;
}

// Converting to plain json sorts the members by key. Strings keep their raw bytes, so a caller
// that dumps this value needs the replacing error handler, or bad UTF-8 throws.
nlohmann::json DevicesJson(const std::vector<UsbDeviceEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const UsbDeviceEntry& e : entries)
    out.push_back(nlohmann::json(DeviceJson(e)));
  return out;
}

// One device a line, members in their fixed order, so that a person reading the list (or grep)
// sees each whole and scripts that read it line by line keep working.
std::string DevicesText(const std::vector<UsbDeviceEntry>& entries) {
  std::string out = "[";
  // The separator goes before each device, so there is no trailing comma, and an empty list prints
  // as "[]" on one line.
  for (size_t i = 0; i < entries.size(); ++i)
    out += (i ? ",\n " : "\n ") + DeviceJson(entries[i]).dump(-1, ' ', false, kReplaceBadUtf8);
  out += entries.empty() ? "]\n" : "\n]\n";
  return out;
}

} // namespace DeviceRules
} // namespace Quorvane::Usb
