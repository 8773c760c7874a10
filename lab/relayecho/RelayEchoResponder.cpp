/*
 * Runs a scripted UDP echo service on one thread that waits on both its socket and a wake pipe.
 * Start binds the socket and launches the thread; for each request the thread copies the current
 * script under the lock and shapes its reply from that copy.
 */
#include "lab/relayecho/RelayEchoResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quorvane::Lab {

bool RelayEchoResponder::Start(std::string* error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    // Read before Stop, whose close calls may change errno.
    if (error)
      *error = std::strerror(errno);
    Stop();
    return false;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void RelayEchoResponder::Stop() {
  if (thread_.joinable()) {
    // The byte ends the thread's unbounded poll; descriptors are closed after the join, so Serve
    // never polls a closed one.
    char byte = 1;
    (void)::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int* fd : {&fd_, &wake_[0], &wake_[1]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

void RelayEchoResponder::SetScript(const Script& script) {
  Platform::MutexLock lock(mutex_);
  script_ = script;
  sinceScript_ = 0;
}

void RelayEchoResponder::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents)
      return;
    uint8_t in[1500];
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Short or foreign datagrams are ignored and not counted.
    if (n < 36 || in[0] != 0x23)
      continue;
    ++requests_;
    Script script;
    int number;
    {
      Platform::MutexLock lock(mutex_);
      script = script_;
      // Silenced requests count too, so onlyRequest = 2 answers the second.
      number = ++sinceScript_;
    }
    if (script.silent || (script.onlyRequest && number != script.onlyRequest))
      continue;
    uint8_t out[36] = {0x33, script.state, script.flags};
    // Bytes 20 to 27 echo the request's nonce; wrongNonce flips the last of them.
    std::memcpy(out + 20, in + 20, 8);
    if (script.wrongNonce)
      out[27] ^= 0xff;
    (void)::sendto(fd_, out, script.shortReply ? 35 : 36, 0, reinterpret_cast<sockaddr*>(&from),
                   fromLen);
  }
}

} // namespace Quorvane::Lab
