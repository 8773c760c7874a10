/*
 * Wakes and timed waits for a thread that sleeps on a socket. Wake writes a byte to a non-blocking
 * pipe, and a wait polls the pipe's read end beside the socket and reports both as bits. All the
 * waits end in PollReadableUs, the one place that drains the pipe, so several wakes before a wait
 * count as one.
 */
#include "transport/net/WakePipe.h"

#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace Quorvane::Transport::Net {

namespace {
int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
} // namespace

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
  // Widened before multiplying: as int, a time-out above 2,147,483 ms would overflow.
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
  // A signal that interrupts ppoll also lands here, so 0 can come back before the time-out is up.
  if (rc <= 0)
    return 0;
  int bits = 0;
  // An error pending on the socket counts as readable, so that the caller goes on to read it.
  if (sockIndex >= 0 && (fds[sockIndex].revents & (POLLIN | POLLERR)))
    bits |= kSocketReadable;
  if (pipeIndex >= 0 && (fds[pipeIndex].revents & POLLIN)) {
    bits |= kPipeWoken;
    unsigned char drain[64];
    // Ends when the empty pipe gives EAGAIN; without O_NONBLOCK this read would block the thread.
    while (::read(pipe->ReadFd(), drain, sizeof drain) > 0) {
    }
  }
  return bits;
}

int PollReadableAwakeUs(const WakePipe* pipe, int socketFd, int64_t timeoutUs, int64_t awakeUs) {
  if (awakeUs <= 0 || timeoutUs == 0)
    return PollReadableUs(pipe, socketFd, timeoutUs);
  const int64_t awake = timeoutUs < 0 ? awakeUs : std::min(awakeUs, timeoutUs);
  const int64_t start = MonotonicUs();
  for (;;) {
    if (const int bits = PollReadableUs(pipe, socketFd, 0))
      return bits;
    const int64_t spent = MonotonicUs() - start;
    // With a time-out of 300 and awakeUs 100, about 200 are left to sleep. With awakeUs 5000 the
    // awake part is cut to 300 and this is a last look without waiting.
    if (spent >= awake)
      return PollReadableUs(pipe, socketFd,
                            timeoutUs < 0 ? -1 : std::max<int64_t>(0, timeoutUs - spent));
    ::sched_yield();
  }
}

void KeepTimedWaitsExact() {
  // A nanosecond, the least the kernel takes (0 would restore the default).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

} // namespace Quorvane::Transport::Net
