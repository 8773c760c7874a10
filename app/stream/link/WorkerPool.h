#pragma once

// The stream link's worker threads: a pool that grows to the number of tasks running at once
// (a blocking connect never holds up a decode), and serial lanes on top of it. A lane runs its
// tasks one at a time in order, on whichever pool thread is free, so an object may drop its last
// reference from inside its own lane's task without joining the thread it runs on. A thread left
// idle for the idle time-out retires, so a burst (a handful of connects blocked in the
// transport at once) does not leave its threads parked for the rest of the process.
//
// Threads: the pool owns every thread it starts. A retiring thread hands itself to the pool and
// ends; the next Run or Stop joins it (it has nothing left to do, so that join is immediate).
// Stop, and the destructor, join every thread after the tasks already posted have run. Lanes are
// shared; a lane outlives the pool only as an inert object (tasks posted after the pool stopped
// are dropped).

#include "platform/core/Mutex.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Stream {

class WorkerPool {
public:
  using Task = std::function<void()>;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{10000};
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = kDefaultIdleTimeout)
      : idleTimeout_(idleTimeout) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on an idle thread, or a new one when none is idle. False once stopping.
  bool Run(Task task);
  // Threads that have not retired (busy or idle).
  size_t ThreadCount() const;
  // Finishes the tasks posted so far and joins every thread; later Runs are refused.
  void Stop();

  // The process-wide pool of the app (joined at exit).
  static WorkerPool& Shared();

  class Lane;
  std::shared_ptr<Lane> MakeLane(std::string label);

private:
  void Work();
  // Moves the calling thread from threads_ to retired_; mutex_ held.
  void RetireCurrent() QV_REQUIRES(mutex_);
  void JoinRetired();

  const std::chrono::milliseconds idleTimeout_;
  mutable Platform::Mutex
      mutex_; // guards every field below; leaf lock, never held while a task runs
  Platform::CondVar wake_;
  std::deque<Task> tasks_ QV_GUARDED_BY(mutex_);
  size_t idle_ QV_GUARDED_BY(mutex_) = 0;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ QV_GUARDED_BY(mutex_);
  std::vector<std::thread>
      retired_ QV_GUARDED_BY(mutex_); // ended or ending; joined by the next Run or Stop
};

class WorkerPool::Lane : public std::enable_shared_from_this<WorkerPool::Lane> {
public:
  Lane(WorkerPool& pool, std::string label) : pool_(pool), label_(std::move(label)) {}
  void Post(Task task);
  // True when called from a task of this lane.
  bool IsCurrent() const;
  const std::string& Label() const { return label_; }
  size_t Pending() const;

private:
  void Drain();

  WorkerPool& pool_;
  const std::string label_;
  mutable Platform::Mutex
      mutex_; // guards the fields below; leaf lock, never held while a task runs
  std::deque<Task> tasks_ QV_GUARDED_BY(mutex_);
  bool running_ QV_GUARDED_BY(mutex_) = false;
  std::thread::id runner_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Stream
