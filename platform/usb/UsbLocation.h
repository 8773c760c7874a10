#pragma once
// How a USB device is named between the app and the USB server: both derive the same id from the
// kernel's bus and port path, so a device the app sees plugged in is the one the server captures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Usb {

// Device ids: "0x%08x" of bus << 24 plus one nibble per port from the root (1-2.3 -> 0x01230000).
// A port above 15, or more than six levels, falls back to bus << 24 | devnum, which changes
// when the device is plugged in again.
uint32_t UsbLocationId(uint32_t bus, const std::vector<uint32_t>& ports, uint32_t devnum);
// The same from a sysfs device name such as "1-2.3"; devnum for the fall-back.
std::optional<uint32_t> UsbLocationIdFromSysName(const std::string& sysName, uint32_t devnum);
std::string FormatId(uint32_t locationId);
bool ParseId(const std::string& id, uint32_t& locationId);
// Kernel speed in Mbit/s (1.5, 12, 480, 5000 ...) to the speed code 1 to 4; 0 when unknown.
uint8_t SpeedCodeFromMbps(double mbps);

} // namespace Quorvane::Usb
