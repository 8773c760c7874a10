#include "platform/core/MainExecutor.h"

#include <glib.h>

namespace Quorvane::Platform {

GlibMainExecutor::GlibMainExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())) {}

GlibMainExecutor::~GlibMainExecutor() {
  g_main_context_unref(context_);
}

void GlibMainExecutor::Post(Task task) {
  auto* heap = new Task(std::move(task));
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<Task*>(data); });
}

bool GlibMainExecutor::IsMainThread() const {
  return g_main_context_is_owner(context_);
}

void ManualExecutor::Post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
}

bool ManualExecutor::IsMainThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return runner_ == std::this_thread::get_id();
}

size_t ManualExecutor::RunPending() {
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runner_ = std::this_thread::get_id();
      if (tasks_.empty())
        break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

} // namespace Quorvane::Platform
