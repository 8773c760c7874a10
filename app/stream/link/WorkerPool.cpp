#include "app/stream/link/WorkerPool.h"

#include <pthread.h>

namespace Quorvane::Stream {

WorkerPool::~WorkerPool() {
  Stop();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool;
  return pool;
}

bool WorkerPool::Run(Task task) {
  bool wake = false;
  bool retired = false;
  {
    Platform::MutexLock lock(mutex_);
    if (stopping_)
      return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_)
      threads_.emplace_back([this] { Work(); });
    else
      wake = true;
    retired = !retired_.empty();
  }
  // Woken once the lock is free: a worker woken while this thread still held it would block on
  // it straight away and need a second wake-up, two for every packet a lane is handed. The
  // worker's wait looks at the queue again before it gives up, so no task is missed meanwhile.
  if (wake)
    wake_.NotifyOne();
  if (retired)
    JoinRetired();
  return true;
}

void WorkerPool::JoinRetired() {
  std::vector<std::thread> retired;
  {
    Platform::MutexLock lock(mutex_);
    retired.swap(retired_);
  }
  for (auto& t : retired)
    t.join();
}

void WorkerPool::RetireCurrent() {
  const auto self = std::this_thread::get_id();
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (it->get_id() == self) {
      retired_.push_back(std::move(*it));
      threads_.erase(it);
      return;
    }
  }
}

size_t WorkerPool::ThreadCount() const {
  Platform::MutexLock lock(mutex_);
  return threads_.size();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    Platform::MutexLock lock(mutex_);
    stopping_ = true;
    wake_.NotifyAll();
  }
  // Threads started by a task that runs while we join are picked up by the next pass.
  for (;;) {
    {
      Platform::MutexLock lock(mutex_);
      threads.swap(threads_);
      for (auto& t : retired_)
        threads.push_back(std::move(t));
      retired_.clear();
    }
    if (threads.empty())
      return;
    for (auto& t : threads)
      if (t.joinable())
        t.join();
    threads.clear();
  }
}

void WorkerPool::Work() {
  // A name of its own: a new thread takes its starter's, and a pool thread started by the
  // session's I/O thread (and the decoder's threads it starts in turn) would be counted as that
  // thread's work wherever threads are told apart by name.
  pthread_setname_np(pthread_self(), "qv-worker");
  Platform::MutexLock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.WaitFor(lock, idleTimeout_, [this] {
      mutex_.AssertHeld();
      return !tasks_.empty() || stopping_;
    });
    --idle_;
    if (!woken) {
      RetireCurrent(); // idle for the whole time-out and nothing queued
      return;
    }
    if (tasks_.empty())
      return; // stopping and nothing left
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr; // captured objects go before the lock is taken again
    lock.Lock();
  }
}

std::shared_ptr<WorkerPool::Lane> WorkerPool::MakeLane(std::string label) {
  return std::make_shared<Lane>(*this, std::move(label));
}

void WorkerPool::Lane::Post(Task task) {
  {
    Platform::MutexLock lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_)
      return;
    running_ = true;
  }
  if (!pool_.Run([self = shared_from_this()] { self->Drain(); })) {
    Platform::MutexLock lock(mutex_);
    tasks_.clear();
    running_ = false;
  }
}

bool WorkerPool::Lane::IsCurrent() const {
  Platform::MutexLock lock(mutex_);
  return running_ && runner_ == std::this_thread::get_id();
}

size_t WorkerPool::Lane::Pending() const {
  Platform::MutexLock lock(mutex_);
  return tasks_.size();
}

void WorkerPool::Lane::Drain() {
  Platform::MutexLock lock(mutex_);
  runner_ = std::this_thread::get_id();
  while (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;
    lock.Lock();
  }
  runner_ = {};
  running_ = false;
}

} // namespace Quorvane::Stream
