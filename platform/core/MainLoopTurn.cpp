#include "platform/core/MainLoopTurn.h"

#include <glib.h>

namespace Quorvane::Platform {

void TurnMainLoopOnce(GMainContext* context, std::chrono::milliseconds wake) {
  // A real source on the context wakes the blocking iteration. When the turn ends by it, the
  // timer has run and removed itself: it is held by reference and destroyed (a no-op then), never
  // removed by id, which GLib reports as a critical for a source already gone.
  GSource* timer = g_timeout_source_new(static_cast<guint>(wake.count()));
  g_source_set_callback(
      timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(timer, context);
  g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

} // namespace Quorvane::Platform
