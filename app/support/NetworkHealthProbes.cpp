#include "app/support/NetworkHealthProbes.h"

#include "app/support/EndpointDiagnostics.h"

namespace Quorvane::Support {

ProbeTargets BuiltInProbeTargets() {
  return {QV_BUILTIN_STUN_HOST, 3478, QV_BUILTIN_RENDEZVOUS_HOST};
}

Health::NetworkHealth::Probes NetworkHealthProbes(Platform::HttpClient& http,
                                                  const ProbeTargets& targets) {
  Health::NetworkHealth::Probes probes;
  probes.stun = [host = targets.stunHost, port = targets.stunPort] {
    return EndpointDiagnostics::StunRoundTrip(host, port, EndpointDiagnostics::SystemRandom)
        .has_value();
  };
  probes.health = [&http](const std::string& url) {
    Platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.totalTimeoutSeconds = 4;
    request.idleTimeoutSeconds = 4;
    return http.Send(request).answered;
  };
  return probes;
}

} // namespace Quorvane::Support
