#pragma once
// USB device enumeration from sysfs without opening any device: one entry per usb_device under
// ROOT/bus/usb/devices (root hubs left out), with names, ids, speed, built-in port, HID and the
// driver that holds an interface.

#include "usbserver/UsbBackend.h"

#include <string>
#include <vector>

namespace Quorvane::Usb {

struct SysfsUsbDevice {
  std::string sysName; // "1-2.3"
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor; // the first configuration, wTotalLength bytes
  UsbDeviceEntry entry;                  // policy not yet applied
  std::string holder;                    // "held by driver NAME (interface N)" or empty
};

// root is the sysfs mount ("/sys" normally, a fixture tree in tests).
bool ReadSysfsUsbDevices(const std::string& root, std::vector<SysfsUsbDevice>& out);
// The entry list as the non-root back-end reports it (holders and policy applied).
bool EnumerateSysfs(const std::string& root, std::vector<UsbDeviceEntry>& out);
// Parses a sysfs "descriptors" file: the device descriptor, then the first configuration.
bool SplitSysfsDescriptors(const std::vector<uint8_t>& raw, std::vector<uint8_t>& device,
                           std::vector<uint8_t>& config);
// The configuration whose bConfigurationValue is value from a sysfs "descriptors" file (which
// holds every configuration in index order); empty when there is none.
std::vector<uint8_t> SysfsConfigWithValue(const std::vector<uint8_t>& raw, uint8_t value);
// Invalid UTF-8 sequences become U+FFFD; trailing newlines are dropped.
std::string SanitizeUtf8(const std::string& text);
bool SysfsDevicePresent(const std::string& root, const std::string& sysName);

} // namespace Quorvane::Usb
