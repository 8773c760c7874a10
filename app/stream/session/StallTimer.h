#pragma once
// A repeating timer that runs ahead of ordinary main-loop work (a high-priority GLib timeout), so
// that the lateness of its firings measures how long the main thread was busy.
//
// Threads: main thread (the thread that runs the context).

#include "platform/core/MainExecutor.h"

#include <chrono>
#include <functional>

typedef struct _GMainContext GMainContext;

namespace Quorvane::Stream {

// On `context` (the default one when null); dropping the handle removes the timeout.
[[nodiscard]] Platform::TimerHandle StartHighPriorityRepeating(GMainContext* context,
                                                               std::chrono::milliseconds interval,
                                                               std::function<void()> task);

} // namespace Quorvane::Stream
