#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/base/Status.h"
#include "transport/net/Address.h"

namespace Quorvane::Transport::Net {

// One datagram slot of a batch receive.
struct RecvSlot {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  size_t length = 0; // filled by RecvBatch
  Address from;      // filled by RecvBatch; v4-mapped sources come back as plain IPv4
};

// A UDP socket that hides the IPv4/IPv6 difference from its callers. Used by one thread at a time.
class UdpSocket {
public:
  UdpSocket() = default;
  ~UdpSocket() { Close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;

  Status Open(bool v6);
  // IPv6 with IPv4 carried too when the host allows it, else IPv4. Every caller opens this way.
  Status OpenDualStack();
  Status Bind(uint16_t port);
  // Binds to one address (tests and the lab use loopback).
  Status BindTo(const Address& local);
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool IsV6() const { return isV6_; }
  bool DualStack() const { return dualStack_; }
  uint16_t LocalPort() const;
  // The local address in the peer's family (v4-mapped becomes IPv4; wildcard becomes 0.0.0.0).
  bool LocalAddress(const Address& peer, Address& out) const;

  bool SendTo(const uint8_t* data, size_t length, const Address& to) const;
  // Datagrams lie back to back in data; stops at the first one not sent whole.
  size_t SendBatch(const uint8_t* data, const uint16_t* sizes, size_t count,
                   const Address& to) const;
  // As SendBatch, but a run of equal-sized datagrams (the last of the run may be shorter) leaves
  // as one UDP_SEGMENT message, which the kernel cuts into the same datagrams: one trip through
  // the IP stack for the run instead of one per datagram. When the kernel refuses segmentation
  // (EIO without checksum offload, EINVAL on old kernels) the socket stops asking for it and
  // sends every datagram on its own from then on.
  size_t SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                            const Address& to) const;
  // False once the kernel refused segmentation on this socket (tests, diagnostics).
  bool SegmentationUsable() const { return !segmentationRefused_; }
  // Waits up to timeoutMs (0 = just look). Length, 0 for nothing (or an empty datagram), -1 on a
  // hard error.
  ptrdiff_t RecvFrom(uint8_t* buffer, size_t capacity, Address& from, int timeoutMs) const;
  // Reads what is queued without waiting: number of slots filled, 0 for nothing, -1 on error.
  int RecvBatch(RecvSlot* slots, int count) const;

private:
  // Adapts the destination to the socket's family; false when it cannot be reached from it.
  bool Adapt(const Address& to, Address& out) const;

  // What getsockname said right after a successful bind. The bound address never changes, and
  // the QUIC driver asks for it on every packet, so it is read once instead of by a system call.
  void RememberBoundAddress();

  size_t SendMessages(const uint8_t* data, const uint16_t* sizes, size_t count, const Address& dst,
                      bool segment) const;

  int fd_ = -1;
  // Set by a send that the kernel refused for segmentation; the socket has one user thread.
  mutable bool segmentationRefused_ = false;
  bool isV6_ = false;
  bool dualStack_ = false;
  Address bound_; // empty until bound
};

} // namespace Quorvane::Transport::Net
