#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/net/Address.h"

namespace Quorvane::Transport::Net {

// What the QUIC driver, the punch and the address gathering need of a datagram socket. UdpSocket
// is the real one; tests put a simulated network behind it (net/testing/SimNetwork) so that loss,
// delay and address translation run on a clock the test moves. Used by one thread at a time.
class DatagramSocket {
public:
  virtual ~DatagramSocket() = default;

  virtual bool IsOpen() const = 0;
  virtual bool IsV6() const = 0;
  virtual uint16_t LocalPort() const = 0;
  // The local address in the peer's family; false when the socket cannot reach that family.
  virtual bool LocalAddress(const Address& peer, Address& out) const = 0;

  virtual bool SendTo(const uint8_t* data, size_t length, const Address& to) const = 0;
  // Datagrams lie back to back in data; the number sent, stopping at the first one not sent whole.
  virtual size_t SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                                    const Address& to) const = 0;
  // Waits up to timeoutMs (0 = just look). Length, 0 for nothing (or an empty datagram), -1 on a
  // hard error.
  virtual ptrdiff_t RecvFrom(uint8_t* buffer, size_t capacity, Address& from,
                             int timeoutMs) const = 0;
};

} // namespace Quorvane::Transport::Net
