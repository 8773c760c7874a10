#pragma once
// What the lab's session tests share: a sink that records a session's events as text, and a
// bounded wait for a condition. Header only; tests of any lab folder include it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/Mutex.h"
#include "transport/base/Clock.h"

namespace Quorvane::Lab {

// Records every event a session reports as "name:detail;", for ct_session_on_event.
struct EventLog {
  Platform::Mutex mutex;
  std::string events QV_GUARDED_BY(mutex);
  static void On(void* context, const char* name, const char* detail) {
    auto* log = static_cast<EventLog*>(context);
    Platform::MutexLock lock(log->mutex);
    log->events += std::string(name) + ":" + detail + ";";
  }
  std::string Text() {
    Platform::MutexLock lock(mutex);
    return events;
  }
  // Whether an event of this name was reported.
  bool Has(const char* name) { return Text().find(std::string(name) + ":") != std::string::npos; }
};

// How long a wait on a condition may last before it counts as a failure: generous for a loaded
// two-core machine under the sanitizers. A passing test never sleeps it out.
constexpr int kWaitMs = 60000;

// Polls pred until it holds or timeoutMs has passed; pred's last answer.
template <typename Pred> bool WaitFor(Pred pred, int timeoutMs) {
  const uint64_t end = Transport::SteadyNowMs() + static_cast<uint64_t>(timeoutMs);
  while (Transport::SteadyNowMs() < end) {
    if (pred())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

} // namespace Quorvane::Lab
