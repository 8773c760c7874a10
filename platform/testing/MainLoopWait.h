#pragma once
// Turns the default GLib main context until `done` holds or `seconds` pass. A 5 ms tick keeps the
// blocking iteration waking up, so a condition that changes on another thread is seen without a
// source of its own. Returns whether `done` held.
//
// Threads: the thread that owns (or may take) the default main context.

#include <glib.h>

namespace Quorvane::Platform::Testing {

template <class F> bool RunUntil(F done, double seconds = 10) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

} // namespace Quorvane::Platform::Testing
