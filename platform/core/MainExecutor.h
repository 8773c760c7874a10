#pragma once
// The main thread's executor: work that must run on the user-interface thread is posted here, and
// every timer of the app runs through it, so that tests drive time with a fake clock.
//
// Threads: Post may be called from any thread. Timers are made, run and cancelled on the main
// thread; a cancel from another thread only keeps a timer from starting again.

#include "platform/core/Clock.h"
#include "platform/core/Mutex.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace Quorvane::Platform {

class GlibWorkQueue;

// Shared between a timer's handle and the executor that runs it.
struct TimerState {
  std::atomic<bool> cancelled{false};
  std::function<void()> task;     // main thread only; emptied once a one-shot timer has fired
  std::function<void()> onCancel; // executor-specific removal (the GLib source), main thread
  std::function<void()> release;  // executor-specific last release, run by the destructor
  ~TimerState() {
    if (release)
      release();
  }
};

// The one owner of a scheduled timer. Dropping the handle cancels the timer, so a callback can
// never outlive the object that keeps its handle; Cancel() does the same earlier.
class TimerHandle {
public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<TimerState> state) : state_(std::move(state)) {}
  TimerHandle(TimerHandle&&) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { Cancel(); }

  void Cancel();
  bool Active() const { return state_ && !state_->cancelled; }

private:
  std::shared_ptr<TimerState> state_;
};

class MainExecutor {
public:
  using Task = std::function<void()>;
  virtual ~MainExecutor() = default;
  virtual void Post(Task task) = 0;
  virtual bool IsMainThread() const = 0;

  // Runs the task once, `delay` of monotonic time from now, unless the handle is dropped first.
  [[nodiscard]] virtual TimerHandle PostAfter(std::chrono::milliseconds delay, Task task) = 0;
  // Runs the task every `interval` (at least 1 ms) until the handle is cancelled or dropped.
  [[nodiscard]] virtual TimerHandle PostRepeating(std::chrono::milliseconds interval,
                                                  Task task) = 0;
  // The same, ahead of ordinary main-thread work, so that how late it fires measures how long
  // that work kept the thread busy. An executor with no order among its work runs it like
  // PostRepeating.
  [[nodiscard]] virtual TimerHandle PostRepeatingHighPriority(std::chrono::milliseconds interval,
                                                              Task task) = 0;
};

// Called off the main thread: says where on standard error and aborts.
[[noreturn]] void MainThreadViolation(const char* file, int line, const char* function);

// The main-thread-only classes' check at their entry points, as loud as an assertion: a debug
// build stops at once, naming the function called on the wrong thread; a release build checks
// nothing. (The builtins, not std::source_location: clang 14 has no such type with libstdc++.)
inline void CheckMainThread(const MainExecutor& main, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE(),
                            const char* function = __builtin_FUNCTION()) {
#ifndef NDEBUG
  if (!main.IsMainThread())
    MainThreadViolation(file, line, function);
#else
  (void)main;
  (void)file;
  (void)line;
  (void)function;
#endif
}

// Posts to a GLib main context (the default one when none is given); the thread that runs that
// context's loop is the main thread, and before any loop runs, the thread that made the executor.
// Timers are GLib timeout sources on that context. Workers' posts and due ordinary timers wait in
// one queue at G_PRIORITY_HIGH_IDLE, WebKit's own priority, which runs them in short turns, so
// that a backlog of them never holds off the page's messages and replies for longer than a turn;
// a post made on the main thread runs at once. The high-priority timers run at G_PRIORITY_HIGH,
// in their own sources, ahead of posts, input and redraws. Posts and timers still queued when
// the executor is destroyed never run.
class GlibMainExecutor final : public MainExecutor {
public:
  explicit GlibMainExecutor(GMainContext* context = nullptr);
  ~GlibMainExecutor() override;
  void Post(Task task) override;
  bool IsMainThread() const override;
  TimerHandle PostAfter(std::chrono::milliseconds delay, Task task) override;
  TimerHandle PostRepeating(std::chrono::milliseconds interval, Task task) override;
  TimerHandle PostRepeatingHighPriority(std::chrono::milliseconds interval, Task task) override;

private:
  TimerHandle AddTimer(std::chrono::milliseconds interval, Task task, bool repeat, int priority);
  GMainContext* context_;
  std::thread::id creator_; // the main thread while no loop owns the context (set-up code)
  // Cleared when the executor goes: its posts and timers still queued on the context then
  // are dropped unrun.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<GlibWorkQueue> queue_;
};

} // namespace Quorvane::Platform
