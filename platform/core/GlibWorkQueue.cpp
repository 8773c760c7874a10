#include "platform/core/GlibWorkQueue.h"

#include <glib.h>

#include <utility>

namespace Quorvane::Platform {
namespace {
struct QueueSource {
  GSource base;
  GlibWorkQueue* queue; // lives until it destroys this source
};
} // namespace

std::shared_ptr<GlibWorkQueue> GlibWorkQueue::Attach(GMainContext* context, int priority) {
  // Ready by its ready time alone: set when a task comes, cleared when a turn leaves none.
  static GSourceFuncs funcs = {nullptr, nullptr, &GlibWorkQueue::Dispatch,
                               nullptr, nullptr, nullptr};
  std::shared_ptr<GlibWorkQueue> queue(new GlibWorkQueue());
  GSource* source = g_source_new(&funcs, sizeof(QueueSource));
  reinterpret_cast<QueueSource*>(source)->queue = queue.get();
  g_source_set_priority(source, priority);
  g_source_set_name(source, "main-thread work");
  g_source_attach(source, context);
  MutexLock lock(queue->mutex_);
  queue->source_ = source;
  return queue;
}

GlibWorkQueue::~GlibWorkQueue() {
  Close();
}

void GlibWorkQueue::Push(Task task) {
  MutexLock lock(mutex_);
  if (closed_)
    return;
  tasks_.push_back(std::move(task));
  // Ready exactly while tasks wait, so only the first of them needs GLib's lock (which the loop's
  // thread holds while it looks for work) and the wake-up of a thread polling the context.
  if (tasks_.size() == 1)
    g_source_set_ready_time(source_, 0);
}

void GlibWorkQueue::Close() {
  std::deque<Task> dropped;
  GSource* source = nullptr;
  {
    MutexLock lock(mutex_);
    if (closed_)
      return;
    closed_ = true;
    dropped.swap(tasks_);
    source = std::exchange(source_, nullptr);
  }
  g_source_destroy(source);
  g_source_unref(source);
}

int GlibWorkQueue::Dispatch(GSource* source, int (*)(void*), void*) {
  reinterpret_cast<QueueSource*>(source)->queue->RunTurn();
  return G_SOURCE_CONTINUE;
}

void GlibWorkQueue::RunTurn() {
  auto self = shared_from_this(); // a task may drop the queue's owner
  const gint64 end = g_get_monotonic_time() + kTurn.count();
  do {
    Task task;
    {
      MutexLock lock(mutex_);
      if (closed_ || tasks_.empty())
        break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  } while (g_get_monotonic_time() < end);
  MutexLock lock(mutex_);
  if (!closed_ && tasks_.empty())
    g_source_set_ready_time(source_, -1);
}

} // namespace Quorvane::Platform
