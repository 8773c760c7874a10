#pragma once
// Pushes one interrupt IN endpoint's reads to the far side as type-19 reports, paced by the
// credit window the far side opens and refills.
//
// Threads: OnRead runs on the endpoint's reader thread; Open, Credit and Close on the session
// thread; Flush on whichever of them found work. flushMutex_ is taken before stateMutex_ and
// held across the send, so reports leave in queue order with consecutive sequence numbers;
// stateMutex_ is never held while sending.

#include "platform/core/Mutex.h"
#include "usbserver/DevicePump.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace Quorvane::Usb {

class QuorvaneUsbInterruptPusher final : public IInterruptPusher {
public:
  static constexpr size_t kMaxQueued = 256;
  static constexpr uint32_t kMaxCredits = 65535;
  static constexpr size_t kReportHeadSize = 28;

  struct Report {
    uint32_t status = 0;
    uint32_t usbdStatus = 0;
    std::vector<uint8_t> data;
  };
  using SendFn = std::function<bool(const uint8_t*, size_t)>;

  QuorvaneUsbInterruptPusher(uint32_t device, uint8_t endpoint, SendFn send);

  void OnRead(uint32_t status, uint32_t usbdStatus, const uint8_t* data, uint32_t length) override;
  void Open(uint32_t epoch, uint32_t window) override;
  void Credit(uint32_t epoch, uint32_t credits) override;
  void Close(uint32_t epoch) override;
  void Flush();

  uint64_t Sent();
  uint64_t Dropped();

private:
  const uint32_t device_;
  const uint8_t endpoint_;
  const SendFn send_;
  Platform::Mutex flushMutex_ QV_ACQUIRED_BEFORE(stateMutex_); // one flush at a time
  Platform::Mutex stateMutex_;
  std::deque<Report> queue_ QV_GUARDED_BY(stateMutex_);
  bool open_ QV_GUARDED_BY(stateMutex_) = false;
  uint32_t epoch_ QV_GUARDED_BY(stateMutex_) = 0;
  uint32_t credits_ QV_GUARDED_BY(stateMutex_) = 0;
  uint32_t sequence_ QV_GUARDED_BY(stateMutex_) = 0;
  bool lastFailed_ QV_GUARDED_BY(stateMutex_) = false;
  uint32_t lastFailure_ QV_GUARDED_BY(stateMutex_) = 0;
  uint64_t sent_ QV_GUARDED_BY(stateMutex_) = 0;
  uint64_t dropped_ QV_GUARDED_BY(stateMutex_) = 0;
};

// The body of a type-19 report (the far side parses it; the pusher builds it).
std::vector<uint8_t> QuorvaneUsbIntReportBody(uint32_t device, uint8_t endpoint, uint32_t epoch,
                                              uint32_t sequence, uint32_t status,
                                              uint32_t usbdStatus, const uint8_t* data,
                                              uint32_t length);

// The pusher factory the shipped server offers; it makes none while push is switched off, so a
// stream request is then ignored just as its arrival flag is withheld.
std::unique_ptr<IInterruptPusher>
MakeInterruptPusher(uint32_t device, uint8_t endpoint,
                    std::function<bool(const uint8_t*, size_t)> send);

} // namespace Quorvane::Usb
