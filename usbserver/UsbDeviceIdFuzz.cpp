// Device ids come from the command line and the app; sysfs names from the kernel.
#include "usbserver/UsbBackend.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quorvane::Usb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t id = 0;
  if (ParseId(text, id)) {
    uint32_t again = 0;
    if (!ParseId(FormatId(id), again) || again != id)
      __builtin_trap();
  }
  UsbLocationIdFromSysName(text, 7);
  return 0;
}
