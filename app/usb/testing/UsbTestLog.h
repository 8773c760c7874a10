#pragma once
// A recorder for the USB client's log lines, safe to write from any thread.

#include "app/usb/UsbLog.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Usb::Testing {

class LogRecorder {
public:
  UsbLogFn Fn() {
    return [this](std::string_view line, std::optional<CSLevel> level) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
      levels_.push_back(level);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_)
      n += l.find(part) != std::string::npos;
    return n;
  }
  std::optional<CSLevel> LevelOf(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos)
        return levels_[i];
    return std::nullopt;
  }
  // Polls (the lines come from other threads); true once the part has been logged.
  bool WaitFor(const std::string& part,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(part))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::optional<CSLevel>> levels_;
};

// Polls a condition that another thread makes true.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

} // namespace Quorvane::Usb::Testing
