#include "app/stream/link/WorkerPool.h"

namespace Quorvane::Stream {

WorkerPool::~WorkerPool() {
  Stop();
}

WorkerPool& WorkerPool::Shared() {
  static WorkerPool pool;
  return pool;
}

bool WorkerPool::Run(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_)
      threads_.emplace_back([this] { Work(); });
    else
      wake_.notify_one();
  }
  JoinRetired();
  return true;
}

void WorkerPool::JoinRetired() {
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Threads started by a task that runs while we join are picked up by the next pass.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idleTimeout_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) {
      RetireCurrent(); // idle for the whole time-out and nothing queued
      return;
    }
    if (tasks_.empty())
      return; // stopping and nothing left
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr; // captured objects go before the lock is taken again
    lock.lock();
  }
}

std::shared_ptr<WorkerPool::Lane> WorkerPool::MakeLane(std::string label) {
  return std::make_shared<Lane>(*this, std::move(label));
}

void WorkerPool::Lane::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (running_)
      return;
    running_ = true;
  }
  if (!pool_.Run([self = shared_from_this()] { self->Drain(); })) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.clear();
    running_ = false;
  }
}

bool WorkerPool::Lane::IsCurrent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && runner_ == std::this_thread::get_id();
}

size_t WorkerPool::Lane::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

void WorkerPool::Lane::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  runner_ = std::this_thread::get_id();
  while (!tasks_.empty()) {
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  runner_ = {};
  running_ = false;
}

} // namespace Quorvane::Stream
