/*
 * Feeds arbitrary bytes to Address::Parse, two as a big-endian port and the rest as text, and
 * traps when an accepted address does not survive a round trip or a refused one is left filled.
 */
#include <cstdint>
#include <string>

#include "transport/net/Address.h"

using namespace Quorvane::Transport::Net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  Address a;
  if (a.Parse(text, port)) {
    // Whatever parses prints and parses back to the same address.
    std::string ip = a.IpText();
    Address b;
    if (!b.Parse(ip, port) || !(a == b) || a.Port() != port)
      __builtin_trap();
    (void)a.ToString();
  } else if (!a.Empty()) {
    __builtin_trap();
  }
  return 0;
}
