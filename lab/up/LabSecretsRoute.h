#pragma once
// What the lab has handed a client in confidence, told to a test of the real program that looks
// for it in the program's memory, on the account service's control routes (loopback only, like
// the service):
//   GET /lab/secrets -> {"sessionToken": hex, "secrets": [{"kind": "bind"|"ticket"|"relay",
//                        "hex": ...}, ...]}
// The session token is the one every grant carries; the rest is what each session reply gave,
// oldest first, at most kKept of them. Everything is hex, so a secret's bytes come back exactly.
//
// Threads: the rendezvous tells its secrets on its connection thread and the handler runs on the
// service's thread; the list has a lock of its own.

#include "lab/https/LabHttpsServer.h"
#include "lab/up/LabWorld.h"

namespace Quorvane::Lab {

constexpr const char* kSecretsPath = "/lab/secrets";

// `world` must outlive the server's requests (stop the server first). Takes the rendezvous's
// secrets observer.
void RouteSecrets(LabHttpsServer& https, LabWorld& world);

} // namespace Quorvane::Lab
