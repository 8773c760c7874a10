/*
 * Runs the network health object on its own worker queue and turns a lab config into the addresses
 * its probes use. The constructor makes the queue before the health object, which borrows a plain
 * pointer to it, and the destructor takes them down in reverse. Session state changes reach the
 * health object through one subscription. The config text goes through JSON parsing, then the STUN
 * address, then the first rendezvous URL, and the first step that fails gives the reason.
 */
#include "app/entry/ProgramHealth.h"
#include "platform/core/JsonText.h"

#include "platform/network/PathMonitor.h"
#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Quorvane::Entry {

ProgramHealth::ProgramHealth(Environment env) {
  worker_ = std::make_unique<Platform::ThreadSerialQueue>("com.quorvane.stream.nethealth");
  Health::NetworkHealth::Environment h{.main = env.main,
                                       .worker = worker_.get(),
                                       .clock = env.clock,
                                       .pathMonitor = env.pathMonitor,
                                       .settings = env.settings,
                                       .probes =
                                           Support::NetworkHealthProbes(*env.http, env.targets),
                                       .builtInRendezvousHost = env.targets.rendezvousHost,
                                       .log = env.log.Get()};
  health_ = std::make_unique<Health::NetworkHealth>(std::move(h));
}

void ProgramHealth::FollowSession(Platform::Observable<Stream::ConnectionState>& state) {
  // The callback holds a plain pointer to the health object, so the subscription must end before
  // that object does. Each state other than reconnecting passes false, which withdraws the urgency
  // under the same name.
  session_ = state.Subscribe([health = health_.get()](const Stream::ConnectionState& value) {
    health->SetUrgent(value.kind == Stream::ConnectionState::Kind::reconnecting, "reconnect");
  });
}

ProgramHealth::~ProgramHealth() {
  session_.Cancel();
  // The object stops its monitor; a probe pass still out finds it gone once the worker ends.
  health_.reset();
  worker_.reset();
}

namespace {
// "host:port" (an IPv6 host in brackets) split; none when the port is missing or not a number.
std::optional<std::pair<std::string, uint16_t>> HostAndPort(const std::string& text) {
  // The last colon is the separator, so "[::1]:5000" splits at index 5 and the colons inside the
  // brackets stay with the host.
  size_t colon = text.rfind(':');
  // At most five characters may follow the colon, which keeps the number small enough for
  // std::stoul. "h:70000" passes here (7 - 1 = 6) and fails the range check below.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() ||
      text.size() - colon > 6)
    return std::nullopt;
  std::string port = text.substr(colon + 1);
  // std::stoul would accept a sign or leading spaces and throw on text without digits.
  if (port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535)
    return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::make_pair(host, static_cast<uint16_t>(value));
}

// The authority of a URL ("host:port" or "host"); empty when it has none.
std::string AuthorityOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return {};
  // Without a closing delimiter the length stays huge and substr stops at the end of the text.
  std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - scheme - 3);
  if (size_t at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  return authority;
}
} // namespace

std::optional<Support::ProbeTargets> LabProbeTargets(const std::string& configText,
                                                     std::string* error) {
  auto fail = [error](const char* why) -> std::optional<Support::ProbeTargets> {
    if (error)
      *error = why;
    return std::nullopt;
  };
  auto j = Platform::ParseJson(configText);
  if (j.is_discarded() || !j.is_object())
    return fail("the lab config is not a JSON object");
  auto stun = j.find("stunEndpoint");
  if (stun == j.end() || !stun->is_string())
    return fail("the lab config has no stunEndpoint");
  auto stunAddress = HostAndPort(stun->get<std::string>());
  if (!stunAddress)
    return fail("the lab config's stunEndpoint is not host:port");
  auto urls = j.find("rendezvousUrls");
  // The order matters: element 0 may be read only once the list is known to be a non-empty array.
  if (urls == j.end() || !urls->is_array() || urls->empty() || !(*urls)[0].is_string())
    return fail("the lab config has no rendezvousUrls list");
  std::string authority = AuthorityOf((*urls)[0].get<std::string>());
  if (authority.empty())
    return fail("the lab config's first rendezvous address has no host");
  return Support::ProbeTargets{stunAddress->first, stunAddress->second, authority};
}

} // namespace Quorvane::Entry
