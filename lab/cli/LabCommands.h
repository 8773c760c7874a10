#pragma once
// Entry points of the lab's sub-commands; each takes its own argv (argv[0] is the command name).

#include "lab/host/LabHost.h"
#include "lab/impair/ImpairedLink.h"
#include "lab/logingest/LogIngestServer.h"
#include "lab/portal/LabPortal.h"
#include "lab/relay/RelayServer.h"
#include "lab/rendezvous/LabRendezvous.h"
#include "lab/stun/StunServer.h"
#include "lab/up/LabWorld.h"

int RunPkiCommand(int argc, char** argv);

namespace Quorvane::Lab {
int RunSupportCommand(int argc, char** argv); // lab/support
}
