/*
 * Carries framed USB packets over a Unix-domain stream socket. Connect dials a path and Adopt
 * takes a connected descriptor; both end in Attach, which sets up the receive buffer and a wake
 * pipe. Senders take turns under sendMutex_, while the receive buffer has no lock, so one thread
 * receives and must be done before Close. A broken stream sets closed_, but the descriptors stay
 * open until Close. Shutdown is the call for other threads: it wakes whoever is waiting in poll.
 */
#include "usbserver/BridgeSocketLink.h"

#include "usbserver/UsbLog.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Usb {
namespace {

uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// ENOENT and ECONNREFUSED are what a dialler sees before the server has created its socket file or
// started to listen, so waiting can help.
bool RetryableConnectError(int e) {
  return e == ENOENT || e == EINTR || e == EAGAIN || e == ECONNREFUSED;
}

} // namespace

BridgeSocketLink::~BridgeSocketLink() {
  Close();
}

// Deadline and stop are looked at only after a failed attempt, so even a timeout of 0 tries once.
// With 1000 ms and 250 ms pauses there are about five attempts.
bool BridgeSocketLink::Connect(const std::string& path, uint32_t timeoutMs,
                               std::function<bool()> stop, std::function<void(unsigned)> pause) {
  Close();
  // The memcpy into sun_path below has no bound of its own and relies on this check.
  if (path.empty() || path.size() > kMaxPathLength) {
    USB_LOG_ERR("bridge socket path is empty or longer than %zu bytes", kMaxPathLength);
    return false;
  }
  uint64_t deadline = NowMs() + timeoutMs;
  int fd = -1;
  while (true) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      USB_LOG_ERR("socket(AF_UNIX) failed: %s", strerror(errno));
      return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      break;
    // Saved first because close may overwrite errno. Each attempt starts from a new socket.
    int err = errno;
    close(fd);
    if (!RetryableConnectError(err)) {
      USB_LOG_ERR("connecting to %s failed: %s", path.c_str(), strerror(err));
      return false;
    }
    if (NowMs() >= deadline || (stop && stop())) {
      USB_LOG_ERR("%s did not accept a connection within %ums: %s", path.c_str(), timeoutMs,
                  strerror(err));
      return false;
    }
    if (pause)
      pause(250);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // Attach closes fd itself when it fails, so there is nothing to release here.
  if (!Attach(fd))
    return false;
  if (!VerifyPeer()) {
    Close();
    return false;
  }
  USB_LOG_INFO("attached to bridge socket %s", path.c_str());
  return true;
}

// Takes ownership of fd even on failure. Only Connect runs VerifyPeer, so here the caller answers
// for who the peer is.
bool BridgeSocketLink::Adopt(int fd) {
  Close();
  return Attach(fd);
}

bool BridgeSocketLink::Attach(int fd) {
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Room for the whole read-ahead window: the read-ahead loop writes while it holds the device,
  // so a send waiting on an app reader that fell a moment behind left the drive idle. Root (the
  // daemon) may pass the system's ceiling; anyone else gets at most that ceiling.
  int sendBuffer = int(kSendBufferBytes);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    USB_LOG_ERR("pipe() failed: %s", strerror(errno));
    close(fd);
    return false;
  }
  // Shutdown writes to this end while holding fdMutex_, so a full pipe must not block it.
  fcntl(pipeFds[1], F_SETFL, fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  receiveBuffer_.assign(kBufferSize, 0);
  filled_ = consumed_ = 0;
  // The wake descriptors are set before socket_ and closed_, so once IsOpen says true a waiter has
  // a pipe to poll.
  Platform::MutexLock lock(fdMutex_);
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  socket_.store(fd);
  closed_.store(false);
  return true;
}

bool BridgeSocketLink::VerifyPeer() {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(socket_.load(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    USB_LOG_ERR("getpeereid on the bridge socket failed: %s", strerror(errno));
    return false;
  }
  uid_t own = geteuid();
  if (cred.uid != own) {
    USB_LOG_ERR("bridge socket is served by uid %u, not this user (%u); refusing to attach",
                unsigned(cred.uid), unsigned(own));
    return false;
  }
  // Only for the log: a failed lookup does not refuse the peer. readlink adds no terminator, hence
  // the spare byte in exe.
  if (cred.pid > 0) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", int(cred.pid));
    char exe[4097];
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = 0;
      USB_LOG_INFO("bridge socket peer is pid %d %s", int(cred.pid), exe);
    }
  }
  return true;
}

bool BridgeSocketLink::SendPacket(uint16_t type, const uint8_t* data, uint32_t length) {
  // A refused length leaves the link open, since nothing has been written yet.
  if (length > kMaxSendPayload) {
    USB_LOG_ERR("refusing to send an oversized %u byte payload for type %u", length,
                unsigned(type));
    return false;
  }
  uint8_t head[20];
  BuildFrameHead(type, length, head);
  // Held for the whole frame so that two senders' bytes cannot mix. IsOpen is asked under it
  // because Close needs the same mutex to give the descriptor back.
  Platform::MutexLock lock(sendMutex_);
  if (!IsOpen())
    return false;
  // Head and payload in one send: the peer's reader wakes once a packet, not once for the head.
  iovec parts[2] = {{head, sizeof head}, {const_cast<uint8_t*>(data), length}};
  bool ok = WriteAll(parts, length > 0 ? 2 : 1);
  if (!ok) {
    int err = errno;
    USB_LOG_WARN("bridge socket write failed for type %u (%u bytes): %s", unsigned(type), length,
                 strerror(err));
    // Part of the frame may already be out, and the peer could not find the next frame's start, so
    // the link ends here.
    Shutdown();
    return false;
  }
  return true;
}

// Needs sendMutex_ held and changes parts as it goes. The timeout covers each wait for room, not
// the whole packet, so a slow but moving peer is not cut off.
bool BridgeSocketLink::WriteAll(iovec* parts, int count) {
  uint32_t timeoutMs = UsbEnvNumber("QUORVANE_USB_SEND_TIMEOUT_MS", 60000);
  int fd = socket_.load();
  if (fd < 0)
    return false;
  while (count > 0 && parts[0].iov_len == 0) {
    ++parts;
    --count;
  }
  while (count > 0) {
    if (closed_.load()) {
      errno = EPIPE;
      return false;
    }
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = size_t(count);
    // Never blocks here; the waiting is done in poll, where the wake pipe can end it.
    ssize_t w = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      // Step past what went out; a part sent in part keeps its rest.
      size_t left = size_t(w);
      // With a 20 byte head, a 100 byte payload and 50 bytes sent, the head is passed, left is 30,
      // and the payload continues at byte 30 with 70 to go.
      while (count > 0 && left >= parts[0].iov_len) {
        left -= parts[0].iov_len;
        ++parts;
        --count;
      }
      if (count > 0) {
        parts[0].iov_base = static_cast<uint8_t*>(parts[0].iov_base) + left;
        parts[0].iov_len -= left;
      }
      continue;
    }
    if (w == 0)
      return false;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return false;
    // The wake byte is never read out, so one Shutdown wakes sender and receiver alike.
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
    int r = poll(p, 2, int(std::min<uint32_t>(timeoutMs, INT_MAX)));
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (r < 0 && errno != EINTR)
      return false;
    if (r > 0 && (p[1].revents & POLLIN)) {
      errno = EPIPE;
      return false;
    }
  }
  return !closed_.load();
}

// False means either that more bytes are needed or that the stream is broken; closed_ tells the
// caller which.
bool BridgeSocketLink::TakeFrame(QUORVANE_USB_PACKET_HEADER& header,
                                 std::vector<uint8_t>& payload) {
  size_t used = 0;
  FrameCutDetail d;
  FrameCut cut =
      CutFrame(receiveBuffer_.data() + consumed_, filled_ - consumed_, header, payload, used, &d);
  switch (cut) {
  case FrameCut::kFrame:
    consumed_ += used;
    return true;
  case FrameCut::kNeedMore:
    return false;
  case FrameCut::kBadMagic:
    USB_LOG_ERR("bridge frame magic 0x%08X is not QUSB; dropping the link", d.frameMagic);
    break;
  case FrameCut::kBadLength:
    USB_LOG_ERR("bridge frame length %u cannot hold a USB packet; dropping the link",
                d.frameLength);
    break;
  case FrameCut::kBadHeader:
    USB_LOG_ERR("bad USB header magic=0x%08X type=%u len=%u inside a %u byte bridge frame",
                d.header.magic, unsigned(d.header.type), d.header.length, d.frameLength);
    break;
  }
  closed_.store(true);
  return false;
}

int BridgeSocketLink::GoDown() {
  closed_.store(true);
  return 2;
}

// Returns 0 with a packet, 1 when a wait ends with nothing buffered, and 2 when the link is down.
// Frames already buffered are handed out before the socket is read again.
int BridgeSocketLink::RecvPacket(QUORVANE_USB_PACKET_HEADER& header,
                                 std::vector<uint8_t>& payload) {
  uint32_t timeoutMs = UsbEnvNumber("QUORVANE_USB_RECV_TIMEOUT_MS", 1000);
  uint32_t stallLimit = UsbEnvNumber("QUORVANE_USB_MIDPACKET_STALLS", 90);
  int fd = socket_.load();
  if (fd < 0 || closed_.load())
    return 2;
  uint32_t stalls = 0;
  while (true) {
    if (TakeFrame(header, payload))
      return 0;
    if (closed_.load())
      return 2;
    // Moves the unread rest to the front to make room: with 700 filled and 512 consumed, 188 bytes
    // move. With no room recv would return 0, which reads as the peer closing.
    if (consumed_ == filled_) {
      filled_ = consumed_ = 0;
    } else if (consumed_ > 0) {
      std::memmove(receiveBuffer_.data(), receiveBuffer_.data() + consumed_, filled_ - consumed_);
      filled_ -= consumed_;
      consumed_ = 0;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int r = poll(p, 2, int(std::min<uint32_t>(timeoutMs, INT_MAX)));
    if (r < 0) {
      if (errno != EINTR)
        return GoDown();
      if (filled_ == 0)
        return 1;
    } else if (r > 0 && (p[1].revents & POLLIN)) {
      return GoDown();
    } else if (r > 0) {
      ssize_t n = recv(fd, receiveBuffer_.data() + filled_, receiveBuffer_.size() - filled_, 0);
      if (n == 0)
        return GoDown();
      if (n > 0) {
        filled_ += size_t(n);
        stalls = 0;
      } else if (errno != EINTR && errno != EAGAIN) {
        return GoDown();
      }
    } else {
      if (filled_ == 0)
        return 1;
      // Counts silent waits in a row, as arriving bytes reset it. At the defaults, 90 waits of
      // 1000 ms give a half-sent packet about 90 seconds.
      if (++stalls >= stallLimit) {
        USB_LOG_WARN("peer stalled mid-packet on the bridge socket; dropping link");
        return GoDown();
      }
    }
    if (closed_.load() || socket_.load() < 0)
      return 2;
  }
}

// Under fdMutex_: a Shutdown from another thread (a session that would not stop, say) must
// never write to or shut down a descriptor number that Close has already given back, and that
// the process may have reused for something else.
void BridgeSocketLink::Shutdown() {
  Platform::MutexLock lock(fdMutex_);
  closed_.store(true);
  // closed_ is already set, so a woken thread finds it. The write's result does not matter: a full
  // pipe is readable anyway.
  if (wakeWrite_ >= 0) {
    uint8_t one = 1;
    ssize_t ignored = write(wakeWrite_, &one, 1);
    (void)ignored;
  }
  int fd = socket_.load();
  if (fd >= 0)
    shutdown(fd, SHUT_RDWR);
}

void BridgeSocketLink::Close() {
  // Comes before sendMutex_ because a sender may hold that mutex while waiting in poll. The order
  // sendMutex_, then fdMutex_ matches SendPacket, which calls Shutdown with sendMutex_ held.
  Shutdown();
  Platform::MutexLock lock(sendMutex_);
  Platform::MutexLock fdLock(fdMutex_);
  int fd = socket_.exchange(-1);
  if (fd >= 0)
    close(fd);
  if (wakeRead_ >= 0)
    close(wakeRead_);
  if (wakeWrite_ >= 0)
    close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
  std::vector<uint8_t>().swap(receiveBuffer_);
  filled_ = consumed_ = 0;
}

bool BridgeSocketLink::IsOpen() {
  return socket_.load() >= 0 && !closed_.load();
}

} // namespace Quorvane::Usb
