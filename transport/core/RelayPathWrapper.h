#pragma once

#include "transport/ice/RelayPath.h"
#include "transport/quic/QuicConnection.h"

namespace Quorvane::Transport {

// Lets a QUIC connection run through a relay: every packet to the relay's address is sealed as
// a relay data packet, every datagram from it is opened and checked. The relay path must outlive
// the connection that uses this wrapper.
class RelayPathWrapper : public QuicPathWrapper {
public:
  explicit RelayPathWrapper(Ice::RelayPath& relay) : relay_(relay) {}
  size_t Seal(const uint8_t* packet, size_t length, uint8_t* out, size_t capacity,
              uint64_t nowMs) override;
  Opened Open(const uint8_t* datagram, size_t length, uint64_t nowMs, const uint8_t*& payload,
              size_t& payloadLength) override;

private:
  Ice::RelayPath& relay_;
};

} // namespace Quorvane::Transport
