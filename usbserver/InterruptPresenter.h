#pragma once
// The far side's half of interrupt push: it parks the guest's interrupt IN requests, opens a
// pushed stream per endpoint, completes the parked requests from the reports the server pushes
// and hands credits back as the guest consumes them. Pure logic: every call returns its effects
// (bodies of type-18 packets to send, guest completions) for the caller to carry out. Nothing in
// the server creates one; it is built here so both halves follow one definition, and the tests
// use it as the server's guest.
//
// Threads: any; one mutex serializes every operation, the epoch source included.

#include "platform/core/Mutex.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace Quorvane::Usb {

class QuorvaneUsbInterruptPresenter {
public:
  static constexpr uint32_t kMaxWaiters = 64;
  static constexpr uint32_t kCreditBatch = 8;
  static constexpr uint32_t kTimeoutStatus = 0xC00000B5;

  struct Completion {
    uint64_t urbId = 0;
    uint32_t device = 0;
    uint8_t endpoint = 0;
    uint32_t status = 0;
    uint32_t usbdStatus = 0;
    std::vector<uint8_t> data;
  };
  struct Actions {
    std::vector<Completion> completions;
    std::vector<std::vector<uint8_t>> sends; // type-18 bodies
  };
  struct Totals {
    uint64_t accepted = 0, gaps = 0, dropped = 0, stale = 0;
  };

  // epochSource: none gives a Mersenne Twister seeded once from /dev/urandom.
  QuorvaneUsbInterruptPresenter(uint32_t window, uint32_t queueLimit,
                                std::function<uint32_t()> epochSource = nullptr);

  void SetDevice(uint32_t device, bool canPush);
  void ForgetDevice(uint32_t device);
  void DropStreams(uint32_t device);
  void Clear();
  bool Pushes(uint32_t device);
  size_t Queued(uint32_t device, uint8_t endpoint);
  Totals GetTotals();
  bool OnGuestUrb(uint32_t device, uint8_t endpoint, uint64_t urbId, uint32_t length,
                  Actions& actions);
  void OnReport(const uint8_t* bytes, size_t count, Actions& actions);
  void Undelivered(const Completion& completion, Actions& actions);

private:
  struct Entry {
    uint32_t status = 0, usbdStatus = 0;
    std::vector<uint8_t> data;
  };
  struct Waiter {
    uint64_t urbId = 0;
    uint32_t length = 0;
  };
  struct Stream {
    uint32_t device = 0;
    uint8_t endpoint = 0;
    uint32_t epoch = 0;
    uint32_t nextSequence = 0;
    uint32_t consumed = 0;
    std::deque<Entry> entries;
    std::deque<Waiter> waiters;
  };
  static uint64_t Key(uint32_t device, uint8_t endpoint) {
    return uint64_t(device) * 256 + endpoint;
  }
  void DropDeviceLocked(uint32_t device) QV_REQUIRES(mutex_);
  void DeliverLocked(Stream& stream, Actions& actions) QV_REQUIRES(mutex_);
  void ConsumedLocked(Stream& stream, Actions& actions) QV_REQUIRES(mutex_);

  const uint32_t window_;
  const uint32_t queueLimit_;
  std::function<uint32_t()> epochSource_;
  Platform::Mutex mutex_;
  std::map<uint32_t, bool> devices_ QV_GUARDED_BY(mutex_);
  std::map<uint64_t, Stream> streams_ QV_GUARDED_BY(mutex_);
  Totals totals_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Usb
