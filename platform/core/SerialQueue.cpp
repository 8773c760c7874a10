/*
 * Runs tasks one at a time on a thread the queue owns. Post and PostAfter store tasks under one
 * mutex and wake Run, which moves delayed tasks that have come due behind the ready ones and calls
 * each with the mutex released. The destructor raises the stop flag, then joins.
 */
#include "platform/core/SerialQueue.h"

#include <memory>

namespace Quorvane::Platform {

namespace {
thread_local const SerialQueue* t_currentQueue = nullptr;
}

const SerialQueue*& SerialQueue::CurrentOnThisThread() {
  return t_currentQueue;
}

bool SerialQueue::RunAndWait(Task task, std::chrono::milliseconds limit) {
  if (IsCurrent())
    return false;
  struct Done {
    Mutex mutex; // leaf lock
    CondVar cv;
    bool done QV_GUARDED_BY(mutex) = false;
  };
  // Shared with the posted task, which may finish after a timeout has already ended this call and
  // its stack frame.
  auto done = std::make_shared<Done>();
  Post([task = std::move(task), done] {
    task();
    MutexLock lock(done->mutex);
    done->done = true;
    done->cv.NotifyAll();
  });
  MutexLock lock(done->mutex);
  return done->cv.WaitFor(lock, limit, [&] {
    done->mutex.AssertHeld();
    return done->done;
  });
}

// The thread starts in the initialiser list and Run uses the other members at once, so thread_
// must stay declared last.
ThreadSerialQueue::ThreadSerialQueue(std::string label)
    : label_(std::move(label)), thread_([this] { Run(); }) {}

ThreadSerialQueue::~ThreadSerialQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    delayed_.clear();
  }
  wake_.NotifyAll();
  thread_.join();
}

void ThreadSerialQueue::Post(Task task) {
  {
    MutexLock lock(mutex_);
    if (stopping_)
      return;
    ready_.push_back(std::move(task));
  }
  wake_.NotifyOne();
}

void ThreadSerialQueue::PostAfter(std::chrono::milliseconds delay, Task task) {
  {
    MutexLock lock(mutex_);
    if (stopping_)
      return;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // The thread may be asleep until a later deadline than this one, so it has to look again.
  wake_.NotifyOne();
}

bool ThreadSerialQueue::IsCurrent() const {
  return t_currentQueue == this;
}

void ThreadSerialQueue::Run() {
  // Linux allows 15 characters in a thread name, so the end of a longer label is kept:
  // "com.quorvane.test.work" gives "rvane.test.work".
  pthread_setname_np(pthread_self(),
                     label_.substr(label_.size() > 15 ? label_.size() - 15 : 0).c_str());
  t_currentQueue = this;
  MutexLock lock(mutex_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      ready_.push_back(std::move(delayed_.begin()->second));
      delayed_.erase(delayed_.begin());
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      lock.Unlock();
      task();
      task = nullptr; // release captures outside the lock
      lock.Lock();
      continue;
    }
    // Reached only with ready_ empty, so tasks accepted before the stop still run.
    if (stopping_)
      break;
    if (delayed_.empty()) {
      wake_.Wait(lock);
    } else {
      // A copy: the map may be cleared while this thread waits.
      const auto deadline = delayed_.begin()->first;
      wake_.WaitUntil(lock, deadline);
    }
  }
}

} // namespace Quorvane::Platform
