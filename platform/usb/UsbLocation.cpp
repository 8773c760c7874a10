/*
 * Packs a USB device's bus and port path into one 32-bit id, and turns ids into text and back. The
 * sysfs name route only splits and checks the name, then hands its numbers to the same packing, so
 * both routes agree on a device. Nothing here keeps state, and malformed text is refused.
 */
#include "platform/usb/UsbLocation.h"

#include <cstdio>

namespace Quorvane::Usb {

uint32_t UsbLocationId(uint32_t bus, const std::vector<uint32_t>& ports, uint32_t devnum) {
  bool nested = ports.size() <= 6;
  for (uint32_t p : ports)
    nested = nested && p >= 1 && p <= 15;
  // Port 0, a port above 15 or a seventh level has no place in the nibbles. An empty port list
  // passes and gives the bare bus << 24.
  if (!nested)
    return ((bus & 0xFF) << 24) | (devnum & 0xFFFFFF);
  uint32_t id = (bus & 0xFF) << 24;
  int shift = 20;
  for (uint32_t p : ports) {
    id |= p << shift;
    shift -= 4;
  }
  return id;
}

std::optional<uint32_t> UsbLocationIdFromSysName(const std::string& name, uint32_t devnum) {
  // "B-P[.P...]": bus digits, a dash, dot-separated ports.
  size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 >= name.size())
    return std::nullopt;
  auto number = [](const std::string& s, uint32_t& out) {
    // At most six digits keep the value under 1000000, so it cannot overflow; an empty piece, as
    // in "1-2..3", is refused.
    if (s.empty() || s.size() > 6)
      return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9')
        return false;
      out = out * 10 + uint32_t(c - '0');
    }
    return true;
  };
  uint32_t bus = 0;
  if (!number(name.substr(0, dash), bus) || bus > 255)
    return std::nullopt;
  std::vector<uint32_t> ports;
  size_t start = dash + 1;
  while (true) {
    size_t dot = name.find('.', start);
    uint32_t port = 0;
    if (!number(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start),
                port))
      return std::nullopt;
    ports.push_back(port);
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  return UsbLocationId(bus, ports, devnum);
}

std::string FormatId(uint32_t locationId) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", locationId);
  return buf;
}

bool ParseId(const std::string& id, uint32_t& locationId) {
  size_t start = 0;
  if (id.size() >= 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X'))
    start = 2;
  size_t n = id.size() - start;
  // A bare "0x" leaves no digit; eight digits fill the 32 bits exactly. locationId is written only
  // on success.
  if (n < 1 || n > 8)
    return false;
  uint32_t v = 0;
  for (size_t i = start; i < id.size(); ++i) {
    char c = id[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = uint32_t(c - 'A' + 10);
    else
      return false;
    v = (v << 4) | d;
  }
  locationId = v;
  return true;
}

uint8_t SpeedCodeFromMbps(double mbps) {
  if (mbps <= 0)
    return 0;
  // Each bound belongs to the faster code: 12 gives 2, 480 gives 3, 5000 gives 4.
  if (mbps < 12)
    return 1;
  if (mbps < 480)
    return 2;
  if (mbps < 5000)
    return 3;
  return 4;
}

} // namespace Quorvane::Usb
