#pragma once
// Scripted USB devices for tests: a FakeUsbBus holds FakeUsbDevices, and each FakeUsbBackend made
// by the bus opens one of them. A device answers transfers through its handler; Block lets a
// handler wait the way a real device does, until AbortAll, an unplug or its time-out.

#include "platform/core/Mutex.h"
#include "usbserver/UsbBackend.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Quorvane::Usb::Testing {

class FakeUsbDevice {
public:
  using Handler =
      std::function<uint32_t(const UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                             uint32_t& actual, std::vector<uint8_t>& in)>;

  std::string id;
  std::string description;
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configDescriptor;
  uint8_t speed = 3;
  std::string serial;
  bool serialTrusted = true;
  bool builtin = false;
  bool exclusive = false; // Open is refused as held
  std::string heldBy;     // the holder text of such a refusal
  bool openFails = false; // Open is refused for another reason
  uint32_t latencyMs = 0; // every transfer waits this long first (abortable)
  Handler handler;        // without one, control transfers succeed and the rest time out

  // Builds a device and configuration descriptor with one interface per (class, subclass,
  // protocol) and the given endpoints on the first interface.
  static std::vector<uint8_t> DeviceDescriptor(uint16_t vid, uint16_t pid, uint8_t cls = 0,
                                               uint8_t sub = 0, uint8_t proto = 0,
                                               uint8_t iSerial = 1);
  struct Endpoint {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacket;
  };
  struct Interface {
    uint8_t cls, sub, proto;
    std::vector<Endpoint> endpoints;
  };
  static std::vector<uint8_t> ConfigDescriptor(const std::vector<Interface>& interfaces);

  void Unplug();
  bool Present() const { return present_.load(); }
  // Waits until aborted (kUrbAborted), unplugged (kUrbNoDevice), nudged (kUrbSuccess) or
  // timeoutMs (kUrbTimeout; 0 waits without limit).
  uint32_t Block(uint32_t timeoutMs);
  void Nudge();
  void AbortAllBlocked();
  int AbortCalls() const { return abortCalls_.load(); }
  int Blocked() const { return blocked_.load(); }
  int MaxConcurrent() const { return maxConcurrent_.load(); }
  uint32_t Run(const UsbTransfer& t, const uint8_t* out, uint32_t outLength, uint32_t& actual,
               std::vector<uint8_t>& in);
  bool Opened() const { return openCount_.load() > 0; }
  int CloseCount() const { return closeCount_.load(); }

private:
  friend class FakeUsbBackend;
  std::atomic<bool> present_{true};
  std::atomic<int> abortCalls_{0}, blocked_{0}, running_{0}, maxConcurrent_{0};
  std::atomic<int> openCount_{0}, closeCount_{0};
  Platform::Mutex mutex_; // leaf lock
  Platform::CondVar changed_;
  uint64_t abortGeneration_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t nudgeGeneration_ QV_GUARDED_BY(mutex_) = 0;
};

class FakeUsbBus {
public:
  std::shared_ptr<FakeUsbDevice> Add(std::shared_ptr<FakeUsbDevice> device);
  std::shared_ptr<FakeUsbDevice> Find(const std::string& id);
  BackendFactory Factory();
  bool enumerateFails = false;

private:
  friend class FakeUsbBackend;
  Platform::Mutex mutex_; // leaf lock
  std::vector<std::shared_ptr<FakeUsbDevice>> devices_ QV_GUARDED_BY(mutex_);
};

class FakeUsbBackend final : public IUsbBackend {
public:
  explicit FakeUsbBackend(FakeUsbBus& bus) : bus_(bus) {}
  ~FakeUsbBackend() override { Close(); }
  bool Enumerate(std::vector<UsbDeviceEntry>& out) override;
  bool Open(const std::string& id) override;
  void Close() override;
  bool IsOpen() const override { return device_ != nullptr; }
  bool GetDeviceInfo(uint8_t& speed, std::vector<uint8_t>& dd, std::vector<uint8_t>& cd) override;
  bool SubmitUrb(const UsbTransfer& t, const uint8_t* out, uint32_t outLength, uint32_t& status,
                 uint32_t& actual, std::vector<uint8_t>& in) override;
  void AbortAll() override;
  bool LastOpenRefusedExclusive() const override { return refusedExclusive_; }
  std::string LastOpenRefusedBy() const override { return refusedBy_; }
  bool GetSerial(std::string& serial) const override;
  bool DevicePresent() override;
  const char* PlatformName() const override { return "fake"; }

private:
  FakeUsbBus& bus_;
  std::shared_ptr<FakeUsbDevice> device_;
  std::shared_ptr<FakeUsbDevice> last_;
  bool refusedExclusive_ = false;
  std::string refusedBy_;
};

} // namespace Quorvane::Usb::Testing
