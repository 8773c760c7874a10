/*
 * Feeds arbitrary bytes to DecodeEnvelope and traps when an accepted envelope has the type
 * unknown, or when its type and trace do not survive being written and read again with an empty
 * payload.
 */
#include <cstddef>
#include <cstdint>

#include "transport/rendezvous/Envelope.h"

using namespace Quorvane::Transport::Rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto envelope = DecodeEnvelope(data, size);
  if (!envelope.Ok())
    return 0;
  if (envelope->type == RendezvousMessageType::unknown)
    __builtin_trap();
  // What was read writes back to an envelope that reads the same way.
  const auto again = EncodeEnvelope(envelope->type, envelope->id.empty() ? "x" : envelope->id,
                                    envelope->trace, {});
  auto back = DecodeEnvelope(again.data(), again.size());
  if (!back.Ok() || back->type != envelope->type || back->trace != envelope->trace) {
    __builtin_trap();
  }
  return 0;
}
