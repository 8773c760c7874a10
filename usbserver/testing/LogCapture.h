#pragma once
// Collects the server's log lines for a test, at the level it asks for.

#include "platform/core/Mutex.h"
#include "usbserver/UsbLog.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace Quorvane::Usb::Testing {

class LogCapture {
public:
  explicit LogCapture(const char* level = "3") {
    setenv("QUORVANE_USB_LOG_LEVEL", level, 1);
    ResetUsbLogThresholdForTesting();
    SetUsbLogSinkForTesting([this](std::string_view line) {
      Platform::MutexLock lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    SetUsbLogSinkForTesting(nullptr);
    unsetenv("QUORVANE_USB_LOG_LEVEL");
    ResetUsbLogThresholdForTesting();
  }
  // Lines that contain text.
  int Count(const std::string& text) {
    Platform::MutexLock lock(mutex_);
    return int(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::vector<std::string> Lines() {
    Platform::MutexLock lock(mutex_);
    return lines_;
  }

private:
  Platform::Mutex mutex_; // leaf lock
  std::vector<std::string> lines_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Usb::Testing
