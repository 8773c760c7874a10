#pragma once
// The reconnect overlay's title and detail, worded from the session's status and this device's
// network health: what fails to answer (this device's network, the service, the machine) is what
// the person is told is being waited for. Read by the overlay each time it is drawn, so the words
// follow the health as it changes without the session being told.
//
// Threads: main thread only, as the status and the health are.

#include <string>

namespace Quorvane::Health {
class NetworkHealth;
}

namespace Quorvane::Stream {

struct SessionStatus;

// `health` may be null: counted as good, with the service answering.
std::string ReconnectTitle(const SessionStatus& status, const Health::NetworkHealth* health);
std::string ReconnectDetail(const SessionStatus& status, const Health::NetworkHealth* health);

} // namespace Quorvane::Stream
