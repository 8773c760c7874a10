#include "platform/core/MainExecutor.h"

#include "platform/core/GlibWorkQueue.h"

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

namespace {
// Posts and ordinary timers run at the priority WebKit dispatches its messages at in the UI
// process (the page's messages to us, its replies, the results of scripts), and through one
// queue that takes short turns with it (GlibWorkQueue says why). Still ahead of GTK's resizing
// and redrawing (G_PRIORITY_HIGH_IDLE + 10 and + 20) and of idle work; input events and I/O
// callbacks at G_PRIORITY_DEFAULT go first.
constexpr int kWorkPriority = G_PRIORITY_HIGH_IDLE;
} // namespace

GlibMainExecutor::GlibMainExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())),
      creator_(std::this_thread::get_id()), queue_(GlibWorkQueue::Attach(context_, kWorkPriority)) {
}

GlibMainExecutor::~GlibMainExecutor() {
  // The context outlives this executor (the default one lives as long as the process): what was
  // posted through it and is still queued there belongs to owners that are going with it.
  alive_->store(false);
  queue_->Close();
  g_main_context_unref(context_);
}

namespace {
struct GlibPost {
  std::shared_ptr<std::atomic<bool>> alive;
  MainExecutor::Task task;
};
} // namespace

void GlibMainExecutor::Post(Task task) {
  if (std::this_thread::get_id() == creator_ || g_main_context_is_owner(context_)) {
    auto* heap = new GlibPost{alive_, std::move(task)};
    const GSourceFunc run = [](gpointer data) -> gboolean {
      auto* post = static_cast<GlibPost*>(data);
      if (post->alive->load())
        post->task();
      return G_SOURCE_REMOVE;
    };
    const GDestroyNotify free = [](gpointer data) { delete static_cast<GlibPost*>(data); };
    g_main_context_invoke_full(context_, kWorkPriority, run, heap, free);
    return;
  }
  // g_main_context_invoke runs the task at once on any thread that can take the context, which a
  // worker can whenever the loop is between iterations: main-thread work would then run on the
  // worker, inside whatever lock it holds while posting. Other threads always queue.
  queue_->Push(std::move(task));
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
// One timer's run, shared by its source and the queued runs it has handed to the work queue.
struct TimerRun {
  std::shared_ptr<TimerState> state;
  bool repeat;
  bool queued = false; // a repeating timer's run waits in the queue: it is not queued twice
  // On the main thread; false once the timer has nothing more to run.
  void Run() {
    queued = false;
    if (state->cancelled)
      return;
    if (!repeat) {
      auto task = std::move(state->task);
      state->task = nullptr;
      state->cancelled = true; // fired: the handle has nothing left to cancel
      task();
      return;
    }
    auto task = state->task; // a copy, so a cancel inside the task leaves it intact
    task();
  }
};

struct GlibTimer {
  std::shared_ptr<TimerRun> run;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<GlibWorkQueue> queue; // none: runs in the source's own dispatch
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
        auto run = timer->run; // the task may drop the last handle
        if (run->state->cancelled || !timer->alive->load())
          return G_SOURCE_REMOVE;
        if (!timer->queue) {
          run->Run();
        } else if (!run->queued) {
          // Due: it waits its turn with the rest of the main thread's work.
          run->queued = true;
          timer->queue->Push([run] { run->Run(); });
        }
        return run->repeat && !run->state->cancelled ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new GlibTimer{std::make_shared<TimerRun>(TimerRun{state, repeat}), alive_,
                    priority == kWorkPriority ? queue_ : nullptr},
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
