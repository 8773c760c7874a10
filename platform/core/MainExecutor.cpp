#include "platform/core/MainExecutor.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace Quorvane::Platform {

void MainThreadViolation(const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: called off the main thread\n", file, line, function);
  std::abort();
}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    Cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TimerHandle::Cancel() {
  if (!state_)
    return;
  auto state = std::move(state_);
  if (state->cancelled.exchange(true))
    return;
  if (state->onCancel)
    state->onCancel();
}

GlibMainExecutor::GlibMainExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      creator_(std::this_thread::get_id()) {}

GlibMainExecutor::~GlibMainExecutor() {
  // The context outlives this executor (the default one lives as long as the process): what was
  // posted through it and is still queued there belongs to owners that are going with it.
  alive_->store(false);
  g_main_context_unref(context_);
}

namespace {
// Posts and ordinary timers run at the priority WebKit dispatches its messages at in the UI
// process (the page's messages to us, its replies, the results of scripts): GLib runs only the
// most urgent ready sources in an iteration, so at G_PRIORITY_DEFAULT a backlog of our own work
// (on a starved machine, every answer a page waits for falling due at once) shut WebKit out
// until all of it had run, and a page's calls waited minutes on it. At one priority both take
// turns. Still ahead of GTK's resizing and redrawing (G_PRIORITY_HIGH_IDLE + 10 and + 20) and of
// idle work, as before; input events and I/O callbacks at G_PRIORITY_DEFAULT go first.
constexpr int kWorkPriority = G_PRIORITY_HIGH_IDLE;

struct GlibPost {
  std::shared_ptr<std::atomic<bool>> alive;
  MainExecutor::Task task;
};
} // namespace

void GlibMainExecutor::Post(Task task) {
  auto* heap = new GlibPost{alive_, std::move(task)};
  const GSourceFunc run = [](gpointer data) -> gboolean {
    auto* post = static_cast<GlibPost*>(data);
    if (post->alive->load())
      post->task();
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify free = [](gpointer data) { delete static_cast<GlibPost*>(data); };
  if (std::this_thread::get_id() == creator_ || g_main_context_is_owner(context_)) {
    g_main_context_invoke_full(context_, kWorkPriority, run, heap, free);
    return;
  }
  // g_main_context_invoke runs the task at once on any thread that can take the context, which a
  // worker can whenever the loop is between iterations: main-thread work would then run on the
  // worker, inside whatever lock it holds while posting. Other threads always queue.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, kWorkPriority);
  g_source_set_callback(source, run, heap, free);
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool GlibMainExecutor::IsMainThread() const {
  if (g_main_context_is_owner(context_))
    return true;
  if (std::this_thread::get_id() != creator_)
    return false;
  // Free context: set-up code on the creating thread, before the loop starts.
  if (!g_main_context_acquire(context_))
    return false;
  g_main_context_release(context_);
  return true;
}

namespace {
struct GlibTimer {
  std::shared_ptr<TimerState> state;
  std::shared_ptr<std::atomic<bool>> alive;
  bool repeat;
};
} // namespace

TimerHandle GlibMainExecutor::AddTimer(std::chrono::milliseconds interval, Task task, bool repeat,
                                       int priority) {
  auto state = std::make_shared<TimerState>();
  state->task = std::move(task);
  guint ms = static_cast<guint>(std::max<int64_t>(repeat ? 1 : 0, interval.count()));
  GSource* source = g_timeout_source_new(ms);
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* timer = static_cast<GlibTimer*>(data);
        auto state = timer->state; // the task may drop the last handle
        if (state->cancelled || !timer->alive->load())
          return G_SOURCE_REMOVE;
        if (!timer->repeat) {
          auto task = std::move(state->task);
          state->task = nullptr;
          state->cancelled = true; // fired: the handle has nothing left to cancel
          task();
          return G_SOURCE_REMOVE;
        }
        auto task = state->task; // a copy, so a cancel inside the task leaves it intact
        task();
        return state->cancelled ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      new GlibTimer{state, alive_, repeat},
      [](gpointer data) { delete static_cast<GlibTimer*>(data); });
  g_source_attach(source, context_);
  // The state keeps a reference to the source, so a cancel after the source has fired or been
  // removed still names a live object; the source lets go of the state when it is destroyed.
  state->onCancel = [source] { g_source_destroy(source); };
  state->release = [source] { g_source_unref(source); };
  return TimerHandle(std::move(state));
}

TimerHandle GlibMainExecutor::PostAfter(std::chrono::milliseconds delay, Task task) {
  return AddTimer(delay, std::move(task), false, kWorkPriority);
}

TimerHandle GlibMainExecutor::PostRepeating(std::chrono::milliseconds interval, Task task) {
  return AddTimer(interval, std::move(task), true, kWorkPriority);
}

TimerHandle GlibMainExecutor::PostRepeatingHighPriority(std::chrono::milliseconds interval,
                                                        Task task) {
  return AddTimer(interval, std::move(task), true, G_PRIORITY_HIGH);
}

} // namespace Quorvane::Platform
