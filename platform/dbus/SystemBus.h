#pragma once
// The system bus's source, which the program graph hands to the parts that talk to system
// services (logind, NetworkManager, BlueZ); each reaches the bus through it when it first needs it,
// the blocking way or without waiting.
//
// Threads: as BusSource.

#include "platform/dbus/BusSource.h"

namespace Quorvane::Platform {

BusSource SystemBus();

} // namespace Quorvane::Platform
