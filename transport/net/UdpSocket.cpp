/*
 * Sends and receives UDP datagrams on one descriptor, translating addresses so that callers see
 * plain IPv4 even when the socket is IPv6. Open creates the descriptor and resets what was learnt
 * about the previous one; a bind then caches the local address. Outgoing addresses pass through
 * Adapt, and v4-mapped sources are unmapped on receipt. Batches may travel as segmented messages
 * on the way out and as coalesced runs on the way in. CoalescedReceiver lays out the read memory
 * for such runs and counts the datagrams in them.
 */
#include "transport/net/UdpSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "transport/base/Log.h"

namespace Quorvane::Transport::Net {
namespace {

constexpr int kBufferBytes = 0x200000;
// DSCP AF41, the class of interactive video, in the upper six bits of the TOS/traffic-class byte.
constexpr int kInteractiveVideoTos = 0x88;

// Errors that mean no datagram this time. The unreachable and refused codes can report the fate of
// an earlier send, so a read that meets them returns 0 instead of a hard error.
bool IsNothingArrived(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED ||
         err == ENETUNREACH || err == EHOSTUNREACH;
}

} // namespace

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), segmentationRefused_(other.segmentationRefused_),
      receiveCoalescing_(other.receiveCoalescing_), isV6_(other.isV6_),
      dualStack_(other.dualStack_), bound_(other.bound_) {
  // The descriptor has one owner: with -1 left behind, the destructor of the moved-from socket
  // closes nothing.
  other.fd_ = -1;
  other.bound_.Clear();
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held so far, which would leak once fd_ is overwritten. Without the
    // self check above, a self-move would close its own socket.
    Close();
    fd_ = other.fd_;
    segmentationRefused_ = other.segmentationRefused_;
    receiveCoalescing_ = other.receiveCoalescing_;
    isV6_ = other.isV6_;
    dualStack_ = other.dualStack_;
    bound_ = other.bound_;
    other.fd_ = -1;
    other.bound_.Clear();
  }
  return *this;
}

Status UdpSocket::Open(bool v6) {
  EnsureInitialized();
  Close();
  isV6_ = v6;
  dualStack_ = false;
  // A refusal belongs to the old descriptor, so segmentation is tried afresh on the new one.
  segmentationRefused_ = false;
  receiveCoalescing_ = false;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd_ < 0) {
    return Status(ErrorCode::network, "socket() failed errno=" + std::to_string(errno));
  }
  if (v6) {
    // The system default for IPV6_V6ONLY can vary, so it is turned off explicitly, and dualStack_
    // is set only if that succeeds.
    int off = 0;
    if (setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0)
      dualStack_ = true;
  }
  // Results are ignored: the kernel may grant smaller buffers, and the socket still works with
  // them.
  int size = kBufferBytes;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

  int tos = kInteractiveVideoTos;
  int rc = setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  if (v6) {
    // IPv4 traffic of a dual-stack socket uses IP_TOS; IPv6 uses the traffic class.
    int rc6 = setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    if (rc != 0 && dualStack_)
      rc = rc6; // IP_TOS may be refused on some kernels for v6 sockets
    else if (rc == 0)
      rc = rc6;
  }
  // The marking is a preference, so a failure is logged and Open still succeeds.
  if (rc != 0) {
    Log::Write("Transport", "[UdpSocket] SO_NET_SERVICE_TYPE VI failed errno=%d", errno);
  }
  return Status::Ok();
}

Status UdpSocket::OpenDualStack() {
  Status s = Open(true);
  // An IPv6 socket that cannot carry IPv4 is given up as well; the second Open closes it before
  // creating the IPv4 one.
  if (!s.IsOk() || !dualStack_)
    return Open(false);
  return s;
}

Status UdpSocket::Bind(uint16_t port) {
  if (fd_ < 0)
    return Status(ErrorCode::invalid_arg, "socket not open");
  Address any;
  // The wildcard address of the socket's own family; port 0 lets the kernel pick one, which
  // RememberBoundAddress then reads back.
  any.Parse(isV6_ ? "::" : "0.0.0.0", port);
  if (::bind(fd_, any.Sockaddr(), any.Length()) != 0) {
    return Status(ErrorCode::network, "bind failed errno=" + std::to_string(errno));
  }
  RememberBoundAddress();
  return Status::Ok();
}

Status UdpSocket::BindTo(const Address& local) {
  if (fd_ < 0)
    return Status(ErrorCode::invalid_arg, "socket not open");
  Address adapted;
  if (!Adapt(local, adapted))
    return Status(ErrorCode::invalid_arg, "address family mismatch");
  if (::bind(fd_, adapted.Sockaddr(), adapted.Length()) != 0) {
    return Status(ErrorCode::network, "bind failed errno=" + std::to_string(errno));
  }
  RememberBoundAddress();
  return Status::Ok();
}

Status UdpSocket::OpenBound(const Address& local) {
  Status s = Open(local.IsV6());
  if (s.IsOk())
    s = BindTo(local);
  return s;
}

void UdpSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the socket closed, so a repeated Close, or the destructor after it, does not close a
    // descriptor number that may since have been reused.
    fd_ = -1;
  }
  receiveCoalescing_ = false;
  bound_.Clear();
}

void UdpSocket::RememberBoundAddress() {
  bound_.Clear();
  // In: the room available; out: the length the kernel wrote, which the address needs before its
  // family checks pass.
  socklen_t len = sizeof(sockaddr_storage);
  if (getsockname(fd_, bound_.MutableSockaddr(), &len) == 0)
    bound_.SetLength(len);
  else
    bound_.Clear();
}

uint16_t UdpSocket::LocalPort() const {
  if (fd_ < 0)
    return 0;
  // Asks the kernel rather than bound_, so a port assigned by a first send without a bind is
  // reported too.
  Address a;
  socklen_t len = sizeof(sockaddr_storage);
  if (getsockname(fd_, a.MutableSockaddr(), &len) != 0)
    return 0;
  a.SetLength(len);
  return a.Port();
}

bool UdpSocket::LocalAddress(const Address& peer, Address& out) const {
  out.Clear();
  if (fd_ < 0)
    return false;
  // Bound sockets answer from the cache; an unbound one costs a getsockname call.
  if (!bound_.Empty()) {
    out = bound_;
  } else {
    socklen_t len = sizeof(sockaddr_storage);
    if (getsockname(fd_, out.MutableSockaddr(), &len) != 0) {
      out.SetLength(0);
      return false;
    }
    out.SetLength(len);
  }
  if (out.IsV6() && peer.IsV4()) {
    if (out.IsV4Mapped()) {
      out = out.Unmapped();
    } else {
      uint16_t port = out.Port();
      out.Parse("0.0.0.0", port);
    }
  }
  return true;
}

bool UdpSocket::Adapt(const Address& to, Address& out) const {
  if (to.Empty())
    return false;
  if (isV6_) {
    out = to.IsV4() ? to.MappedV6() : to;
    return true;
  }
  if (to.IsV4()) {
    out = to;
    return true;
  }
  if (to.IsV4Mapped()) {
    out = to.Unmapped();
    return true;
  }
  return false;
}

bool UdpSocket::SendTo(const uint8_t* data, size_t length, const Address& to) const {
  if (fd_ < 0)
    return false;
  Address dst;
  if (!Adapt(to, dst))
    return false;
  ssize_t n = ::sendto(fd_, data, length, MSG_NOSIGNAL, dst.Sockaddr(), dst.Length());
  return n >= 0 && static_cast<size_t>(n) == length;
}

size_t UdpSocket::SendBatch(const uint8_t* data, const uint16_t* sizes, size_t count,
                            const Address& to) const {
  return SendMessages(data, sizes, count, to, false);
}

size_t UdpSocket::SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                                     const Address& to) const {
  return SendMessages(data, sizes, count, to, true);
}

// Packs datagrams into messages, up to kChunk per sendmmsg call, and returns how many datagrams
// went out whole. sent and offset mark the first unsent datagram and its byte position; they move
// only after the kernel has accepted a message, so a rebuilt chunk neither skips nor repeats data.
size_t UdpSocket::SendMessages(const uint8_t* data, const uint16_t* sizes, size_t count,
                               const Address& to, bool segment) const {
  if (fd_ < 0 || data == nullptr || sizes == nullptr || count == 0)
    return 0;
  Address dst;
  if (!Adapt(to, dst))
    return 0;
  constexpr size_t kChunk = 64;
  // Older kernels take at most 64 segments a message, and the whole message must fit the 16-bit
  // length of one UDP datagram before the kernel cuts it.
  constexpr size_t kMaxSegments = 64;
  constexpr size_t kMaxSegmentedBytes = 65000;
  struct Run {
    size_t datagrams;
    size_t bytes;
  };
  iovec iov[kChunk];
  mmsghdr msgs[kChunk];
  Run runs[kChunk];
  // One control buffer per message, aligned because it is written through a cmsghdr pointer.
  alignas(cmsghdr) uint8_t control[kChunk][CMSG_SPACE(sizeof(uint16_t))];
  size_t sent = 0;
  size_t offset = 0;
  while (sent < count) {
    // Read again on each turn, so a refusal met in one chunk takes effect in the next.
    const bool segmenting = segment && !segmentationRefused_;
    size_t n = 0;
    size_t next = sent;
    size_t off = offset;
    while (n < kChunk && next < count) {
      const uint16_t size = sizes[next];
      Run run{1, size};
      // Sizes 1200, 1200, 1200, 700, 1200 give a run of four datagrams with 4300 bytes: the 700
      // closes it, and the last 1200 starts a new one. With 1200-byte datagrams throughout, the
      // byte limit ends a run at 54 (64800 bytes), before the segment limit does. An empty
      // datagram always travels alone.
      if (segmenting && size > 0) {
        while (next + run.datagrams < count && run.datagrams < kMaxSegments) {
          const uint16_t following = sizes[next + run.datagrams];
          if (following == 0 || following > size || run.bytes + following > kMaxSegmentedBytes)
            break;
          run.bytes += following;
          ++run.datagrams;
          if (following < size)
            break; // only the last segment may be short
        }
      }
      iov[n].iov_base = const_cast<uint8_t*>(data + off);
      iov[n].iov_len = run.bytes;
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(dst.Sockaddr());
      msgs[n].msg_hdr.msg_namelen = dst.Length();
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      // A lone datagram carries no control data and goes out as an ordinary message.
      if (run.datagrams > 1) {
        msgs[n].msg_hdr.msg_control = control[n];
        msgs[n].msg_hdr.msg_controllen = sizeof control[n];
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The segment size is that of the run's first datagram; the kernel cuts at this step and
        // the remainder forms the shorter last one.
        std::memcpy(CMSG_DATA(cm), &size, sizeof size);
      }
      runs[n] = run;
      off += run.bytes;
      next += run.datagrams;
      ++n;
    }
    int rc;
    do {
      rc = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    // A negative result concerns the first message of the chunk, so runs[0] tells whether
    // segmentation can be the cause.
    if (rc < 0 && runs[0].datagrams > 1 && (errno == EIO || errno == EINVAL)) {
      // No segmentation here (no checksum offload on the route, or an old kernel): the same
      // datagrams go again one message each.
      segmentationRefused_ = true;
      Log::Write("Transport", "[UdpSocket] UDP segmentation refused errno=%d; sending unsegmented",
                 errno);
      // sent and offset have not moved, so the next turn rebuilds these datagrams. The flag rules
      // out a second pass through here, as runs then hold one datagram each.
      continue;
    }
    if (rc <= 0)
      return sent;
    for (int i = 0; i < rc; ++i) {
      // A message cut short ends the batch, and none of its datagrams are counted.
      if (msgs[i].msg_len != runs[i].bytes)
        return sent;
      offset += runs[i].bytes;
      sent += runs[i].datagrams;
    }
    if (static_cast<size_t>(rc) < n) {
      // sendmmsg reports only the messages before a failure; a segmented one is tried once more
      // so that a refusal of segmentation shows up as its errno above.
      if (runs[rc].datagrams > 1 && !segmentationRefused_)
        continue;
      // A plain message that stopped the batch is not retried; the caller learns from the count
      // where to resume.
      return sent;
    }
  }
  return sent;
}

ptrdiff_t UdpSocket::RecvFrom(uint8_t* buffer, size_t capacity, Address& from,
                              int timeoutMs) const {
  if (fd_ < 0)
    return -1;
  pollfd pfd{fd_, POLLIN, 0};
  // poll would wait forever on a negative timeout, so it is treated as 0.
  int pr = ::poll(&pfd, 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (pr == 0)
    return 0;
  // A signal ends the wait early and looks like a time-out to the caller.
  if (pr < 0)
    return errno == EINTR ? 0 : -1;
  from.Clear();
  socklen_t len = sizeof(sockaddr_storage);
  // A socket reported readable may have nothing left to read, for example after a checksum
  // failure, so the read itself must not block.
  ssize_t n = ::recvfrom(fd_, buffer, capacity, MSG_DONTWAIT, from.MutableSockaddr(), &len);
  if (n < 0)
    return IsNothingArrived(errno) ? 0 : -1;
  from.SetLength(len);
  if (from.IsV4Mapped())
    from = from.Unmapped();
  return n;
}

int UdpSocket::RecvBatch(RecvSlot* slots, int count) const {
  return RecvBatch(slots, count, nullptr);
}

int UdpSocket::RecvBatch(RecvSlot* slots, int count, uint16_t* segmentSizes) const {
  if (fd_ < 0 || slots == nullptr || count <= 0)
    return -1;
  constexpr int kMax = 64;
  // The arrays below hold 64 entries, so a larger request is filled in part and the caller reads
  // again for the rest.
  count = std::min(count, kMax);
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  // Room for the segment size only; a socket that does not coalesce gets no control data.
  alignas(cmsghdr) uint8_t control[kMax][CMSG_SPACE(sizeof(int))];
  // Control space is offered only when the caller can receive the sizes and the kernel may send
  // them.
  const bool wantSizes = segmentSizes != nullptr && receiveCoalescing_;
  for (int i = 0; i < count; ++i) {
    slots[i].from.Clear();
    iov[i].iov_base = slots[i].data;
    iov[i].iov_len = slots[i].capacity;
    std::memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_name = slots[i].from.MutableSockaddr();
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (wantSizes) {
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
  }
  int rc = ::recvmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  if (rc < 0)
    return IsNothingArrived(errno) ? 0 : -1;
  for (int i = 0; i < rc; ++i) {
    slots[i].length = msgs[i].msg_len;
    // The kernel has written the source into the slot directly; the address counts as set once it
    // has its length, so this comes before the mapped check.
    slots[i].from.SetLength(msgs[i].msg_hdr.msg_namelen);
    if (slots[i].from.IsV4Mapped())
      slots[i].from = slots[i].from.Unmapped();
    if (segmentSizes == nullptr)
      continue;
    // Clears what an earlier batch left in the caller's array; 0 stands for a single datagram.
    segmentSizes[i] = 0;
    if (!wantSizes)
      continue;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm != nullptr;
         cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        // The kernel passes the size as an int. A 3000-byte read with size 1200 is recorded as
        // 1200, while a 1000-byte read with size 1000 stays 0.
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        // A size the read does not exceed means one datagram, as if no size came.
        if (size > 0 && static_cast<size_t>(size) < slots[i].length)
          segmentSizes[i] = static_cast<uint16_t>(size);
      }
    }
  }
  return rc;
}

int UdpSocket::WaitReadable(const WakePipe* wake, int timeoutMs) const {
  return PollReadable(wake, fd_, timeoutMs);
}

int UdpSocket::WaitReadableUs(const WakePipe* wake, uint64_t timeoutUs) const {
  return PollReadableUs(wake, fd_, static_cast<int64_t>(timeoutUs));
}

int UdpSocket::WaitReadableAwakeUs(const WakePipe* wake, uint64_t timeoutUs,
                                   uint64_t awakeUs) const {
  return PollReadableAwakeUs(wake, fd_, static_cast<int64_t>(timeoutUs),
                             static_cast<int64_t>(awakeUs));
}

bool UdpSocket::EnableReceiveCoalescing() {
  if (fd_ < 0)
    return false;
  // Once on, later calls skip the system call. Close clears the flag, so a reopened socket has to
  // be enabled again.
  if (!receiveCoalescing_) {
    int on = 1;
    receiveCoalescing_ = setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  return receiveCoalescing_;
}

// Sizes the memory for whichever layout needs more. With maxDatagram 1500 and 16 slots, that is 16
// * 65535 = 1048560 bytes rather than 64 * 1500 = 96000. The lower clamp of 1 keeps Layout from
// dividing by zero. maxDatagram_ must stay declared before memory_, whose size is computed from
// it.
CoalescedReceiver::CoalescedReceiver(size_t maxDatagram, size_t coalescedSlots)
    : maxDatagram_(std::clamp<size_t>(maxDatagram, 1, kCoalescedSlotSize)),
      memory_(std::max(std::clamp<size_t>(coalescedSlots, 1, kMaxSlots) * kCoalescedSlotSize,
                       kMaxSlots * maxDatagram_)) {}

void CoalescedReceiver::Layout(bool coalescing) {
  // Same memory either way: a 64 KiB slot per run when the socket coalesces, else as many
  // datagram-sized slots as a batch takes.
  const size_t slotSize = coalescing ? kCoalescedSlotSize : maxDatagram_;
  // With those 1048560 bytes, coalescing gives 16 slots; plain reads of 1500 would fit 699 and are
  // capped at 64.
  slotCount_ = static_cast<int>(std::min<size_t>(kMaxSlots, memory_.size() / slotSize));
  for (int i = 0; i < slotCount_; ++i) {
    slots_[static_cast<size_t>(i)].data = memory_.data() + static_cast<size_t>(i) * slotSize;
    slots_[static_cast<size_t>(i)].capacity = slotSize;
  }
  laidOutFor_ = coalescing ? 1 : 0;
}

int CoalescedReceiver::Receive(const DatagramSocket& socket) {
  // Reset before the read, so that after a failure ForEach visits nothing and Full is false.
  filled_ = 0;
  const bool coalescing = socket.ReceiveCoalescing();
  // The slots are laid out on the first call and again only when the socket's mode has changed.
  if (laidOutFor_ != (coalescing ? 1 : 0))
    Layout(coalescing);
  const int n = socket.RecvBatch(slots_.data(), slotCount_, segmentSizes_.data());
  if (n <= 0)
    return n;
  filled_ = n;
  int datagrams = 0;
  for (int i = 0; i < n; ++i) {
    const size_t length = slots_[static_cast<size_t>(i)].length;
    const size_t step = segmentSizes_[static_cast<size_t>(i)];
    if (step != 0) {
      ++coalescedReads_;
      // Rounds up to count a shorter last datagram: 4300 bytes in steps of 1200 give 4, the same
      // number ForEach visits.
      datagrams += static_cast<int>((length + step - 1) / step);
    } else if (length > 0) {
      ++datagrams;
    }
  }
  // Empty datagrams fill slots but are not counted, so a batch of nothing else returns 0 while
  // filled_ is above 0.
  return datagrams;
}

} // namespace Quorvane::Transport::Net
