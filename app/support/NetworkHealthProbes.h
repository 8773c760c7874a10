#pragma once
// The network-health object's two real probes: a STUN round trip and a GET of the rendezvous
// health page, and where they go in a build without the lab (this build's fixed hosts).
//
// Threads: the probes block and run on the health object's worker queue.

#include "app/health/NetworkHealth.h"
#include "platform/http/HttpClient.h"

#include <cstdint>
#include <string>

namespace Quorvane::Support {

struct ProbeTargets {
  std::string stunHost;
  uint16_t stunPort = 3478;
  std::string rendezvousHost; // host[:port] of the health page when no rendezvous was used yet
};

// The hosts this build fixes for the health page and the public STUN server.
ProbeTargets BuiltInProbeTargets();

// Any HTTP answer of the health page counts as success. The client must outlive the probes.
Health::NetworkHealth::Probes NetworkHealthProbes(Platform::HttpClient& http,
                                                  const ProbeTargets& targets);

} // namespace Quorvane::Support
