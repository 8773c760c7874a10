// The kernel's wireless table as the Wi-Fi sample reads it.

#include "platform/network/WifiDetail.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)Quorvane::Platform::ParseProcWireless(text, "wlp2s0");
  (void)Quorvane::Platform::ParseProcWireless(text, "wlan0");
  return 0;
}
