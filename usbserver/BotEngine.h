#pragma once
// The mass-storage prefetch engine of one interface: runs the far side's batched transactions,
// learns each LUN's capacity from the guest's READ CAPACITY, and once the guest reads
// sequentially reads ahead on its own, pushing the results as unsolicited BOT responses inside a
// window that grows while they are used and halves when they are wasted. When one of its own
// reads fails, the guest's next command is made to fail so that REQUEST SENSE reaches the
// device's sense data.
//
// Threads: the pump's URB workers call OnRequest, AfterRequest (the read-ahead, once the
// interface's next request may start) and OnPlainUrb at once. ioLock_ guards every
// use of the device and every send but one; stateLock_ the fields; ioLock_ is taken first, and no
// transfer runs under stateLock_ (the stopping hook is the one call made under it).
// The exception: a guest read that a read-ahead covers is answered without ioLock_. A guest that
// waits on the device asks for each read while the read-ahead loop is still reading it; had the
// request queued for ioLock_, the loop would have stopped for it and the device idled for a
// thread's wake-up on every read. It waits for that one read instead (sentChanged_), and a read
// enters sent_ only once its data went to the far side, so the covered answer always follows it.

#include "platform/core/Mutex.h"
#include "usbserver/DevicePump.h"
#include "usbserver/MassStorage.h"

#include <deque>
#include <map>

namespace Quorvane::Usb {

class QuorvaneUsbBotEngine final : public IBotEngine {
public:
  static constexpr uint32_t kFirstTag = 0x50460000;
  static constexpr uint32_t kMaxWindow = 16;
  static constexpr uint32_t kMaxOutstandingBytes = 1048576;

  struct Stats {
    uint32_t issued = 0, used = 0, covered = 0, wasted = 0, forcedChecks = 0, window = 0;
    bool streaming = false;
  };

  QuorvaneUsbBotEngine(const QuorvaneUsbBotInterface& interface, uint32_t mode,
                       BotEngineHooks hooks);

  const QuorvaneUsbBotInterface& Interface() const override { return interface_; }
  bool OnPlainUrb(uint8_t type, uint8_t endpoint, const uint8_t setup[8], const uint8_t* out,
                  uint32_t outLength, uint32_t inLength, uint32_t& ntStatus, uint32_t& usbdStatus,
                  uint32_t& actual, std::vector<uint8_t>& data) override;
  void OnRequest(const uint8_t* packet, size_t size, const QUORVANE_USB_BOT_REQUEST& request,
                 const uint8_t* outData) override;
  void AfterRequest() override { Pump(); }
  void Pump();
  Stats Snapshot();

  static std::vector<uint8_t> CheckCondition(const QUORVANE_USB_BOT_REQUEST& request);
  static std::vector<uint8_t> Covered(const QUORVANE_USB_BOT_REQUEST& request);

private:
  struct Capacity {
    uint64_t lastLba = 0;
    uint32_t blockSize = 0;
  };
  struct Owed {
    bool active = false;
    uint8_t lun = 0;
    uint8_t cbw[31] = {};
    uint32_t dataLength = 0;
    bool dataIn = false;
    uint32_t transferred = 0;
    bool dataDone = false;
  };

  void StopLocked(const char* reason) QV_REQUIRES(stateLock_);
  void LearnLocked(const QUORVANE_USB_BOT_REQUEST& request, const QuorvaneUsbBotCommand& cmd,
                   const std::vector<uint8_t>& answer, bool hadEpoch) QV_REQUIRES(stateLock_);
  bool NextPrefetchLocked(QUORVANE_USB_BOT_REQUEST& request, QuorvaneUsbBotCommand& cmd)
      QV_REQUIRES(stateLock_);
  void BeginOwedLocked(const uint8_t* cbw, uint32_t taken) QV_REQUIRES(stateLock_);
  bool TakeSentLocked(const QuorvaneUsbBotCommand& cmd) QV_REQUIRES(stateLock_);
  // Steps 3 of a request under stateLock_; true with the answer when a read-ahead covers it.
  bool CoveredAtOnceLocked(Platform::MutexLock& state, const QuorvaneUsbBotCommand& cmd,
                           bool hasEpoch, const QUORVANE_USB_BOT_REQUEST& request,
                           std::vector<uint8_t>& answer) QV_REQUIRES(stateLock_);
  // The read-ahead loop's step after its read: records it as sent (when still current) and
  // wakes a request waiting for it.
  void SettleReadLocked(const QuorvaneUsbBotCommand& cmd, bool keep) QV_REQUIRES(stateLock_);
  bool Relevant(uint8_t type, uint8_t endpoint, const uint8_t* setup) const;

  const QuorvaneUsbBotInterface interface_;
  const bool prefetchAllowed_;
  const BotEngineHooks hooks_;
  Platform::Mutex ioLock_ QV_ACQUIRED_BEFORE(stateLock_);
  Platform::Mutex stateLock_;
  Platform::CondVar sentChanged_; // with stateLock_: the loop's read went out or failed
  Owed owed_ QV_GUARDED_BY(stateLock_);
  bool reading_ QV_GUARDED_BY(stateLock_) = false; // the loop is reading readingCmd_
  QuorvaneUsbBotCommand readingCmd_ QV_GUARDED_BY(stateLock_);
  uint32_t waiting_ QV_GUARDED_BY(stateLock_) = 0;
  bool pumping_ QV_GUARDED_BY(stateLock_) = false;
  bool haveEpoch_ QV_GUARDED_BY(stateLock_) = false;
  uint64_t peerEpoch_ QV_GUARDED_BY(stateLock_) = 0;
  uint32_t stopCount_ QV_GUARDED_BY(stateLock_) = 0;
  std::map<uint8_t, Capacity> capacity_ QV_GUARDED_BY(stateLock_);
  std::map<uint8_t, bool> senseOwed_ QV_GUARDED_BY(stateLock_);
  bool lastValid_ QV_GUARDED_BY(stateLock_) = false;
  QuorvaneUsbBotCommand last_ QV_GUARDED_BY(stateLock_);
  uint32_t run_ QV_GUARDED_BY(stateLock_) = 0;
  bool streaming_ QV_GUARDED_BY(stateLock_) = false;
  uint32_t streamDevice_ QV_GUARDED_BY(stateLock_) = 0;
  QuorvaneUsbBotCommand stream_ QV_GUARDED_BY(stateLock_);
  uint8_t streamCbw_[31] QV_GUARDED_BY(stateLock_) = {};
  uint64_t nextLba_ QV_GUARDED_BY(stateLock_) = 0;
  std::deque<QuorvaneUsbBotCommand> sent_ QV_GUARDED_BY(stateLock_);
  uint32_t outstandingBytes_ QV_GUARDED_BY(stateLock_) = 0;
  uint32_t window_ QV_GUARDED_BY(stateLock_) = 2;
  uint32_t nextTag_ QV_GUARDED_BY(stateLock_) = kFirstTag;
  Stats stats_ QV_GUARDED_BY(stateLock_);
};

// The engine factory the shipped server offers: none when the batching mode is 0.
std::unique_ptr<IBotEngine> MakeBotEngine(const QuorvaneUsbBotInterface& interface, uint32_t mode,
                                          BotEngineHooks hooks);

} // namespace Quorvane::Usb
