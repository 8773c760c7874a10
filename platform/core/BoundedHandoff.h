#pragma once

// A queue that hands work from one thread to a consumer lane with a byte budget, so that a peer
// sending faster than the consumer runs cannot grow the program without bound.
//
// The consumer is told to run through a single drain task: Push answers `postDrain` only when no
// drain is outstanding, and the drain calls Pop until it answers nothing. A stalled consumer thus
// holds at most the budget in items plus one small task, however much arrives.
//
// What happens over the budget is the caller's policy:
//   - dropOldest: the oldest items go (video: a newer picture makes them worthless, and the
//     frame ingest repairs the gap);
//   - keep with WaitForRoom: nothing is dropped (control messages); the producer waits for the
//     consumer instead, which stops it reading and so pushes back on the sender;
//   - refuseNewest: the new item is not queued (Pushed::refused) and the caller accounts for it,
//     for a producer that may neither wait nor lose what is queued unnoticed.
// Supersede drops everything queued before an item that makes it worthless (a key frame).
//
// Thread-safe; the mutex is a leaf (no call out while it is held).

#include "platform/core/Mutex.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

enum class OverBudget { dropOldest, keep, refuseNewest };

template <class T> class BoundedHandoff {
public:
  struct Pushed {
    bool postDrain = false;
    bool refused = false;   // refuseNewest: the item was not queued
    std::vector<T> dropped; // the caller accounts for them (acks, counters) outside the lock
  };

  BoundedHandoff(size_t byteBudget, size_t itemBudget)
      : byteBudget_(byteBudget), itemBudget_(itemBudget) {}

  // Queues `item` of `bytes`. With supersede, everything still queued is dropped first. The
  // newest item is kept even when it alone is over the budget (with refuseNewest: when nothing
  // else is queued).
  Pushed Push(T item, size_t bytes, OverBudget policy, bool supersede = false) {
    Pushed out;
    MutexLock lock(mutex_);
    if (supersede)
      while (!items_.empty())
        out.dropped.push_back(PopFrontLocked());
    if (policy == OverBudget::dropOldest)
      while (!items_.empty() && (bytes_ + bytes > byteBudget_ || items_.size() + 1 > itemBudget_))
        out.dropped.push_back(PopFrontLocked());
    if (policy == OverBudget::refuseNewest && !items_.empty() &&
        (bytes_ + bytes > byteBudget_ || items_.size() + 1 > itemBudget_)) {
      out.refused = true; // a drain is outstanding: the queue is not empty
      return out;
    }
    items_.push_back({std::move(item), bytes});
    bytes_ += bytes;
    peakBytes_ = std::max(peakBytes_, bytes_);
    droppedTotal_ += out.dropped.size();
    if (!draining_) {
      draining_ = true;
      out.postDrain = true;
    }
    return out;
  }

  // The drain's next item; nothing (and the drain no longer outstanding) when empty.
  std::optional<T> Pop() {
    MutexLock lock(mutex_);
    if (items_.empty()) {
      draining_ = false;
      return std::nullopt;
    }
    T item = PopFrontLocked();
    room_.NotifyAll();
    return item;
  }

  // For a drain that takes one item per task, so that other work on its lane runs between
  // items: true while items wait (the drain posts itself again), false (and the drain no longer
  // outstanding) once none does.
  bool ContinueDrain() {
    MutexLock lock(mutex_);
    if (!items_.empty())
      return true;
    draining_ = false;
    return false;
  }

  // Producer side of the keep policy: waits while the queue is over its budget, at most
  // `longest` (a consumer that is itself waiting on the producer must not deadlock the two) and
  // not at all once released. True when there is room.
  bool WaitForRoom(std::chrono::milliseconds longest) {
    MutexLock lock(mutex_);
    return room_.WaitFor(lock, longest, [this] {
      mutex_.AssertHeld();
      return released_ || !OverLocked();
    }) && !OverLocked();
  }

  // Ends waits for good (the link is closing and will wait for the producer); Resume undoes it.
  void Release() {
    MutexLock lock(mutex_);
    released_ = true;
    room_.NotifyAll();
  }
  void Resume() {
    MutexLock lock(mutex_);
    released_ = false;
  }

  // Everything queued, for a consumer that is gone.
  std::vector<T> TakeAll() {
    MutexLock lock(mutex_);
    std::vector<T> out;
    while (!items_.empty())
      out.push_back(PopFrontLocked());
    draining_ = false;
    room_.NotifyAll();
    return out;
  }

  size_t Bytes() const {
    MutexLock lock(mutex_);
    return bytes_;
  }
  size_t PeakBytes() const {
    MutexLock lock(mutex_);
    return peakBytes_;
  }
  size_t Size() const {
    MutexLock lock(mutex_);
    return items_.size();
  }
  uint64_t DroppedTotal() const {
    MutexLock lock(mutex_);
    return droppedTotal_;
  }

private:
  struct Entry {
    T item;
    size_t bytes;
  };
  T PopFrontLocked() QV_REQUIRES(mutex_) {
    Entry entry = std::move(items_.front());
    items_.pop_front();
    bytes_ -= entry.bytes;
    return std::move(entry.item);
  }
  bool OverLocked() const QV_REQUIRES(mutex_) {
    return bytes_ > byteBudget_ || items_.size() > itemBudget_;
  }

  const size_t byteBudget_;
  const size_t itemBudget_;
  mutable Mutex mutex_; // leaf
  CondVar room_;
  std::deque<Entry> items_ QV_GUARDED_BY(mutex_);
  size_t bytes_ QV_GUARDED_BY(mutex_) = 0;
  size_t peakBytes_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t droppedTotal_ QV_GUARDED_BY(mutex_) = 0;
  bool draining_ QV_GUARDED_BY(mutex_) = false;
  bool released_ QV_GUARDED_BY(mutex_) = false;
};

} // namespace Quorvane::Platform
