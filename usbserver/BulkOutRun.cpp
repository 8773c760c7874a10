/*
 * Join adds up the lengths and time-outs of queued URBs, and Settle later deals one transfer's
 * byte count back over those lengths in joining order.
 */
#include "usbserver/BulkOutRun.h"

#include "usbserver/UsbBackend.h"
#include "wireformat/UsbPackets.h"

#include <algorithm>
#include <limits>

namespace Quorvane::Usb {

bool BulkOutRun::Join(uint32_t length, uint32_t timeoutMs) {
  // Comparing against the room left, not a sum, cannot wrap, because bytes_ never passes the
  // limit.
  if (maxPacket_ == 0 || length == 0 || length % maxPacket_ != 0 ||
      length > kMaxBulkTransferLength - bytes_)
    return false;
  lengths_.push_back(length);
  bytes_ += length;
  unlimited_ = unlimited_ || timeoutMs == 0;
  // Adding in 64 bits and clamping keeps a huge sum from wrapping round to a short time-out.
  timeoutMs_ = uint32_t(
      std::min<uint64_t>(uint64_t(timeoutMs_) + timeoutMs, std::numeric_limits<uint32_t>::max()));
  return true;
}

std::vector<BulkOutRun::Answer> BulkOutRun::Settle(uint32_t urbStatus, uint32_t actual) const {
  std::vector<Answer> answers;
  if (urbStatus != kUrbSuccess && urbStatus != kUrbUnderrun) {
    const WireStatus w = TranslateUrbStatus(urbStatus);
    answers.assign(lengths_.size(), Answer{w.ntStatus, w.usbdStatus, 0});
    return answers;
  }
  uint32_t left = std::min(actual, bytes_);
  for (uint32_t length : lengths_) {
    const uint32_t moved = std::min(length, left);
    if (moved == 0)
      break;
    answers.push_back(Answer{kStatusSuccess, 0, moved});
    left -= moved;
    if (moved < length)
      break;
  }
  return answers;
}

} // namespace Quorvane::Usb
