#pragma once
// A main executor over a test's manual one that counts what reaches it: posts, and repeating
// timers asked for at high priority (kept apart by the GLib executor, where they run ahead of
// the work whose length they measure). Everything else forwards unchanged.
//
// Threads: as the inner executor; the counts may be read from any thread.

#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"

#include <atomic>

namespace Quorvane::Platform::Testing {

class CountingExecutor final : public MainExecutor {
public:
  explicit CountingExecutor(ManualExecutor& inner) : inner_(inner) {}
  void Post(Task task) override {
    inner_.Post(std::move(task));
    ++posts;
  }
  bool IsMainThread() const override { return inner_.IsMainThread(); }
  TimerHandle PostAfter(std::chrono::milliseconds delay, Task task) override {
    return inner_.PostAfter(delay, std::move(task));
  }
  TimerHandle PostRepeating(std::chrono::milliseconds interval, Task task) override {
    return inner_.PostRepeating(interval, std::move(task));
  }
  TimerHandle PostRepeatingHighPriority(std::chrono::milliseconds interval, Task task) override {
    ++highPriority;
    return inner_.PostRepeatingHighPriority(interval, std::move(task));
  }

  std::atomic<int> posts = 0;
  std::atomic<int> highPriority = 0;

private:
  ManualExecutor& inner_;
};

} // namespace Quorvane::Platform::Testing
