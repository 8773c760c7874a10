#pragma once
// A mutex, its scoped lock and a condition variable that clang's -Wthread-safety can check: a
// member marked QV_GUARDED_BY(mutex_) read or written without the lock, or a QV_REQUIRES function
// called without it, fails the clang build (QV_THREAD_SAFETY). libstdc++'s own mutex carries no
// such attributes, so std::lock_guard teaches the analysis nothing. Under GCC the macros expand
// to nothing and these are std::mutex, std::unique_lock and std::condition_variable.
//
// Every layer may include base/; the transport and the platform, which include nothing of each
// other's, take these names into their own namespaces (transport/base/Mutex.h,
// platform/core/Mutex.h).
//
// A condition variable's predicate is a lambda, which the analysis reads as a function of its own:
// one that reads guarded members says so with QV_REQUIRES(mutex_) after its parameter list.
//
// Threads: any; these are the locks.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

// std::mutex ends without a word to ThreadSanitizer, which then takes the next mutex at the same
// address (the next object in the same stack frame) for the old one, and reports a lock order
// that two different objects made between them as an inversion.
#if defined(__SANITIZE_THREAD__)
#define QV_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TSAN_BUILD 1
#endif
#endif
#ifdef QV_TSAN_BUILD
#include <sanitizer/tsan_interface.h>
#define QV_MUTEX_ENDS(m) __tsan_mutex_destroy(m, 0)
#else
#define QV_MUTEX_ENDS(m) static_cast<void>(m)
#endif

#ifndef QV_THREAD_ANNOTATION
#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif
#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QV_ACQUIRED_BEFORE(...) QV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QV_ACQUIRED_AFTER(...) QV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

namespace Quorvane::Base {

class QV_CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  ~Mutex() { QV_MUTEX_ENDS(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QV_ACQUIRE() { mutex_.lock(); }
  void Unlock() QV_RELEASE() { mutex_.unlock(); }
  bool TryLock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis what the code knows and it cannot see: that this thread holds the lock
  // (inside a callback its owner runs under the lock).
  void AssertHeld() const QV_ASSERT_CAPABILITY(this) {}

private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a mutex from construction to destruction; Unlock and Lock let it go and take it back in
// between (a callback run outside the lock), and a CondVar lets it go while it waits.
class QV_SCOPED_CAPABILITY MutexLock {
public:
  explicit MutexLock(Mutex& mutex) QV_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() QV_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() QV_RELEASE() { lock_.unlock(); }
  void Lock() QV_ACQUIRE() { lock_.lock(); }

private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

class CondVar {
public:
  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate> void Wait(MutexLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout) {
    return cv_.wait_for(lock.lock_, timeout);
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    return cv_.wait_for(lock.lock_, timeout, std::move(ready));
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline);
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline,
                 Predicate ready) {
    return cv_.wait_until(lock.lock_, deadline, std::move(ready));
  }

private:
  std::condition_variable cv_;
};

} // namespace Quorvane::Base
