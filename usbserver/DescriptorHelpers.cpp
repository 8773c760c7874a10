/*
 * Reads and rewrites raw USB configuration descriptors, a chain of records that each begin with
 * their own length and type. The walks step by that length and stop when it is below 2 or runs
 * past the end. The high-speed rewrite finishes by running the UAS strip on its own output, so one
 * call does both. The other functions build eight-byte setup packets and match a bulk-only command
 * block to its interface; nothing is kept between calls.
 */
#include "usbserver/DescriptorHelpers.h"

#include <algorithm>
#include <cstring>

namespace Quorvane::Usb {
namespace {

constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr uint8_t kAssociationType = 11;

struct BotCandidate {
  bool active = false;
  QuorvaneUsbBotInterface entry;
  bool haveIn = false, haveOut = false;
};

// Emits a candidate only when both bulk directions were found, then resets it, so endpoints of one
// interface cannot complete the next.
void FlushCandidate(BotCandidate& c, std::vector<QuorvaneUsbBotInterface>& out) {
  if (c.active && c.haveIn && c.haveOut)
    out.push_back(c.entry);
  c = BotCandidate{};
}

bool ConfigHeadValid(const std::vector<uint8_t>& config) {
  // The total length in bytes 2 and 3 must equal the vector's size exactly: 5C 00 needs 92 bytes.
  return config.size() >= 9 && config[1] == 2 && config[0] >= 9 && config[0] <= config.size() &&
         size_t(config[2] | (config[3] << 8)) == config.size();
}

bool IsInterface(const uint8_t* d) {
  return d[0] >= 9 && d[1] == kInterfaceType;
}

} // namespace

std::vector<QuorvaneUsbBotInterface>
QuorvaneUsbFindBotInterfaces(const std::vector<uint8_t>& config) {
  std::vector<QuorvaneUsbBotInterface> out;
  BotCandidate c;
  size_t off = 0;
  const size_t n = config.size();
  while (n >= 2 && off + 2 <= n) {
    const uint8_t* d = config.data() + off;
    uint8_t len = d[0];
    // Ends the walk, but the flush after the loop still emits a candidate that was already
    // complete.
    if (len < 2 || off + len > n)
      break;
    if (IsInterface(d)) {
      FlushCandidate(c, out);
      c.entry.interfaceNumber = d[2];
      // Only alternate setting 0 opens a candidate, so a UAS alternate (0x62) closes the one
      // before it and collects no endpoints.
      c.active = d[3] == 0 && d[5] == 8 && d[6] == 6 && d[7] == 0x50;
    } else if (len >= 7 && d[1] == kEndpointType && c.active && (d[3] & 3) == 2) {
      uint8_t addr = d[2];
      // The first bulk endpoint of a direction wins: after 0x81, a later 0x83 is ignored.
      if ((addr & 0x80) && !c.haveIn) {
        c.entry.bulkIn = addr;
        c.haveIn = true;
      } else if (!(addr & 0x80) && !c.haveOut) {
        c.entry.bulkOut = addr;
        c.haveOut = true;
      }
    }
    off += len;
  }
  FlushCandidate(c, out);
  return out;
}

bool QuorvaneUsbConfigHasEndpoint(const std::vector<uint8_t>& config, uint8_t address,
                                  uint8_t type) {
  if (!ConfigHeadValid(config))
    return false;
  for (size_t off = config[0]; off + 2 <= config.size();) {
    const uint8_t* d = config.data() + off;
    if (d[0] < 2 || off + d[0] > config.size())
      return false;
    if (d[0] >= 7 && d[1] == kEndpointType && d[2] == address && (d[3] & 3) == type)
      return true;
    off += d[0];
  }
  return false;
}

uint16_t QuorvaneUsbEndpointMaxPacket(const std::vector<uint8_t>& config, uint8_t address) {
  if (!ConfigHeadValid(config))
    return 0;
  uint16_t largest = 0;
  for (size_t off = config[0]; off + 2 <= config.size();) {
    const uint8_t* d = config.data() + off;
    // A malformed record discards a size already found.
    if (d[0] < 2 || off + d[0] > config.size())
      return 0;
    if (d[0] >= 7 && d[1] == kEndpointType && d[2] == address)
      largest = std::max<uint16_t>(largest, uint16_t((d[4] | d[5] << 8) & 0x7FF));
    off += d[0];
  }
  return largest;
}

std::optional<QuorvaneUsbBotInterface>
QuorvaneUsbBotInterfaceForCbw(const std::vector<QuorvaneUsbBotInterface>& interfaces,
                              uint8_t endpoint, const uint8_t* data, size_t length) {
  if (length != 31 || !data || std::memcmp(data, "USBC", 4) != 0)
    return std::nullopt;
  for (const auto& i : interfaces)
    if (i.bulkOut == endpoint)
      return i;
  return std::nullopt;
}

void QuorvaneUsbBotResetSetup(uint8_t interfaceNumber, uint8_t setup[8]) {
  const uint8_t s[8] = {0x21, 0xFF, 0, 0, interfaceNumber, 0, 0, 0};
  std::memcpy(setup, s, 8);
}

void QuorvaneUsbClearHaltSetup(uint8_t endpoint, uint8_t setup[8]) {
  const uint8_t s[8] = {0x02, 0x01, 0, 0, endpoint, 0, 0, 0};
  std::memcpy(setup, s, 8);
}

bool QuorvaneUsbStripUasAlternates(std::vector<uint8_t>& config) {
  if (!ConfigHeadValid(config))
    return false;
  std::vector<uint8_t> out(config.begin(), config.begin() + config[0]);
  bool dropping = false;
  size_t off = config[0];
  while (off < config.size()) {
    if (config.size() - off < 2)
      return false;
    const uint8_t* d = config.data() + off;
    uint8_t len = d[0];
    if (len < 2 || off + len > config.size())
      return false;
    // An interface or association record ends a dropped alternate; the endpoints, companions and
    // other records between go with it.
    bool boundary = IsInterface(d) || d[1] == kAssociationType;
    if (boundary)
      dropping = false;
    if (IsInterface(d) && d[3] != 0 && d[5] == 8 && d[6] == 6 && d[7] == 0x62)
      dropping = true;
    if (!dropping)
      out.insert(out.end(), d, d + len);
    off += len;
  }
  // The result is no longer than the input, whose size already fitted these 16 bits.
  out[2] = uint8_t(out.size());
  out[3] = uint8_t(out.size() >> 8);
  config = std::move(out);
  return true;
}

bool QuorvaneUsbDowngradeToHighSpeed(std::vector<uint8_t>& device, std::vector<uint8_t>& config) {
  if (device.size() < 18 || device[0] != 18 || device[1] != 1 || !ConfigHeadValid(config))
    return false;
  std::vector<uint8_t> out;
  // An index, not a pointer, because inserting into out may reallocate it.
  std::optional<size_t> lastEndpoint;
  size_t off = 0;
  while (off < config.size()) {
    if (config.size() - off < 2)
      return false;
    const uint8_t* d = config.data() + off;
    uint8_t len = d[0];
    if (len < 2 || off + len > config.size())
      return false;
    off += len;
    if (d[1] == 0x30 || d[1] == 0x31) {
      if (d[1] == 0x30 && len > 2 && lastEndpoint) {
        uint8_t* ep = out.data() + *lastEndpoint;
        uint16_t mps = uint16_t(ep[4] | (ep[5] << 8));
        if ((ep[3] & 1) && mps == 1024) {
          // Bits 11 and 12 of a high-speed packet size hold the additional transactions per
          // microframe, at most 2: a burst of 3 becomes 2, and 1024 | (2 << 11) is 0x1400.
          uint16_t burst = std::min<uint16_t>(d[2], 2);
          uint16_t v = uint16_t(1024 | (burst << 11));
          ep[4] = uint8_t(v);
          ep[5] = uint8_t(v >> 8);
        }
      }
      continue;
    }
    size_t at = out.size();
    out.insert(out.end(), d, d + len);
    if (d[1] == kEndpointType && len >= 7) {
      uint8_t* ep = out.data() + at;
      uint16_t old = uint16_t(ep[4] | (ep[5] << 8));
      uint16_t mps = 0;
      switch (ep[3] & 3) {
      case 0:
        mps = 64;
        break;
      case 2:
        mps = 512;
        break;
      default:
        mps = std::min<uint16_t>(old & 0x7FF, 1024);
        break;
      }
      ep[4] = uint8_t(mps);
      ep[5] = uint8_t(mps >> 8);
      lastEndpoint = at;
    } else if (d[1] != kEndpointType) {
      lastEndpoint.reset();
    }
  }
  // The strip below compares the total length with the size, so it must be right before that call.
  out[2] = uint8_t(out.size());
  out[3] = uint8_t(out.size() >> 8);
  // The unit of bMaxPower drops from 8 mA to 2 mA, hence the factor 4: 50 becomes 200, while 225
  // would give 900 and is capped at 250, or 500 mA.
  out[8] = uint8_t(std::min(4 * unsigned(out[8]), 250u));
  if (!QuorvaneUsbStripUasAlternates(out))
    return false;
  // The device descriptor changes only after the last check has passed, so both vectors change or
  // neither does. Byte 7 becomes a plain size, where SuperSpeed stores an exponent.
  device[2] = 0x00;
  device[3] = 0x02;
  device[7] = 64;
  config = std::move(out);
  return true;
}

} // namespace Quorvane::Usb
