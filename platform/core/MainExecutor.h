#pragma once
// The main thread's executor: work that must run on the user-interface thread is posted here.

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;

namespace Quorvane::Platform {

class MainExecutor {
public:
  using Task = std::function<void()>;
  virtual ~MainExecutor() = default;
  virtual void Post(Task task) = 0;
  virtual bool IsMainThread() const = 0;
};

// Posts to a GLib main context (the default one when none is given); the thread that runs that
// context's loop is the main thread.
class GlibMainExecutor final : public MainExecutor {
public:
  explicit GlibMainExecutor(GMainContext* context = nullptr);
  ~GlibMainExecutor() override;
  void Post(Task task) override;
  bool IsMainThread() const override;

private:
  GMainContext* context_;
};

// Runs posted tasks only inside RunPending, on the caller's thread, which counts as the main one.
class ManualExecutor final : public MainExecutor {
public:
  void Post(Task task) override;
  bool IsMainThread() const override;
  size_t RunPending();

private:
  mutable std::mutex mutex_; // guards tasks_ and runner_; never held while a task runs
  std::deque<Task> tasks_;
  std::thread::id runner_{};
};

} // namespace Quorvane::Platform
