#pragma once
// Work that runs off the main thread and hands its result back to it. The owner keeps one
// BackgroundWork as a member; each Run gives a WorkHandle. The continuation runs on the main
// executor, and never after the handle was cancelled or dropped, nor once the BackgroundWork (its
// owner) is destroyed. The work itself may see the cancel through its CancelFlag and stop early;
// it must capture values, never the owner.
//
// Threads: Run, Cancel and the destructor on the main thread; the work on the given queue.
// A continuation that never runs may be destroyed on the queue's thread, so it captures only
// what may be released there (weak references, values).

#include "platform/core/MainExecutor.h"
#include "platform/core/SerialQueue.h"

#include <atomic>
#include <functional>
#include <memory>

namespace Quorvane::Platform {

class CancelFlag {
public:
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void Cancel() { cancelled_.store(true, std::memory_order_release); }

private:
  std::atomic<bool> cancelled_{false};
};

class WorkHandle {
public:
  WorkHandle() = default;
  explicit WorkHandle(std::shared_ptr<CancelFlag> flag) : flag_(std::move(flag)) {}
  WorkHandle(WorkHandle&&) noexcept = default;
  WorkHandle& operator=(WorkHandle&& other) noexcept {
    if (this != &other) {
      Cancel();
      flag_ = std::move(other.flag_);
    }
    return *this;
  }
  WorkHandle(const WorkHandle&) = delete;
  WorkHandle& operator=(const WorkHandle&) = delete;
  ~WorkHandle() { Cancel(); }

  void Cancel() {
    if (flag_)
      flag_->Cancel();
    flag_.reset();
  }
  // Lets the continuation run without a handle to keep (fire and forget; the owner's lifetime
  // still bounds it).
  void Detach() { flag_.reset(); }

private:
  std::shared_ptr<CancelFlag> flag_;
};

class BackgroundWork {
public:
  BackgroundWork(SerialQueue& queue, MainExecutor& main)
      : queue_(queue), main_(main), alive_(std::make_shared<int>(0)) {}
  ~BackgroundWork() = default; // alive_ goes: every continuation still to come is dropped
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;

  template <class R>
  [[nodiscard]] WorkHandle Run(std::function<R(const CancelFlag&)> work,
                               std::function<void(R)> then) {
    auto flag = std::make_shared<CancelFlag>();
    std::weak_ptr<int> owner = alive_;
    MainExecutor* main = &main_;
    queue_.Post([flag, owner, main, work = std::move(work), then = std::move(then)]() mutable {
      if (flag->Cancelled())
        return;
      auto result = std::make_shared<R>(work(*flag));
      main->Post([flag, owner, result, then = std::move(then)] {
        // Checked on the main thread, where Cancel and the owner's destruction also happen.
        if (flag->Cancelled() || owner.expired())
          return;
        then(std::move(*result));
      });
    });
    return WorkHandle(flag);
  }

private:
  SerialQueue& queue_;
  MainExecutor& main_;
  std::shared_ptr<int> alive_; // expires with the owner
};

} // namespace Quorvane::Platform
