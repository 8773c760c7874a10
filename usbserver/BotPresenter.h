#pragma once
// The far side's half of mass-storage batching: it sees every URB the guest sends to a served
// mass-storage device and decides, URB by URB, to pass it through as a plain URB, to batch it as
// a BOT request, or to complete it at once from data it holds (batched results and the engine's
// read-ahead). The guest keeps seeing its device: each stage of each command ends with the
// status, length and data the device produced for it, at that stage. Pure logic: every result is
// a value for the caller to carry out. Nothing in the server creates one; the tests use it as the
// server's guest.
//
// Threads: any; one mutex guards everything, held for each public operation's whole run.

#include "platform/core/Mutex.h"
#include "usbserver/DescriptorHelpers.h"
#include "usbserver/MassStorage.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace Quorvane::Usb {

class QuorvaneUsbBotPresenter {
public:
  static constexpr uint64_t kMaxStoredBytes = 2097152;

  struct GuestUrb {
    uint64_t urbId = 0;
    uint32_t device = 0;
    uint8_t endpoint = 0;
    uint8_t transferType = 0; // 0 control, 2 bulk
    uint32_t inLength = 0;
    const uint8_t* setup = nullptr;
    const uint8_t* out = nullptr;
    uint64_t outLength = 0;
  };
  struct Action {
    uint32_t kind = 0; // 0 pass, 1 send request and keep pending, 2 complete now
    uint64_t urbId = 0;
    uint32_t ntStatus = 0, usbdStatus = 0, actual = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> request;
    std::vector<uint8_t> notice;
    const char* note = "";
  };
  struct Completion {
    uint64_t urbId = 0;
    uint32_t ntStatus = 0, usbdStatus = 0, actual = 0;
    std::vector<uint8_t> data;
  };

  explicit QuorvaneUsbBotPresenter(uint32_t mode) : mode_(mode) {}

  void SetDevice(uint32_t device, const std::vector<uint8_t>& config, bool batching, bool prefetch);
  void ForgetDevice(uint32_t device);
  bool Prefetches(uint32_t device);
  Action OnGuestUrb(const GuestUrb& urb);
  void MarkSent(uint32_t device, uint8_t endpoint, uint64_t urbId);
  std::vector<Completion> OnBotResponse(const uint8_t* payload, size_t size);
  void OnGuestCancelled(uint32_t device, uint8_t endpoint);
  void Clear();

private:
  enum State : uint32_t {
    kIdle,
    kWriteHeld,
    kOutstanding,
    kServeData,
    kStalled,
    kServeCsw,
    kReplayFailure
  };
  struct Stored {
    QuorvaneUsbBotCommand command;
    uint32_t dataNt = 0, dataUsbd = 0, dataActual = 0;
    uint32_t cswNt = 0, cswUsbd = 0, cswActual = 0;
    std::array<uint8_t, 13> csw{};
    std::vector<uint8_t> data;
  };
  struct Held {
    QuorvaneUsbBotInterface interface;
    bool prefetch = false;
    uint64_t epoch = 0;
    std::deque<Stored> store;
    uint64_t storedBytes = 0;
    std::array<uint8_t, 31> batchCbw{};
    bool markedSent = false;
    State state = kIdle;
    std::array<uint8_t, 31> writeCbw{};
    uint32_t writeLength = 0;
    uint64_t writeQueued = 0; // bytes of the held write's data stage the guest has sent
    uint64_t batchUrb = 0;
    bool batchIsWrite = false;
    uint32_t dataNt = 0, dataUsbd = 0, dataActual = 0;
    std::vector<uint8_t> data;
    uint64_t served = 0;
    uint32_t expectedIn = 0;
    bool cswReady = false;
    uint32_t cswNt = 0, cswUsbd = 0, cswActual = 0;
    std::array<uint8_t, 13> csw{};
    uint32_t failNt = 0, failUsbd = 0, failActual = 0;
    uint8_t stalledEndpoint = 0;
    State resumeState = kIdle;
  };
  struct Device {
    bool batching = false;
    std::vector<Held> held;
  };

  Action OnGuestUrbLocked(const GuestUrb& urb) QV_REQUIRES(mutex_);
  Action OnBulkOut(Held& h, const GuestUrb& urb);
  Action OnControl(Device& d, const GuestUrb& urb);
  Action ServeData(Held& h, const GuestUrb& urb);
  Action ServeCsw(Held& h, const GuestUrb& urb);
  Action SendRead(Held& h, const GuestUrb& urb, const uint8_t* cbw, uint32_t inLength);
  void Keep(Held& h, const QUORVANE_USB_BOT_RESPONSE& r, const QUORVANE_USB_BOT_PREFETCH_TAIL& tail,
            const uint8_t* data, size_t size, std::vector<Completion>& out);
  void Serve(Held& h, const Stored& entry, const uint8_t* guestCbw);
  const Stored* Find(const Held& h, const QuorvaneUsbBotCommand& c) const;
  std::vector<uint8_t> Head(uint64_t urbId, uint32_t device, const Held& h, uint16_t flags,
                            uint32_t inLength, uint32_t outLength, uint32_t timeoutMs,
                            const uint8_t* cbw) const;
  void AddEpoch(const Held& h, std::vector<uint8_t>& request) const;
  static void Flush(Held& h);
  static void Invalidate(Held& h);
  Held* ByEndpoint(uint32_t device, uint8_t endpoint) QV_REQUIRES(mutex_);

  const uint32_t mode_;
  Platform::Mutex mutex_;
  std::map<uint32_t, Device> devices_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Usb
