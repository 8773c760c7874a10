#pragma once

#include <cstdint>

namespace Quorvane::Transport::Net {

// Lets other threads wake a session I/O thread that sleeps in PollReadable.
class WakePipe {
public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // Safe from any thread; a full pipe drops the byte (the reader still wakes).
  void Wake() const;
  int ReadFd() const { return readFd_; }
  bool IsOpen() const { return readFd_ >= 0; }

private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

inline constexpr int kSocketReadable = 1;
inline constexpr int kPipeWoken = 2;

// Bit 0: socket readable; bit 1: pipe woken (and drained). 0 on time-out, error, or when neither
// descriptor is present (then at once).
int PollReadable(const WakePipe* pipe, int socketFd, int timeoutMs);
// The same to the microsecond (ppoll): a pacing timer a fraction of a millisecond away is kept, not
// rounded up to the next whole millisecond. A negative time-out waits without end.
int PollReadableUs(const WakePipe* pipe, int socketFd, int64_t timeoutUs);

} // namespace Quorvane::Transport::Net
