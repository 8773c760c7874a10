/*
 * Turns the relay path's results into what QuicPathWrapper expects: a sealed length, with 0 for
 * failure, and a verdict on each datagram.
 */
#include "transport/core/RelayPathWrapper.h"

namespace Quorvane::Transport {

size_t RelayPathWrapper::Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
                              uint64_t nowMs) {
  size_t outLength = 0;
  return relay_.SealData(packet, length, out, capacity, outLength, nowMs) ? outLength : 0;
}

QuicPathWrapper::Opened RelayPathWrapper::Open(const uint8_t* datagram, size_t length,
                                               uint64_t nowMs, const uint8_t*& payload,
                                               size_t& payloadLength) {
  Ice::RelayPacketType type;
  if (!relay_.Open(datagram, length, payload, payloadLength, type, nowMs))
    return Opened::rejected;
  // type is read only after Open succeeds; an accepted packet that is not data is reported as
  // control.
  return type == Ice::RelayPacketType::data ? Opened::data : Opened::control;
}

} // namespace Quorvane::Transport
