// Any text either parses or is refused; what parses serializes to text that parses again.
#include "usbserver/UsbControlJson.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Quorvane::Usb::QuorvaneUsbControl;
  Json j;
  if (!Parse(std::string_view(reinterpret_cast<const char*>(data), size), j))
    return 0;
  Json again;
  if (!Parse(Serialize(j), again))
    std::abort();
  return 0;
}
