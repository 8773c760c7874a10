/*
 * Supplies the fixed probe hosts and two blocking probes, which turn a STUN exchange and an HTTP
 * GET into the ProbeResult values the health object works with.
 */
#include "app/support/NetworkHealthProbes.h"

#include "app/support/EndpointDiagnostics.h"

namespace Quorvane::Support {

ProbeTargets BuiltInProbeTargets() {
  return {QV_BUILTIN_STUN_HOST, 3478, QV_BUILTIN_RENDEZVOUS_HOST};
}

Health::NetworkHealth::Probes NetworkHealthProbes(Platform::HttpClient& http,
                                                  const ProbeTargets& targets) {
  Health::NetworkHealth::Probes probes;
  // Host and port are copied into the probe, so the targets need not outlive this call.
  probes.stun = [host = targets.stunHost, port = targets.stunPort] {
    auto exchange =
        EndpointDiagnostics::StunExchange(host, port, EndpointDiagnostics::SystemRandom);
    if (exchange.kind == EndpointDiagnostics::Exchange::reply)
      return Health::ProbeResult(true);
    return exchange.refused ? Health::ProbeResult::Refused() : Health::ProbeResult(false);
  };
  probes.health = [&http](const std::string& url) {
    Platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.totalTimeoutSeconds = 4;
    request.idleTimeoutSeconds = 4;
    Platform::HttpResponse response = http.Send(request);
    // Refused and unsent requests are told apart before the plain result, which would otherwise
    // reduce them to whether an answer came.
    if (response.refused)
      return Health::ProbeResult::Refused();
    if (response.notSent)
      return Health::ProbeResult::NotSent();
    return Health::ProbeResult(response.answered);
  };
  return probes;
}

} // namespace Quorvane::Support
