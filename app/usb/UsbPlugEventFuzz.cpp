// udev properties and attributes (outside input) into a plug event.
#include "app/usb/UsbHotplugMonitor.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields separated by NUL: sysname, PRODUCT, TYPE, DEVNUM, product, bDeviceClass.
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string fields[6];
  size_t start = 0;
  for (int i = 0; i < 6 && start <= text.size(); ++i) {
    size_t end = text.find('\0', start);
    fields[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() + 1 : end + 1;
  }
  Quorvane::Usb::UdevDeviceInfo info;
  info.sysName = fields[0];
  info.properties = {{"PRODUCT", fields[1]}, {"TYPE", fields[2]}, {"DEVNUM", fields[3]}};
  info.attributes = {{"product", fields[4]}, {"bDeviceClass", fields[5]}};
  (void)Quorvane::Usb::PlugEventFromUdev(info);
  return 0;
}
