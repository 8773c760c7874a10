/*
 * Queues the results of interrupt reads and sends them as numbered reports while a stream is open
 * and has credit left. A read, an open and a credit can each go on to Flush, which drains the
 * queue until the stream closes, the credit is used up or nothing waits. Results are queued while
 * no stream is open too, so a later Open delivers them. Neither Close nor a failed send clears the
 * queue.
 */
#include "usbserver/InterruptPusher.h"

#include "usbserver/InterruptStream.h"
#include "wireformat/UsbPackets.h"

#include <algorithm>

namespace Quorvane::Usb {

std::vector<uint8_t> QuorvaneUsbIntReportBody(uint32_t device, uint8_t endpoint, uint32_t epoch,
                                              uint32_t sequence, uint32_t status,
                                              uint32_t usbdStatus, const uint8_t* data,
                                              uint32_t length) {
  // The zero fill matters for bytes 5 to 7, which pad the endpoint byte and are not written below.
  std::vector<uint8_t> b(QuorvaneUsbInterruptPusher::kReportHeadSize, 0);
  StoreLe32(b.data(), device);
  b[4] = endpoint;
  StoreLe32(b.data() + 8, epoch);
  StoreLe32(b.data() + 12, sequence);
  StoreLe32(b.data() + 16, status);
  StoreLe32(b.data() + 20, usbdStatus);
  // With null data the head says 0 bytes whatever length was passed, so it never announces data
  // that does not follow.
  StoreLe32(b.data() + 24, data ? length : 0);
  if (data && length)
    b.insert(b.end(), data, data + length);
  return b;
}

QuorvaneUsbInterruptPusher::QuorvaneUsbInterruptPusher(uint32_t device, uint8_t endpoint,
                                                       SendFn send)
    : device_(device), endpoint_(endpoint), send_(std::move(send)) {}

void QuorvaneUsbInterruptPusher::OnRead(uint32_t status, uint32_t usbdStatus, const uint8_t* data,
                                        uint32_t length) {
  {
    Platform::MutexLock lock(stateMutex_);
    if (status != 0) {
      // A run of identical failures is reported once.
      if (lastFailed_ && lastFailure_ == status)
        return;
      lastFailed_ = true;
      lastFailure_ = status;
    } else {
      // A success ends the run, so the same status is queued again if it comes back later.
      lastFailed_ = false;
    }
    // The oldest report gives way to the newest. It has no sequence number yet, so the far side
    // sees no gap; dropped_ alone records the loss.
    if (queue_.size() >= kMaxQueued) {
      queue_.pop_front();
      ++dropped_;
    }
    Report r;
    r.status = status;
    r.usbdStatus = usbdStatus;
    if (status == 0 && data)
      r.data.assign(data, data + length);
    queue_.push_back(std::move(r));
    if (!open_ || credits_ == 0)
      return;
  }
  Flush();
}

void QuorvaneUsbInterruptPusher::Open(uint32_t epoch, uint32_t window) {
  {
    Platform::MutexLock lock(stateMutex_);
    open_ = true;
    epoch_ = epoch;
    // The window replaces leftover credit instead of adding to it.
    credits_ = window;
    sequence_ = 0;
  }
  Flush();
}

void QuorvaneUsbInterruptPusher::Credit(uint32_t epoch, uint32_t credits) {
  {
    Platform::MutexLock lock(stateMutex_);
    if (!open_ || epoch != epoch_)
      return;
    // Summed in 64 bits so that a huge credit cannot wrap: 65000 + 0xFFFFFFFF would become 64999
    // in 32 bits, but here it ends at 65535.
    uint64_t sum = uint64_t(credits_) + credits;
    credits_ = uint32_t(std::min<uint64_t>(sum, kMaxCredits));
  }
  Flush();
}

void QuorvaneUsbInterruptPusher::Close(uint32_t epoch) {
  Platform::MutexLock lock(stateMutex_);
  // A late close for an earlier stream must not stop the one opened since.
  if (epoch != epoch_)
    return;
  open_ = false;
  credits_ = 0;
}

void QuorvaneUsbInterruptPusher::Flush() {
  Platform::MutexLock flush(flushMutex_);
  for (;;) {
    Report r;
    uint32_t epoch = 0, sequence = 0;
    {
      Platform::MutexLock lock(stateMutex_);
      if (!open_ || credits_ == 0 || queue_.empty())
        return;
      r = std::move(queue_.front());
      queue_.pop_front();
      // Number, credit and epoch are taken in the same locked step as the report, so an Open in
      // between cannot pair an old number with a new epoch.
      sequence = sequence_++;
      --credits_;
      epoch = epoch_;
    }
    auto body = QuorvaneUsbIntReportBody(device_, endpoint_, epoch, sequence, r.status,
                                         r.usbdStatus, r.data.data(), uint32_t(r.data.size()));
    // An empty send_ counts as a failed send.
    bool ok = send_ && send_(body.data(), body.size());
    Platform::MutexLock lock(stateMutex_);
    if (!ok) {
      // The report is lost; the far side opens the stream again.
      open_ = false;
      credits_ = 0;
      return;
    }
    ++sent_;
  }
}

uint64_t QuorvaneUsbInterruptPusher::Sent() {
  Platform::MutexLock lock(stateMutex_);
  return sent_;
}

uint64_t QuorvaneUsbInterruptPusher::Dropped() {
  Platform::MutexLock lock(stateMutex_);
  return dropped_;
}

std::unique_ptr<IInterruptPusher>
MakeInterruptPusher(uint32_t device, uint8_t endpoint,
                    std::function<bool(const uint8_t*, size_t)> send) {
  if (!QuorvaneUsbInterruptPushEnabled())
    return nullptr;
  return std::make_unique<QuorvaneUsbInterruptPusher>(device, endpoint, std::move(send));
}

} // namespace Quorvane::Usb
