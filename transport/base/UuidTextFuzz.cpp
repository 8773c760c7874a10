/*
 * Feeds arbitrary bytes as text to the UUID and hex parsers; only a failed UUID round trip traps
 * on purpose, as the other results are ignored.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "transport/base/Encoding.h"

using namespace Quorvane::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint8_t uuid[16];
  if (Encoding::ParseUuid(text, uuid)) {
    // A parsed uuid must survive the round trip through its text.
    std::string back = Encoding::UuidText(uuid);
    uint8_t again[16];
    // The parse comes first so that memcmp runs only once again has been filled.
    if (!Encoding::ParseUuid(back, again) || std::memcmp(uuid, again, 16) != 0)
      __builtin_trap();
  }
  Encoding::UuidTextMatches(text, uuid);
  std::vector<uint8_t> bytes;
  Encoding::HexDecode(text, bytes);
  return 0;
}
