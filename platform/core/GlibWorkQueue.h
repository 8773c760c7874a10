#pragma once
// The main thread's own work (workers' posts and due timers) on a GLib context, as one source
// that runs it in short turns. GLib runs every ready source of the most urgent priority in one
// iteration before it looks again: with a source per task, a backlog of N tasks ran as N sources
// in one iteration, and WebKit's one source at the same priority (the page's messages, replies
// and the results of scripts in the UI process) got one turn per backlog, minutes apart on a
// starved machine. As one source the backlog gets one turn per iteration like every other source:
// each turn runs tasks for at most kTurn (always at least one) and lets the loop go round.
//
// Threads: Push from any thread; the tasks run on the thread that iterates the context.
// Lock order: mutex_, then GLib's context lock (taken inside g_source_set_ready_time); GLib calls
// no code of this class while it holds its own lock.

#include "platform/core/Mutex.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace Quorvane::Platform {

class GlibWorkQueue : public std::enable_shared_from_this<GlibWorkQueue> {
public:
  using Task = std::function<void()>;
  // How long one turn may go on taking tasks. A task longer than that is still one turn.
  static constexpr std::chrono::microseconds kTurn{1000};

  // Attached to `context` at `priority` at once; detached, with its tasks unrun, by Close.
  static std::shared_ptr<GlibWorkQueue> Attach(GMainContext* context, int priority);
  ~GlibWorkQueue();
  GlibWorkQueue(const GlibWorkQueue&) = delete;
  GlibWorkQueue& operator=(const GlibWorkQueue&) = delete;

  void Push(Task task);
  // Nothing queued runs after this; the tasks are destroyed here.
  void Close();

private:
  GlibWorkQueue() = default;
  // One turn, on the context's thread.
  void RunTurn();
  static int Dispatch(GSource* source, int (*)(void*), void*);

  Mutex mutex_;
  GSource* source_ QV_GUARDED_BY(mutex_) = nullptr; // ours until Close
  std::deque<Task> tasks_ QV_GUARDED_BY(mutex_);
  bool closed_ QV_GUARDED_BY(mutex_) = false;
};

} // namespace Quorvane::Platform
