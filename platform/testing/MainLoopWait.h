#pragma once
// Turns the default GLib main context until `done` holds or `seconds` pass. A 5 ms tick keeps the
// blocking iteration waking up, so a condition that changes on another thread is seen without a
// source of its own. Returns whether `done` held.
//
// The tick runs below every other source: an iteration dispatches only the most urgent of the
// sources ready, and a condition that takes longer to judge than the tick's period (a HUD's text
// built under the sanitizers) found the tick due again at every turn; at the default priority it
// was then all the loop ran, and the program's posts, timers and redraws waited for ever.
//
// Threads: the thread that owns (or may take) the default main context.

#include <glib.h>

namespace Quorvane::Platform::Testing {

template <class F> bool RunUntil(F done, double seconds = 10) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  const guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

} // namespace Quorvane::Platform::Testing
