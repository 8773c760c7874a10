#include "transport/net/WakePipe.h"

#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace Quorvane::Transport::Net {

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
}

WakePipe::~WakePipe() {
  if (readFd_ >= 0)
    ::close(readFd_);
  if (writeFd_ >= 0)
    ::close(writeFd_);
}

void WakePipe::Wake() const {
  if (writeFd_ < 0)
    return;
  const unsigned char one = 0x01;
  [[maybe_unused]] ssize_t n = ::write(writeFd_, &one, 1);
}

int PollReadable(const WakePipe* pipe, int socketFd, int timeoutMs) {
  return PollReadableUs(pipe, socketFd, timeoutMs < 0 ? -1 : int64_t{timeoutMs} * 1000);
}

int PollReadableUs(const WakePipe* pipe, int socketFd, int64_t timeoutUs) {
  pollfd fds[2];
  int n = 0;
  int sockIndex = -1, pipeIndex = -1;
  if (socketFd >= 0) {
    sockIndex = n;
    fds[n++] = pollfd{socketFd, POLLIN, 0};
  }
  if (pipe && pipe->ReadFd() >= 0) {
    pipeIndex = n;
    fds[n++] = pollfd{pipe->ReadFd(), POLLIN, 0};
  }
  if (n == 0)
    return 0;
  timespec wait{static_cast<time_t>(timeoutUs / 1000000),
                static_cast<long>(timeoutUs % 1000000) * 1000};
  int rc = ::ppoll(fds, static_cast<nfds_t>(n), timeoutUs < 0 ? nullptr : &wait, nullptr);
  if (rc <= 0)
    return 0;
  int bits = 0;
  if (sockIndex >= 0 && (fds[sockIndex].revents & (POLLIN | POLLERR)))
    bits |= kSocketReadable;
  if (pipeIndex >= 0 && (fds[pipeIndex].revents & POLLIN)) {
    bits |= kPipeWoken;
    unsigned char drain[64];
    while (::read(pipe->ReadFd(), drain, sizeof drain) > 0) {
    }
  }
  return bits;
}

void KeepTimedWaitsExact() {
  // A nanosecond, the least the kernel takes (0 would restore the default).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

} // namespace Quorvane::Transport::Net
