#pragma once
// How many of the USB server's standard error lines the app copies into its own log: a burst per
// window, the rest counted and said in one line when the window has passed. The server limits its
// own lines; this bounds the app's log whatever the server (or a server that is not ours) writes.
//
// Threads: any; one instance is shared by the reader thread of one helper process.

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace Quorvane::Usb {

class UsbLineBudget {
public:
  static constexpr unsigned kBurst = 200;
  static constexpr std::chrono::seconds kWindow{5};

  explicit UsbLineBudget(Platform::Clock& clock);
  // Whether to copy this line; `summary` is set to a line to write first when lines were held
  // back in a window that has passed.
  bool Take(std::optional<std::string>* summary);

private:
  Platform::Clock& clock_;
  Platform::Mutex mutex_; // leaf lock
  std::chrono::steady_clock::time_point windowStart_ QV_GUARDED_BY(mutex_);
  bool started_ QV_GUARDED_BY(mutex_) = false;
  unsigned taken_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t held_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Usb
