#include <cstdint>

#include "transport/ice/Stun.h"

using namespace Quorvane::Transport::Ice;

// The transaction id is taken from the input itself so that the attribute scan is reached.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t txid[kStunTxidSize] = {};
  if (size >= kStunHeaderSize)
    for (size_t i = 0; i < kStunTxidSize; ++i)
      txid[i] = data[8 + i];
  Quorvane::Transport::Net::Address out;
  if (ParseStunBindingResponse(data, size, txid, out)) {
    if (!out.IsV4() && !out.IsV6())
      __builtin_trap();
    (void)out.ToString();
  }
  return 0;
}
