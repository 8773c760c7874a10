#pragma once
// The session's attached link as the capture threads see it: the main thread attaches and
// detaches it, any thread takes a snapshot that keeps the link alive for one send.
//
// Threads: any. mutex_ guards link_ and is never held while a link is used or released.

#include "app/stream/link/SessionSeams.h"
#include "platform/core/Mutex.h"

#include <memory>

namespace Quorvane::Stream {

class TransportSlot {
public:
  TransportSlot() = default;
  TransportSlot(const TransportSlot&) = delete;
  TransportSlot& operator=(const TransportSlot&) = delete;

  TransportSlot& operator=(std::shared_ptr<SessionLink> link) {
    {
      Platform::MutexLock lock(mutex_);
      link_.swap(link);
    }
    return *this; // the previous link, now in `link`, is released outside the lock
  }
  void Reset() { *this = nullptr; }
  std::shared_ptr<SessionLink> Load() const {
    Platform::MutexLock lock(mutex_);
    return link_;
  }
  explicit operator bool() const { return Load() != nullptr; }
  // A snapshot: the link stays alive until the call through it returns.
  std::shared_ptr<SessionLink> operator->() const { return Load(); }
  bool operator==(const std::shared_ptr<SessionLink>& other) const { return Load() == other; }

private:
  mutable Platform::Mutex mutex_;
  std::shared_ptr<SessionLink> link_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Stream
