#pragma once

// One USB device as a program sees it through usbdevfs under umockdev: every ioctl the program's
// libusb makes on the device node lands here (on umockdev's worker thread), in whatever process
// made it. URBs are answered by the device's transfer handler at once and handed back at the next
// reap; standard GET_DESCRIPTOR requests are answered from the device's own descriptors. What
// the program did that a test may ask about (interfaces claimed and released, transfers) is
// written as JSON lines to the event sink.
//
// Threads: the ioctl handler runs on umockdev's worker thread; Events() may be read from any.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <umockdev.h>

#include "platform/core/Mutex.h"
#include "usbserver/testing/FakeUsbBackend.h"

namespace Quorvane::Lab {

class EmulatedUsbDevice {
public:
  using EventFn = std::function<void(const std::string& jsonLine)>;
  // driver: the kernel driver bound to interface 0 when the program looks ("" for none).
  EmulatedUsbDevice(std::string name, std::shared_ptr<Usb::Testing::FakeUsbDevice> device,
                    std::string driver, EventFn events);
  ~EmulatedUsbDevice();
  EmulatedUsbDevice(const EmulatedUsbDevice&) = delete;
  EmulatedUsbDevice& operator=(const EmulatedUsbDevice&) = delete;

  // Adds the device's sysfs record under bus 1 at port `port` (device number port + 1) and
  // attaches the ioctl handler to its node.
  bool Attach(UMockdevTestbed* testbed, int port, std::string& error);

private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  gboolean Handle(UMockdevIoctlClient* client);
  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) QV_REQUIRES(mutex_);
  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) QV_REQUIRES(mutex_);
  uint32_t Transfer(const Usb::UsbTransfer& t, const uint8_t* out, uint32_t outLength,
                    uint32_t& actual, std::vector<uint8_t>& in);
  void Event(const std::string& what, int value);

  struct Done {
    UMockdevIoctlData* urb;
  };
  const std::string name_;
  const std::shared_ptr<Usb::Testing::FakeUsbDevice> device_;
  const EventFn events_;
  UMockdevIoctlBase* handler_ = nullptr;
  Platform::Mutex mutex_; // leaf lock
  std::string driver_ QV_GUARDED_BY(mutex_);
  std::set<unsigned> claimed_ QV_GUARDED_BY(mutex_);
  std::deque<UMockdevIoctlData*> done_ QV_GUARDED_BY(mutex_);
  uint64_t submits_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Lab
