#pragma once
// A serial queue: tasks run one at a time, in the order they were posted, on one thread that the
// queue owns. The manual queue runs nothing until the test asks, which makes ordering explicit.

#include "platform/core/Mutex.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace Quorvane::Platform {

class SerialQueue {
public:
  using Task = std::function<void()>;
  virtual ~SerialQueue() = default;

  virtual void Post(Task task) = 0;
  // Runs the task once the delay has passed (monotonic time), after tasks already due.
  virtual void PostAfter(std::chrono::milliseconds delay, Task task) = 0;
  // True when called from a task of this queue.
  virtual bool IsCurrent() const = 0;

  // Posts the task and waits for it to finish, at most `limit`. False when it did not finish in
  // time (it still runs later) or when called from the queue itself (which would deadlock).
  bool RunAndWait(Task task, std::chrono::milliseconds limit);

protected:
  // The queue whose task this thread runs now, if any: each queue sets it around its tasks.
  static const SerialQueue*& CurrentOnThisThread();
};

class ThreadSerialQueue final : public SerialQueue {
public:
  explicit ThreadSerialQueue(std::string label);
  ~ThreadSerialQueue() override; // drops delayed tasks, finishes due ones, joins the thread

  void Post(Task task) override;
  void PostAfter(std::chrono::milliseconds delay, Task task) override;
  bool IsCurrent() const override;
  const std::string& Label() const { return label_; }

private:
  void Run();

  const std::string label_;
  mutable Mutex mutex_; // leaf lock (never held while a task runs)
  CondVar wake_;
  std::deque<Task> ready_ QV_GUARDED_BY(mutex_);
  std::multimap<std::chrono::steady_clock::time_point, Task> delayed_ QV_GUARDED_BY(mutex_);
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::thread thread_; // owned and joined by the destructor
};

} // namespace Quorvane::Platform
