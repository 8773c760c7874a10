// The sysfs descriptors file and name strings hold what the device reported.
#include "usbserver/linux/SysfsUsb.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Usb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> raw(data, data + size), device, config;
  // A successful split has to give exactly 18 device bytes and a configuration that fits in the
  // bytes after them.
  if (SplitSysfsDescriptors(raw, device, config) &&
      (device.size() != 18 || config.size() + 18 > raw.size()))
    __builtin_trap();
  if (size > 0) {
    auto config = SysfsConfigWithValue(raw, data[0]);
    // The first input byte doubles as the wanted value, which a returned configuration must carry
    // at offset 5.
    if (!config.empty() && (config.size() < 9 || config[5] != data[0]))
      __builtin_trap();
  }
  std::string text = SanitizeUtf8(std::string(reinterpret_cast<const char*>(data), size));
  (void)text;
  return 0;
}
