#include "transport/core/SendQueue.h"

#include <algorithm>
#include <iterator>

namespace Quorvane::Transport {

Status SendQueue::Push(uint8_t channel, bool datagram, const uint8_t* bytes, size_t length,
                       bool& wasEmpty) {
  {
    MutexLock lock(mutex_);
    if (!FitsLocked(length))
      return Status(ErrorCode::send_backlog_full, "send queue full");
  }
  // The copy is made before the lock is taken again: a 64 KiB frame copied under it (into fresh
  // pages, at that) kept the I/O thread from taking the queue for as long as the application
  // pushed, and a bulk transfer sent nothing for hundreds of milliseconds while the backlog
  // filled.
  SendEntry entry;
  entry.tag = static_cast<uint16_t>(channel | (datagram ? SendEntry::kDatagramFlag : 0));
  if (length > 0)
    entry.bytes.assign(bytes, bytes + length);
  MutexLock lock(mutex_);
  // Another pusher may have taken the room meanwhile.
  if (!FitsLocked(length))
    return Status(ErrorCode::send_backlog_full, "send queue full");
  wasEmpty = entries_.empty();
  entries_.push_back(std::move(entry));
  queuedBytes_ += length;
  peakQueued_ = std::max(peakQueued_, queuedBytes_);
  return Status::Ok();
}

void SendQueue::PushFirst(uint8_t channel, const uint8_t* bytes, size_t length, bool& wasEmpty) {
  SendEntry entry;
  entry.tag = channel;
  if (length > 0)
    entry.bytes.assign(bytes, bytes + length);
  MutexLock lock(mutex_);
  wasEmpty = entries_.empty();
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(leading_), std::move(entry));
  ++leading_;
  queuedBytes_ += length;
  peakQueued_ = std::max(peakQueued_, queuedBytes_);
}

bool SendQueue::FitsLocked(size_t length) const {
  const uint64_t held = queuedBytes_ + drainingBytes_ + unackedBytes_;
  return held <= limit_ && static_cast<uint64_t>(length) <= limit_ - held;
}

bool SendQueue::TakeAll(std::deque<SendEntry>& out) {
  MutexLock lock(mutex_);
  if (entries_.empty())
    return false;
  out = std::move(entries_);
  entries_.clear();
  drainingLeading_ = leading_;
  leading_ = 0;
  drainingBytes_ += queuedBytes_;
  queuedBytes_ = 0;
  return true;
}

void SendQueue::PutBack(std::deque<SendEntry>&& entries) {
  uint64_t bytes = 0;
  for (const auto& e : entries)
    bytes += e.bytes.size();
  MutexLock lock(mutex_);
  // The first entries in the order they were pushed (the drain's, then those PushFirst queued
  // meanwhile), then the drain's others, then the later ones.
  const auto after = entries_.begin() + static_cast<std::ptrdiff_t>(leading_);
  entries.insert(entries.end(), std::make_move_iterator(after),
                 std::make_move_iterator(entries_.end()));
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(drainingLeading_),
                 std::make_move_iterator(entries_.begin()), std::make_move_iterator(after));
  entries_ = std::move(entries);
  leading_ += drainingLeading_;
  drainingLeading_ = 0;
  queuedBytes_ += bytes;
  drainingBytes_ = drainingBytes_ > bytes ? drainingBytes_ - bytes : 0;
}

void SendQueue::SettleDrain(uint64_t unacked) {
  MutexLock lock(mutex_);
  drainingBytes_ = 0;
  drainingLeading_ = 0;
  unackedBytes_ = unacked;
}

void SendQueue::SetUnacked(uint64_t unacked) {
  MutexLock lock(mutex_);
  unackedBytes_ = unacked;
}

uint64_t SendQueue::Queued() const {
  MutexLock lock(mutex_);
  return queuedBytes_;
}

uint64_t SendQueue::Held() const {
  MutexLock lock(mutex_);
  return queuedBytes_ + drainingBytes_ + unackedBytes_;
}

uint64_t SendQueue::TakePeak() {
  MutexLock lock(mutex_);
  uint64_t peak = peakQueued_;
  peakQueued_ = queuedBytes_;
  return peak;
}

uint64_t SendQueue::Peak() const {
  MutexLock lock(mutex_);
  return peakQueued_;
}

void SendQueue::Clear() {
  MutexLock lock(mutex_);
  entries_.clear();
  leading_ = drainingLeading_ = 0;
  queuedBytes_ = drainingBytes_ = unackedBytes_ = 0;
}

} // namespace Quorvane::Transport
