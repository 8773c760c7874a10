#pragma once
// The capture session loop: announces the captured devices, starts their pumps, and routes the
// far side's packets until the link goes, a stop is asked for, or no device is left.
//
// Threads: RunCaptureSession runs entirely on its calling thread; the pumps add their own.

#include "platform/core/Mutex.h"
#include "usbserver/BridgeSocketLink.h"
#include "usbserver/DevicePump.h"
#include "usbserver/UsbBackend.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Usb {

struct CapturedDevice {
  uint32_t number = 0;
  std::string id;
  std::unique_ptr<IUsbBackend> backend;
  bool released = false;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
};

enum SessionEnd : int { kSessionLinkGone = 0, kSessionStopped = 1, kSessionNoDevice = 2 };

struct SessionOptions {
  std::function<bool()> stop;
  std::function<void(CapturedDevice&)> onUnplugged;
  CaptureServices services;
  std::function<uint64_t()> nowMs; // monotonic; empty uses the steady clock
};

int RunCaptureSession(IUsbLink& link, std::vector<CapturedDevice>& devices,
                      const SessionOptions& options);
// 0 sent, 1 descriptors unreadable, 2 the send failed.
int SendDeviceArrived(IUsbLink& link, CapturedDevice& device, uint8_t offeredFlags);

class QuorvaneUsbReappearWatch {
public:
  struct Departure {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint64_t departedMs = 0;
  };
  static constexpr uint64_t kWindowMs = 30000;

  void Departed(const std::string& id, uint16_t vendorId, uint16_t productId, uint64_t nowMs);
  bool Restarted(const std::string& id, uint16_t vendorId, uint16_t productId, uint64_t nowMs,
                 uint16_t* previousProductId = nullptr);
  bool Take(const std::string& id, uint16_t vendorId, uint16_t productId, uint64_t nowMs,
            uint16_t* previousProductId = nullptr);

private:
  void PruneLocked(uint64_t nowMs) QV_REQUIRES(lock_);
  Platform::Mutex lock_; // leaf lock
  std::map<std::string, Departure> departures_ QV_GUARDED_BY(lock_);
};

} // namespace Quorvane::Usb
