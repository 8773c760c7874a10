// The settings file is read at start-up from disk, where anything may have been written.
#include "platform/settings/Settings.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = Quorvane::Platform::JsonFileSettings::ParseFile(
      std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed.is_object())
    __builtin_trap();
  (void)parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
