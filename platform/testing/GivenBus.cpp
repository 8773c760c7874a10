/*
 * Builds bus sources for tests out of a direct getter and an asynchronous start and finish pair,
 * which carries either a connection or an error through a GTask.
 */
#include "platform/testing/GivenBus.h"

#include <gio/gio.h>

#include <memory>

namespace Quorvane::Platform::Testing {
namespace {

void AnswerTask(GDBusConnection* bus, GCancellable* cancel, BusSource::Done done, void* data) {
  GTask* task = g_task_new(nullptr, cancel, done, data);
  // The task owns this extra reference: FinishTask hands it to its caller, or the task drops it if
  // the result is never taken.
  if (bus)
    g_task_return_pointer(task, g_object_ref(bus), g_object_unref);
  else
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no bus in this test");
  g_object_unref(task);
}

GDBusConnection* FinishTask(GAsyncResult* result, GError** error) {
  // A cancelled `cancel` gives null and a cancellation error here, even when a connection was
  // returned.
  return static_cast<GDBusConnection*>(g_task_propagate_pointer(G_TASK(result), error));
}

} // namespace

BusSource GivenBus(GDBusConnection* bus) {
  // Both lambdas share this one reference, released with the last copy.
  std::shared_ptr<GDBusConnection> held(G_DBUS_CONNECTION(g_object_ref(bus)),
                                        [](GDBusConnection* c) { g_object_unref(c); });
  return {[held] { return G_DBUS_CONNECTION(g_object_ref(held.get())); },
          [held](GCancellable* cancel, BusSource::Done done, void* data) {
            AnswerTask(held.get(), cancel, done, data);
          },
          FinishTask};
}

BusSource UnreachableBus() {
  return {[]() -> GDBusConnection* { return nullptr; },
          [](GCancellable* cancel, BusSource::Done done, void* data) {
            AnswerTask(nullptr, cancel, done, data);
          },
          FinishTask};
}

} // namespace Quorvane::Platform::Testing
