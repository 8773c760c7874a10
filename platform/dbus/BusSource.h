#pragma once
// How a part reaches the D-Bus bus it talks on. The program hands in the system bus's source and
// a test a private bus's, so that no part reaches for the process's shared system-bus connection
// on its own, and the moment a connection is made stays the part's: on first use, as before.
//
// Threads: `connect` blocks and may run on any thread. `reach` is called on a thread that owns a
// main context; `done` runs later on that context (never within `reach`), where `finish` takes the
// connection out of its result.

#include <functional>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GObject GObject;
typedef struct _GError GError;

namespace Quorvane::Platform {

struct BusSource {
  using Done = void (*)(GObject* source, GAsyncResult* result, void* data);
  // Blocking: a new reference to the connection, or none when the bus is not reachable.
  std::function<GDBusConnection*()> connect;
  // Without waiting: starts reaching the bus; cancelled through `cancel`.
  std::function<void(GCancellable* cancel, Done done, void* data)> reach;
  // In `done`: a new reference to the connection, or none with `error` set.
  std::function<GDBusConnection*(GAsyncResult* result, GError** error)> finish;

  // Whether every way in is given.
  explicit operator bool() const { return connect && reach && finish; }
};

} // namespace Quorvane::Platform
