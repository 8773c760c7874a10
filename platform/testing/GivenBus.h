#pragma once
// A bus source over a connection a test already holds (a private bus, a mock's), or one that
// never reaches any bus; the asynchronous way answers on the next turn of the caller's main
// context, as a real bus's does.
//
// Threads: as Platform::BusSource.

#include "platform/dbus/BusSource.h"

namespace Quorvane::Platform::Testing {

// `bus` is kept (a reference is taken) while the source or a copy of it lives.
BusSource GivenBus(GDBusConnection* bus);
// Every way in answers that the bus is not reachable.
BusSource UnreachableBus();

} // namespace Quorvane::Platform::Testing
