#pragma once
// The capture back-end interface: everything the server does with real hardware goes through
// IUsbBackend. One instance holds at most one opened device.

#include "platform/usb/UsbLocation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Usb {

struct UsbDeviceEntry {
  std::string id;
  std::string description;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t bcdDevice = 0;
  uint8_t deviceClass = 0;
  uint8_t deviceSubClass = 0;
  uint8_t deviceProtocol = 0;
  uint8_t speed = 0;
  bool capturable = true;
  std::string reason;
  bool hid = false;
  bool builtin = false;
  bool takeover = false;
  bool policyRefused = false;
  std::string serial;
};

// SubmitUrb's longest bulk transfer. A transfer is one URB (at most kMaxUrbLength) but for a run of
// a mass-storage interface's queued bulk OUT URBs, which the pump sends as one (BulkOutRun).
inline constexpr uint32_t kMaxBulkTransferLength = 1u << 20;

// Laid out as bytes 12 to 31 of a URB request.
struct UsbTransfer {
  uint8_t endpoint = 0;
  uint8_t type = 0;      // 0 control, 1 isochronous, 2 bulk, 3 interrupt
  uint8_t direction = 0; // 1 IN
  uint32_t length = 0;
  uint32_t timeout = 0; // ms, 0 without limit
  uint8_t setup[8] = {};
};

class IUsbBackend {
public:
  // The back-end for this process: libusb with kernel-driver takeover as root, without it
  // otherwise (defined with the Linux back-ends, so only the shipped server links it).
  static std::unique_ptr<IUsbBackend> Create();

  virtual ~IUsbBackend() = default;
  virtual bool Enumerate(std::vector<UsbDeviceEntry>& out) = 0;
  virtual bool RequiresPersistentBind() const { return false; }
  virtual bool Bind(const std::string&) { return true; }
  virtual bool Unbind(const std::string&) { return true; }
  virtual bool Open(const std::string& id) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual bool GetDeviceInfo(uint8_t& speed, std::vector<uint8_t>& deviceDescriptor,
                             std::vector<uint8_t>& configDescriptor) = 0;
  // Always runs to an outcome: status is one of the URB status codes.
  virtual bool SubmitUrb(const UsbTransfer& transfer, const uint8_t* outData, uint32_t outLength,
                         uint32_t& status, uint32_t& actual, std::vector<uint8_t>& inData) = 0;
  virtual void AbortAll() = 0;
  virtual bool LastOpenRefusedExclusive() const = 0;
  virtual std::string LastOpenRefusedBy() const = 0;
  virtual bool GetSerial(std::string& serial) const = 0;
  virtual bool DevicePresent() = 0;
  virtual const char* PlatformName() const = 0;
};

using BackendFactory = std::function<std::unique_ptr<IUsbBackend>()>;

} // namespace Quorvane::Usb
