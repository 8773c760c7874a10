#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/net/Address.h"
#include "transport/net/WakePipe.h"

namespace Quorvane::Transport::Net {

// One datagram slot of a batch receive.
struct RecvSlot {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0; // filled by RecvBatch
  Address from;      // filled by RecvBatch; v4-mapped sources come back as plain IPv4
};

// What the QUIC driver, the punch, the address gathering and the session need of a datagram socket.
// UdpSocket is the real one; tests put a simulated network behind it (net/testing/SimNetwork) so
// that loss, delay and address translation run on a clock the test moves. Used by one thread at a
// time.
//
// Threads: one thread at a time; only the WakePipe a wait watches is touched from others.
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

  // Reads what is queued without waiting: number of slots filled, 0 for nothing, -1 on error.
  // segmentSizes[i] (when given) is the size of the datagrams slot i holds back to back when the
  // socket coalesced a run into it, else 0. This one reads a datagram at a time, never coalesced.
  virtual int RecvBatch(RecvSlot* slots, int count, uint16_t* segmentSizes) const {
    if (slots == nullptr || count <= 0)
      return -1;
    int filled = 0;
    while (filled < count) {
      RecvSlot& slot = slots[filled];
      const ptrdiff_t n = RecvFrom(slot.data, slot.capacity, slot.from, 0);
      if (n < 0)
        return filled > 0 ? filled : -1;
      if (n == 0)
        break; // nothing more (an empty datagram also ends the batch; it carries nothing)
      slot.length = static_cast<size_t>(n);
      if (segmentSizes != nullptr)
        segmentSizes[filled] = 0;
      ++filled;
    }
    return filled;
  }
  // Whether batch reads may hand over coalesced runs (see UdpSocket::EnableReceiveCoalescing).
  virtual bool EnableReceiveCoalescing() { return false; }
  virtual bool ReceiveCoalescing() const { return false; }

  // Waits until a datagram can be read, wake (when given) was woken, or timeoutMs passed.
  // kSocketReadable and kPipeWoken bits (the pipe drained), 0 on time-out. The session's I/O
  // thread sleeps here, so a simulated socket can move simulated time instead of waiting.
  virtual int WaitReadable(const WakePipe* wake, int timeoutMs) const = 0;
  // The same to the microsecond where the socket can wait that finely; otherwise rounded up to
  // whole milliseconds.
  virtual int WaitReadableUs(const WakePipe* wake, uint64_t timeoutUs) const {
    return WaitReadable(wake, static_cast<int>((timeoutUs + 999) / 1000));
  }
  // The same, awake for the first awakeUs (PollReadableAwakeUs) where the socket waits on a
  // processor at all; a simulated one just waits.
  virtual int WaitReadableAwakeUs(const WakePipe* wake, uint64_t timeoutUs,
                                  uint64_t /*awakeUs*/) const {
    return WaitReadableUs(wake, timeoutUs);
  }
};

} // namespace Quorvane::Transport::Net
