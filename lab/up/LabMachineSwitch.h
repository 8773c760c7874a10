#pragma once
// The lab machine's switch for a person or a test driving `quorvane-lab up`, on the account
// service's control routes (loopback only, like the service):
//   POST /lab/machine {"state"?: "up" | "offline" | "killed", "direct"?: bool,
//                      "path"?: "cut" | "whole" | "rebind"}
// "offline": the machine is not on the rendezvous, so new sessions are refused as a machine that
// never came up is; "killed": the same, and every running session's host side goes at once, as
// when the machine dies mid-stream; "up": back on for new sessions (a killed machine's sessions
// stay gone, the client renews them with its resume ticket); "restarting": the machine ends every
// running session's connections in order ("host_left") and stays on: each client hears that the
// machine left its session (and connects again, as to a new session). "direct": false makes new
// sessions go over the relay alone and leaves clients' upgrades to a direct path unanswered; true
// answers them again, so a relayed session moves to the direct path on its next attempt. "path":
// "cut" cuts the direct path of every running session, so that each moves to its standby relay (a
// failover), and "whole" mends them (the session upgrades back to direct); "rebind" gives each
// session's client a new port as the machine sees it (a NAT rebinding), which the machine's QUIC
// connection follows. Only with `up --failover` or `up --relay-first`, whose direct paths run
// through links the lab can switch (409 otherwise).
//
// Threads: the handler runs on the service's thread; the world's switches take their own locks.

#include "lab/https/LabHttpsServer.h"
#include "lab/up/LabWorld.h"

namespace Quorvane::Lab {

constexpr const char* kMachineSwitchPath = "/lab/machine";

// `world` must outlive the server's requests (stop the server first).
void RouteMachineSwitch(LabHttpsServer& https, LabWorld& world);

} // namespace Quorvane::Lab
