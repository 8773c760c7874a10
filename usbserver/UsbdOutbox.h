#pragma once
// What the daemon still has to write to one caller. Replies are sent without waiting: what the
// caller's socket does not take at once waits here, up to a bound, and goes out when the socket
// has room again. A caller that stops reading fills its own outbox and no one else's, and is
// dropped when the next reply does not fit; the daemon's one loop never waits on it.
//
// Threads: one owner (the daemon's poll loop).

#include <cstddef>
#include <string>
#include <string_view>

namespace Quorvane::Usb {

// Two replies of the largest size a frame may have: a caller that reads each answer before it
// asks again never comes near it.
inline constexpr size_t kUsbdOutboxLimit = 2 * (64 * 1024 + 4);

class UsbdOutbox {
public:
  explicit UsbdOutbox(size_t limit = kUsbdOutboxLimit) : limit_(limit) {}

  // False when the frame does not fit beside what is waiting (nothing is added then).
  bool Add(std::string_view frame);

  enum class Sent {
    kAll,  // nothing waits any more
    kSome, // the socket is full; the rest waits for room
    kGone, // the caller's end is closed or broken
  };
  // Sends what waits, as much as the socket takes now.
  Sent Flush(int fd);

  bool Empty() const { return Waiting() == 0; }
  size_t Waiting() const { return bytes_.size() - sent_; }

private:
  size_t limit_;
  std::string bytes_;
  size_t sent_ = 0; // of bytes_, already written
};

} // namespace Quorvane::Usb
