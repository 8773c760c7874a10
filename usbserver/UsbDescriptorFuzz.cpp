// Configuration descriptors come from the device, which may be broken or malicious.
#include "usbserver/DescriptorHelpers.h"
#include "usbserver/DeviceRules.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Usb;

// Runs each input, as a whole configuration descriptor, through the interface scans, the device
// policy and both rewriters, and traps if a rewriter reports success but the total length in bytes
// 2 and 3 differs from the new size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> config(data, data + size);
  QuorvaneUsbFindBotInterfaces(config);
  QuorvaneUsbPolicyInterfaces(data, size);
  DeviceRules::ConfigHasInterfaceClass(data, size, 3);
  UsbDeviceEntry entry;
  DeviceRules::ApplyDevicePolicy(entry, data, size);
  std::vector<uint8_t> stripped = config;
  if (QuorvaneUsbStripUasAlternates(stripped) &&
      size_t(stripped[2] | (stripped[3] << 8)) != stripped.size())
    __builtin_trap();
  // Fixed 18-byte device descriptor with bcdUSB 0x0320, so only the configuration varies between
  // inputs.
  std::vector<uint8_t> device = {18, 1, 0x20, 0x03, 0, 0, 0, 9, 1, 2, 3, 4, 0, 1, 1, 2, 3, 1};
  std::vector<uint8_t> downgraded = config;
  if (QuorvaneUsbDowngradeToHighSpeed(device, downgraded) &&
      size_t(downgraded[2] | (downgraded[3] << 8)) != downgraded.size())
    __builtin_trap();
  return 0;
}
