// The log viewer's line parser on arbitrary file contents, line by line.

#include "app/shell/AppShell.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  // Equality is allowed on purpose: for "a\n" start reaches 2, the size, where substr still gives
  // an empty string and find gives npos, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) {
      // Dumping with the replace handler matters: under the default one, invalid UTF-8 kept from
      // the line would throw.
      auto entry = Quorvane::Shell::AppShell::LogEntry(line, "2026-01-01");
      (void)entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return 0;
}
