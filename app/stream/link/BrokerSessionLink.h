#pragma once
// The broker client as the session controller's link: forwards the client's reports, naming
// this link, to the controller.
//
// Threads: as BrokerClient's; the reports arrive on the main thread.

#include "app/stream/link/BrokerClient.h"
#include "app/stream/link/SessionSeams.h"

namespace Quorvane::Stream {

// A factory making one BrokerClient per connect with the given environment.
SessionLinkFactory MakeBrokerLinkFactory(BrokerEnvironment env);

} // namespace Quorvane::Stream
