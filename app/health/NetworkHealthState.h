#pragma once
// The judgement of this computer's own network and the sources of failure reports, as plain
// values for the readers that only show them (the overlays, the reconnect title, the banner).

namespace Quorvane::Health {

enum class NetworkHealthState { good, unstable, offline };
const char* RawValue(NetworkHealthState state);

enum class HealthSource { link, udp, rendezvous, api }; // declaration order matters
const char* RawValue(HealthSource source);

} // namespace Quorvane::Health
