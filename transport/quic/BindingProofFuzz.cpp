// The peer's proof bytes on the main stream are outside input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transport/quic/SessionBinding.h"

using namespace Quorvane::Transport;

// The exporter value is cut from the last 32 input bytes, so one input varies it together with the
// proof; inputs of 32 bytes or fewer run with an all-zero exporter.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t sid[16] = {9};
  static const uint8_t key[32] = {7};
  static Bind::SessionBinding binding(sid, key);
  uint8_t exporter[32] = {};
  if (size > 32)
    std::memcpy(exporter, data + size - 32, 32);
  Bind::VerifyPeerProof(binding, Role::client, exporter, data, size);
  Bind::VerifyPeerProof(binding, Role::host, exporter, data, size < 16 ? size : 16);
  return 0;
}
