#pragma once

#include <cstdint>

namespace Quorvane::Transport::Net {

// Lets other threads wake a session I/O thread that sleeps in PollReadable.
//
// Threads: Wake from any thread; the waits below (which drain it) on the one thread that sleeps
// in them.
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
// The same, but the first awakeUs of the wait are spent on the processor, looking without
// sleeping and yielding to any other thread that wants it. For an answer due within tens of
// microseconds: a sleeping thread's processor halts, and on a virtual machine whose halts are
// not polled, waking it again took as long as the answer itself (a loopback echo's median
// doubled). 0 waits as PollReadableUs does.
int PollReadableAwakeUs(const WakePipe* pipe, int socketFd, int64_t timeoutUs, int64_t awakeUs);

// For a thread that paces sends with timed waits: its waits end when asked rather than up to the
// kernel's default timer slack (50 microseconds) later. Each paced wait is some tens to hundreds
// of microseconds; that slack on each cost a relayed bulk transfer about a fifth of its goodput
// on a busy machine. Called once, by the thread itself, before its loop.
void KeepTimedWaitsExact();

} // namespace Quorvane::Transport::Net
