/*
 * Queues whole frames in bytes_ and sends them without blocking, while sent_ marks how much of the
 * front is already written.
 */
#include "usbserver/UsbdOutbox.h"

#include <cerrno>
#include <sys/socket.h>

namespace Quorvane::Usb {

bool UsbdOutbox::Add(std::string_view frame) {
  // The size is tested first because the subtraction is unsigned and would wrap for a frame larger
  // than the limit.
  if (frame.size() > limit_ || Waiting() > limit_ - frame.size())
    return false;
  // What was written is let go before the buffer grows.
  if (sent_ > 0 && (sent_ == bytes_.size() || sent_ >= bytes_.size() / 2)) {
    bytes_.erase(0, sent_);
    sent_ = 0;
  }
  bytes_.append(frame);
  return true;
}

UsbdOutbox::Sent UsbdOutbox::Flush(int fd) {
  while (sent_ < bytes_.size()) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that could end the
    // process.
    ssize_t n = send(fd, bytes_.data() + sent_, bytes_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent_ += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Sent::kSome;
    return Sent::kGone;
  }
  bytes_.clear();
  sent_ = 0;
  return Sent::kAll;
}

} // namespace Quorvane::Usb
