#pragma once
// One blocking turn of a GLib main context that is sure to end within `wake`: for code that
// waits on the main thread (a paste waiting for its files) and keeps the desktop answering.
//
// Threads: the thread that owns (or may take) the context.

#include <chrono>

typedef struct _GMainContext GMainContext;

namespace Quorvane::Platform {

// A null context is the default one.
void TurnMainLoopOnce(GMainContext* context, std::chrono::milliseconds wake);

} // namespace Quorvane::Platform
