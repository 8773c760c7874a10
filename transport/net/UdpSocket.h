#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/base/Status.h"
#include "transport/net/Address.h"
#include "transport/net/DatagramSocket.h"

namespace Quorvane::Transport::Net {

// A UDP socket that hides the IPv4/IPv6 difference from its callers.
//
// Threads: one thread at a time, no lock (the race's, then the session's I/O thread).
class UdpSocket : public DatagramSocket {
public:
  UdpSocket() = default;
  ~UdpSocket() override { Close(); }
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
  // Open in local's family and bind to it: the usual start of a socket that serves one address.
  Status OpenBound(const Address& local);
  void Close();

  bool IsOpen() const override { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool IsV6() const override { return isV6_; }
  bool DualStack() const { return dualStack_; }
  uint16_t LocalPort() const override;
  // The local address in the peer's family (v4-mapped becomes IPv4; wildcard becomes 0.0.0.0).
  bool LocalAddress(const Address& peer, Address& out) const override;

  bool SendTo(const uint8_t* data, size_t length, const Address& to) const override;
  // Datagrams lie back to back in data; stops at the first one not sent whole.
  size_t SendBatch(const uint8_t* data, const uint16_t* sizes, size_t count,
                   const Address& to) const;
  // As SendBatch, but a run of equal-sized datagrams (the last of the run may be shorter) leaves
  // as one UDP_SEGMENT message, which the kernel cuts into the same datagrams: one trip through
  // the IP stack for the run instead of one per datagram. When the kernel refuses segmentation
  // (EIO without checksum offload, EINVAL on old kernels) the socket stops asking for it and
  // sends every datagram on its own from then on.
  size_t SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                            const Address& to) const override;
  // False once the kernel refused segmentation on this socket (tests, diagnostics).
  bool SegmentationUsable() const { return !segmentationRefused_; }
  // Waits up to timeoutMs (0 = just look). Length, 0 for nothing (or an empty datagram), -1 on a
  // hard error.
  ptrdiff_t RecvFrom(uint8_t* buffer, size_t capacity, Address& from, int timeoutMs) const override;
  // Reads what is queued without waiting: number of slots filled, 0 for nothing, -1 on error.
  int RecvBatch(RecvSlot* slots, int count) const;
  // As RecvBatch; segmentSizes[i] is the size of the datagrams slot i holds back to back when the
  // kernel coalesced a run into it, else 0 (slot i holds one datagram).
  int RecvBatch(RecvSlot* slots, int count, uint16_t* segmentSizes) const override;
  // Polls the socket and the pipe together (PollReadable).
  int WaitReadable(const WakePipe* wake, int timeoutMs) const override;
  int WaitReadableUs(const WakePipe* wake, uint64_t timeoutUs) const override;
  int WaitReadableAwakeUs(const WakePipe* wake, uint64_t timeoutUs,
                          uint64_t awakeUs) const override;

  // Asks the kernel to hand a run of equal-sized datagrams from one source over as one read of up
  // to 64 KiB (UDP_GRO): one trip up the stack and one slot for the run. Only for a socket whose
  // batch reads all go through a CoalescedReceiver, which cuts the runs apart again; a plain read
  // would see a run as one datagram. False when the kernel refuses; reads stay one datagram each.
  bool EnableReceiveCoalescing() override;
  bool ReceiveCoalescing() const override { return receiveCoalescing_; }

private:
  // Adapts the destination to the socket's family; false when it cannot be reached from it.
  bool Adapt(const Address& to, Address& out) const;

  // What getsockname said right after a successful bind. The bound address never changes, and
  // the QUIC driver asks for it on every packet, so it is read once instead of by a system call.
  void RememberBoundAddress();

  size_t SendMessages(const uint8_t* data, const uint16_t* sizes, size_t count, const Address& to,
                      bool segment) const;

  int fd_ = -1;
  // Set by a send that the kernel refused for segmentation; the socket has one user thread.
  mutable bool segmentationRefused_ = false;
  bool receiveCoalescing_ = false;
  bool isV6_ = false;
  bool dualStack_ = false;
  Address bound_; // empty until bound
};

// Batch reads that take coalesced runs (UdpSocket::EnableReceiveCoalescing) and hand every
// datagram out on its own, in arrival order, with its source. Owns its read memory, set up once:
// a socket that coalesces gets a few slots of 64 KiB (a run may fill one), any other socket many
// slots of the largest datagram the caller expects, as a plain recvmmsg would. Used by one thread.
class CoalescedReceiver {
public:
  static constexpr size_t kCoalescedSlotSize = 65535;
  // maxDatagram: the largest datagram expected when a socket does not coalesce (longer ones are
  // cut, as RecvBatch cuts them). coalescedSlots: 64 KiB slots used when it does.
  explicit CoalescedReceiver(size_t maxDatagram, size_t coalescedSlots = 16);

  // Reads what is queued on socket without waiting: the number of datagrams now held, 0 for
  // nothing, -1 on a hard error. Empty datagrams are not handed out.
  int Receive(const DatagramSocket& socket);
  // The last Receive filled every slot: more may be queued.
  bool Full() const { return filled_ > 0 && filled_ == slotCount_; }
  // Reads so far that held more than one datagram (diagnostics and tests).
  uint64_t CoalescedReads() const { return coalescedReads_; }

  // Calls visit(data, length, from) for each datagram of the last Receive, in order.
  template <typename Visit> void ForEach(Visit&& visit) const {
    for (int i = 0; i < filled_; ++i) {
      const RecvSlot& slot = slots_[static_cast<size_t>(i)];
      const size_t step = segmentSizes_[static_cast<size_t>(i)] != 0
                              ? segmentSizes_[static_cast<size_t>(i)]
                              : slot.length;
      for (size_t off = 0; off < slot.length; off += step)
        visit(slot.data + off, std::min(step, slot.length - off), slot.from);
    }
  }

private:
  static constexpr int kMaxSlots = 64;
  void Layout(bool coalescing);

  size_t maxDatagram_;
  std::vector<uint8_t> memory_;
  std::array<RecvSlot, kMaxSlots> slots_{};
  std::array<uint16_t, kMaxSlots> segmentSizes_{};
  int slotCount_ = 0;
  int filled_ = 0;
  int laidOutFor_ = -1; // -1 none yet, else whether the slots suit a coalescing socket
  uint64_t coalescedReads_ = 0;
};

} // namespace Quorvane::Transport::Net
