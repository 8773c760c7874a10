/*
 * Feeds arbitrary bytes to both decoders, whose results do not matter, and then checks that
 * encoding and decoding the same bytes returns them.
 */
#include <cstdint>
#include <string_view>
#include <vector>

#include "transport/crypto/Base64.h"

using namespace Quorvane::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> out;
  Encoding::Base64Decode(text, out);
  Encoding::Base64UrlDecode(text, out);
  // Whatever the input, encoding then decoding is the identity.
  std::string enc = Encoding::Base64Encode(data, size);
  std::vector<uint8_t> back;
  // The trap ends the process, which the fuzzer records as a failing input.
  if (!Encoding::Base64Decode(enc, back) || back != std::vector<uint8_t>(data, data + size)) {
    __builtin_trap();
  }
  return 0;
}
