#include "app/health/FailureBlame.h"

namespace Quorvane::Health {

const char* RawValue(BlamedParty party) {
  switch (party) {
  case BlamedParty::code:
    return "code";
  case BlamedParty::deviceOffline:
    return "device offline";
  case BlamedParty::deviceNetwork:
    return "device network";
  case BlamedParty::service:
    return "service";
  case BlamedParty::machine:
    return "machine";
  }
  return "code";
}

namespace {
// Codes that name no party of their own: a request to the service that got no answer, or the
// service's failure to answer in time or at all.
bool IsServiceCode(std::string_view code) {
  return code == "network" || code == "auth_timeout" || code == "internal";
}
} // namespace

FailureBlame FailureBlame::For(std::string_view code, const NetworkHealthTracker& evidence,
                               double since, double now) {
  std::string c = code.empty() || code == "unknown" ? "internal" : std::string(code);
  if (!IsLocalNetworkCode(c))
    return {BlamedParty::code, std::string(code)};
  if (!evidence.linkUp)
    return {BlamedParty::deviceOffline, "device_offline"};
  if (evidence.HadProblem(since, now))
    return {BlamedParty::deviceNetwork, "device_network"};
  // A session with no picture got through the service to the machine: the service answered it.
  if (c != "stream_no_video" && evidence.ServiceSilent(since, now))
    return {BlamedParty::service, "service_unavailable"};
  if (IsServiceCode(c))
    return {BlamedParty::code, std::string(code)};
  return {BlamedParty::machine, std::string(code)};
}

} // namespace Quorvane::Health
