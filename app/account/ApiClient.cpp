/*
 * Turns a host, a path and an optional JSON body into one blocking HTTP exchange and sorts the
 * outcome. Request builds the address from the environment's origins, sends, wipes what was
 * secret, and ends in one of three ways: answered, not sent or cancelled, or failed. Only the
 * first and the last post a report to network health, through the main executor held in the
 * environment. A request changes no member of the client.
 */
#include "app/account/ApiClient.h"
#include "app/account/AuthSystemClient.h"
#include "platform/core/JsonText.h"

#include "base/WipingAllocator.h"

#include <cassert>
#include <random>

#ifndef QV_AUTH_ORIGIN
#define QV_AUTH_ORIGIN "https://auth.quorvane.app"
#endif
#ifndef QV_MACHINE_ORIGIN
#define QV_MACHINE_ORIGIN "https://machines.quorvane.app"
#endif
#ifndef QV_PORTAL_ORIGIN
#define QV_PORTAL_ORIGIN "https://portal.quorvane.app"
#endif

namespace Quorvane::Account {

ApiClient::Origins ApiClient::Origins::Compiled() {
  // The order must match the fields of Origins: all three are plain strings, so swapped origins
  // would still compile.
  return {QV_AUTH_ORIGIN, QV_MACHINE_ORIGIN, QV_PORTAL_ORIGIN};
}

const std::string& ApiClient::Origins::For(Host host) const {
  switch (host) {
  case Host::auth:
    return auth;
  case Host::machineManagement:
    return machineManagement;
  case Host::portal:
    return portal;
  }
  // Reached only by a value outside the enum. With no default case, a compiler that checks
  // switches can warn about a new host left out.
  return auth;
}

ApiClient::ApiClient(Environment environment, double timeout)
    : env_(std::move(environment)), timeout_(timeout) {}

Platform::MainExecutor* ApiClient::MainToStayOff() const {
  // The executor of the health reports wins over the separate one; null when neither is set, which
  // switches the assertion in Request off.
  return env_.healthIfEnabled ? env_.healthIfEnabled->main.Get() : env_.optionalMainToStayOff;
}

std::string ApiClient::JoinUrl(const std::string& base, const std::string& path) {
  // Must come first: back() on an empty string is undefined.
  if (base.empty())
    return path;
  bool baseSlash = base.back() == '/';
  bool pathSlash = !path.empty() && path.front() == '/';
  if (baseSlash && pathSlash)
    return base.substr(0, base.size() - 1) + path;
  if (!baseSlash && !pathSlash)
    return base + "/" + path;
  return base + path;
}

std::string ApiClient::NewTraceId() {
  // One engine per thread, seeded at its first use, so workers need no lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  // Two 64-bit draws give 16 digits each, lowest four bits first: a draw ending in 0x2f starts
  // "f2".
  for (int half = 0; half < 2; ++half) {
    uint64_t bits = engine();
    for (int i = 0; i < 16; ++i, bits >>= 4)
      id.push_back(kHex[bits & 0xf]);
  }
  return id;
}

ApiClient::Result ApiClient::Request(const std::string& method, Host host, const std::string& path,
                                     const std::optional<nlohmann::json>& body,
                                     std::string_view token, const std::string& traceId,
                                     CancelHandle cancel, bool repeatable) const {
  // Blocking the main thread for up to the time-out would freeze the user interface.
  assert(!(MainToStayOff() && MainToStayOff()->IsMainThread()) &&
         "ApiClient::Request on the main thread");
  const std::string url = JoinUrl(env_.origins.For(host), path);
  if (!AuthSystemClient::IsUrl(url))
    return {};

  Platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.idleTimeoutSeconds = timeout_;
  request.totalTimeoutSeconds = timeout_;
  request.cancellation = std::move(cancel);
  request.repeatable = repeatable;
  // Four is the most this function adds; a further header needs a larger number here.
  request.headers.reserve(4); // grown, it would leave the bearer token behind in the old block
  request.headers.emplace_back("Accept", "application/json");
  if (!token.empty())
    request.headers.emplace_back("Authorization", Platform::BearerAuthorization(token));
  if (!traceId.empty())
    request.headers.emplace_back("X-Quorvane-Trace-Id", traceId);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = Platform::JsonText(*body);
  }

  Platform::HttpResponse response = env_.http->Send(request);
  // The bearer token and whatever the body carried (a token handed over, a password) are not
  // left in freed memory; the HTTP library's own copies are its to keep.
  for (auto& [name, value] : request.headers)
    if (name == "Authorization")
      WipeMemory(value.data(), value.capacity());
  WipeMemory(request.body.data(), request.body.capacity());
  if (response.answered) {
    ReportReachable();
    return {response.status, std::move(response.body), true};
  }
  // The path is logged as given, so callers must keep secrets out of it.
  env_.log("[Api] " + method + " " + path + " unreachable: " + response.error);
  // Asks the request's handle, because `cancel` was moved from above.
  bool cancelled = request.cancellation && request.cancellation->IsCancelled();
  // A request that never left this device says nothing of the network or the service.
  if (cancelled || response.notSent)
    return {};
  if (response.refused)
    ReportRefused();
  else
    ReportUnreachable();
  return {};
}

void ApiClient::ReportReachable() const {
  Report(true);
}

void ApiClient::ReportUnreachable() const {
  Report(false);
}

void ApiClient::ReportRefused() const {
  if (!env_.healthIfEnabled)
    return;
  // The task captures the bare pointer and not this client, so the client may be gone when it
  // runs, but the health object must not be.
  Health::NetworkHealth* health = env_.healthIfEnabled->health;
  env_.healthIfEnabled->main->Post([health] { health->RecordRefused(Health::HealthSource::api); });
}

void ApiClient::Report(bool ok) const {
  if (!env_.healthIfEnabled)
    return;
  Health::NetworkHealth* health = env_.healthIfEnabled->health;
  env_.healthIfEnabled->main->Post([health, ok] { health->Record(Health::HealthSource::api, ok); });
}

} // namespace Quorvane::Account
