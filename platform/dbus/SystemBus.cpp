/*
 * Serves both ways of reaching the system bus from GIO's shared connection; the blocking way drops
 * the error, so failure shows only as null.
 */
#include "platform/dbus/SystemBus.h"

#include <gio/gio.h>

namespace Quorvane::Platform {

BusSource SystemBus() {
  return {[] { return g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr); },
          [](GCancellable* cancel, BusSource::Done done, void* data) {
            g_bus_get(G_BUS_TYPE_SYSTEM, cancel, done, data);
          },
          [](GAsyncResult* result, GError** error) { return g_bus_get_finish(result, error); }};
}

} // namespace Quorvane::Platform
