#pragma once
// An IUsbLink that records what the pump sends and lets a test wait for it.

#include "platform/core/Mutex.h"
#include "usbserver/BridgeSocketLink.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace Quorvane::Usb::Testing {

class RecordingLink final : public IUsbLink {
public:
  struct Sent {
    uint16_t type;
    std::vector<uint8_t> payload;
  };
  bool SendPacket(uint16_t type, const uint8_t* data, uint32_t length) override {
    Platform::MutexLock lock(mutex_);
    if (down_)
      return false;
    sent_.push_back({type, std::vector<uint8_t>(data, data + length)});
    changed_.NotifyAll();
    return true;
  }
  int RecvPacket(QUORVANE_USB_PACKET_HEADER&, std::vector<uint8_t>&) override { return 2; }
  void Shutdown() override {
    Platform::MutexLock lock(mutex_);
    down_ = true;
  }
  void Close() override { Shutdown(); }
  bool IsOpen() override {
    Platform::MutexLock lock(mutex_);
    return !down_;
  }
  // Waits up to 10 s until count packets of type were sent; returns them.
  std::vector<Sent> WaitFor(uint16_t type, size_t count) {
    Platform::MutexLock lock(mutex_);
    std::vector<Sent> out;
    changed_.WaitFor(lock, std::chrono::seconds(10), [&]() QV_REQUIRES(mutex_) {
      out.clear();
      for (auto& s : sent_)
        if (s.type == type)
          out.push_back(s);
      return out.size() >= count;
    });
    return out;
  }
  std::vector<Sent> All() {
    Platform::MutexLock lock(mutex_);
    return sent_;
  }

private:
  Platform::Mutex mutex_; // leaf lock
  Platform::CondVar changed_;
  std::vector<Sent> sent_ QV_GUARDED_BY(mutex_);
  bool down_ QV_GUARDED_BY(mutex_) = false;
};

} // namespace Quorvane::Usb::Testing
