#pragma once
// Test helper: collects the transport's log lines while alive.

#include <mutex>
#include <string>
#include <vector>

#include "transport/base/Log.h"

namespace Quorvane::Transport::Ice::Testing {

// Threads: the sink runs on any library thread; every member takes the one capture mutex.
class LogCapture {
public:
  LogCapture() {
    Clear();
    Log::SetSink(&Sink);
  }
  ~LogCapture() { Log::SetSink(nullptr); }

  // Lines "tag: message" that contain the fragment.
  static size_t Count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(Mutex());
    size_t n = 0;
    for (const auto& line : Lines())
      if (line.find(fragment) != std::string::npos)
        ++n;
    return n;
  }
  static std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }

private:
  static void Sink(const char* tag, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(std::string(tag) + ": " + message);
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

} // namespace Quorvane::Transport::Ice::Testing
