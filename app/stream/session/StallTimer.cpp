/*
 * Builds a repeating GLib timeout at high priority whose lifetime follows the returned handle.
 */
#include "app/stream/session/StallTimer.h"

#include <glib.h>

namespace Quorvane::Stream {

Platform::TimerHandle StartHighPriorityRepeating(GMainContext* context,
                                                 std::chrono::milliseconds interval,
                                                 std::function<void()> task) {
  auto state = std::make_shared<Platform::TimerState>();
  state->task = std::move(task);
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  // The source holds the state weakly: the handle owns it.
  auto* weak = new std::weak_ptr<Platform::TimerState>(state);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        // Locking keeps the state, and with it the task, alive until this call returns.
        auto state = static_cast<std::weak_ptr<Platform::TimerState>*>(data)->lock();
        if (!state || state->cancelled)
          return G_SOURCE_REMOVE;
        state->task();
        return G_SOURCE_CONTINUE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<Platform::TimerState>*>(data); });
  // The source keeps the reference from its creation, so the pointer captured below stays valid
  // until release drops it.
  g_source_attach(source, context);
  state->onCancel = [source] { g_source_destroy(source); };
  // Destroying again after a cancel is harmless in GLib; the unref must come last, since it may
  // free the source.
  state->release = [source] {
    g_source_destroy(source);
    g_source_unref(source);
  };
  return Platform::TimerHandle(std::move(state));
}

} // namespace Quorvane::Stream
