#pragma once
// The control interface of a python3-dbusmock service on a test's private bus: a call to it, and
// the calls the mock recorded of one of its methods.
//
// Threads: any; each call blocks for the bus's answer (5 s at most).

#include <gio/gio.h>

#include <string>
#include <vector>

namespace Quorvane::Platform::Testing {

// Calls `method` of org.freedesktop.DBus.Mock on `path` of the service `name`; `args` is taken
// (floating references are sunk). None on an error, whose message then goes to `error`.
GVariant* DbusMockCall(GDBusConnection* bus, const char* name, const char* path, const char* method,
                       GVariant* args, std::string* error);

// The arguments of each recorded call of `method` on `path`, printed as GVariant texts and joined
// per call; empty when the mock cannot be asked (the reason in `error`).
std::vector<std::string> DbusMockMethodCalls(GDBusConnection* bus, const char* name,
                                             const char* path, const char* method,
                                             std::string* error);

} // namespace Quorvane::Platform::Testing
