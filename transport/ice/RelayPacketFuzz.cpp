/*
 * A libFuzzer target that feeds arbitrary bytes to RelayPath::Open for both roles and to the bare
 * header parser, trapping when an accepted packet breaks a rule.
 */
#include <cstdint>
#include <cstring>

#include "transport/ice/RelayPath.h"

using namespace Quorvane::Transport::Ice;

// The first datagram opens on a path whose keys are fixed; a second copy must never open again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kSession[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t kSecret[32] = {7};
  for (uint8_t role = 0; role < 2; ++role) {
    // A new path for each role and input carries no replay state over, so a crash reproduces from
    // its one input.
    RelayPath path(kSession, kSecret, role, "relay.test", 3478, "", "");
    const uint8_t* payload = nullptr;
    size_t payloadLength = 0;
    RelayPacketType type;
    if (path.Open(data, size, payload, payloadLength, type, 1)) {
      if (size < kRelayHeaderSize || payload != data + kRelayHeaderSize ||
          payloadLength != size - kRelayHeaderSize || static_cast<uint8_t>(type) > 2)
        __builtin_trap();
      if (path.Open(data, size, payload, payloadLength, type, 2))
        __builtin_trap();
    }
  }
  RelayHeader header;
  (void)ParseRelayHeader(data, size, header);
  return 0;
}
