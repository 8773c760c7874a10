#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "transport/base/Mutex.h"
#include "transport/base/Status.h"

namespace Quorvane::Transport {

struct SendEntry {
  static constexpr uint16_t kDatagramFlag = 0x100;
  uint16_t tag = 0; // channel in the low byte, kDatagramFlag for a DATAGRAM
  std::vector<uint8_t> bytes;

  uint8_t Channel() const { return static_cast<uint8_t>(tag & 0xff); }
  bool IsDatagram() const { return (tag & kDatagramFlag) != 0; }
};

// The application's bytes on their way to the I/O thread. The limit covers everything this side
// holds for the peer: entries still queued, entries being drained, and stream bytes the
// connection has written but the peer has not acknowledged yet. Without the last part a slow
// peer would let the stream buffers grow without bound while the queue itself always looked
// empty.
//
// Threads: application threads Push and PushFirst; the session I/O thread takes, puts back and
// settles. mutex_ (the session's sendMutex) guards everything and is never held with the
// session's stateMutex_.
class SendQueue {
public:
  static constexpr uint64_t kDefaultLimit = 0x2000000; // 32 MiB

  explicit SendQueue(uint64_t limit = kDefaultLimit) : limit_(limit) {}

  // send_backlog_full when the bytes would pass the limit; nothing is queued then.
  // wasEmpty tells the caller to wake the I/O thread.
  Status Push(uint8_t channel, bool datagram, const uint8_t* bytes, size_t length, bool& wasEmpty);
  // Queues a stream entry ahead of every entry still waiting, those being drained included (they
  // are put back behind it), after earlier entries pushed this way. Not held to the limit: it is
  // for the one short message that must open a new connection, which a backlog built up while
  // the old one was lost must not keep out.
  void PushFirst(uint8_t channel, const uint8_t* bytes, size_t length, bool& wasEmpty);

  // Moves every entry out; their bytes stay counted as draining until SettleDrain.
  bool TakeAll(std::deque<SendEntry>& out);
  // Puts entries that could not be written back at the head, in their order.
  void PutBack(std::deque<SendEntry>&& entries);
  // After a drain: the entries taken are written; unacked is what the connection still holds.
  void SettleDrain(uint64_t unacked);
  // Between drains, the I/O thread refreshes the connection's unacknowledged bytes.
  void SetUnacked(uint64_t unacked);

  uint64_t Queued() const;
  uint64_t Held() const; // queued + draining + unacknowledged
  // Highest queued figure since the last call, then restarts from the current figure.
  uint64_t TakePeak();
  uint64_t Peak() const;
  void Clear();

private:
  bool FitsLocked(size_t length) const QV_REQUIRES(mutex_);

  const uint64_t limit_;
  // The session's sendMutex: never held together with its stateMutex.
  mutable Mutex mutex_;
  std::deque<SendEntry> entries_ QV_GUARDED_BY(mutex_);
  size_t leading_ QV_GUARDED_BY(mutex_) = 0; // entries at the front that PushFirst put there
  size_t drainingLeading_ QV_GUARDED_BY(mutex_) = 0; // of those, how many the drain took
  uint64_t queuedBytes_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t drainingBytes_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t unackedBytes_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t peakQueued_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Transport
