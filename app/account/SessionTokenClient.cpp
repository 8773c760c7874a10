/*
 * Turns one POST to the auth service into a SessionTokenResult that is either a grant, with a
 * token and at least one address, or an error code with a message. Authorise checks the machine
 * id, sends the request and passes the raw answer to Interpret, which sorts it into no answer, a
 * status outside 200 to 299, or a grant body. ReadRefusal and ReadGrant then fill the result. The
 * token travels apart from the rest of the body: it is cut out of the text before JSON parsing,
 * and the answer's text is wiped once it has been read.
 */
#include "app/account/SessionTokenClient.h"

#include "app/account/SecretMember.h"
#include "platform/core/JsonText.h"

#include <cmath>
#include <set>

namespace Quorvane::Account {

namespace {
using nlohmann::json;

// Text that isn't JSON, or is JSON but not an object, such as an HTML page or a bare array,
// becomes an empty object. The readers can then call find without a type check, and their lookups
// simply miss.
json ObjectOrEmpty(const std::string& body) {
  auto j = Platform::ParseJson(body);
  return !j.is_discarded() && j.is_object() ? j : json::object();
}

// The first of the keys whose value is a non-empty string.
std::string FirstText(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    // The type is tested before get_ref, which throws on a value that isn't a string. A number, an
    // object or "" is passed over and the next key is tried.
    if (it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "";
}

// The fallback when a refusal's body names no known code. A 404 gives the same code as a 403, and
// a status without a case, such as 500 or 302, becomes "internal".
std::string CodeForStatus(int status) {
  switch (status) {
  case 401:
    return "token_expired";
  case 403:
  case 404:
    return "session_pass_refused";
  case 429:
    return "rate_limited";
  case 502:
  case 503:
  case 504:
    return "service_unavailable";
  default:
    return "internal";
  }
}

// `token`: the grant's token, read beside the parser.
void ReadGrant(const json& body, std::string token, SessionTokenResult& result) {
  std::vector<std::string> urls;
  auto list = body.find("rendezvousUrls");
  if (list != body.end() && list->is_array())
    for (const auto& item : *list)
      if (item.is_string()) {
        const auto& url = item.get_ref<const std::string&>();
        if (!url.empty() && url.find('\n') == std::string::npos)
          urls.push_back(url);
      }
  // The single-address keys count only when the list yielded nothing usable; one good list entry
  // is enough for them to be ignored.
  if (urls.empty()) {
    std::string single = FirstText(body, {"rendezvousUrl", "rendezvous_url"});
    if (!single.empty())
      urls.push_back(single);
  }
  // Both halves are needed for a grant. This check comes before result is filled, so a failure
  // leaves ok false and carries neither the token nor the addresses; the local token is wiped
  // because std::string frees its buffer without zeroing it.
  if (token.empty() || urls.empty()) {
    WipeString(token);
    result.errorCode = "internal";
    result.message = "Quorvane returned an incomplete authorisation response.";
    return;
  }
  result.ok = true;
  result.token = std::move(token);
  result.rendezvousUrls = std::move(urls);
  auto expires = body.find("expiresAt");
  if (expires != body.end() && expires->is_number()) {
    double seconds = expires->get<double>();
    // The expiry is optional: a missing, textual, zero, negative or infinite value leaves
    // expiresAt empty and the grant still stands.
    if (std::isfinite(seconds) && seconds > 0)
      result.expiresAt = seconds;
  }
}

void ReadRefusal(const json& body, int status, const std::string& traceId, const LogSink& log,
                 SessionTokenResult& result) {
  std::string code = FirstText(body, {"code", "errorCode", "error"});
  // A flat code is tried first, then one inside an "error" object. For
  // {"error":{"code":"draining"}} FirstText skips "error" because it is an object and returns "",
  // which isn't known, so the nested lookup supplies "draining".
  if (!SessionTokenClient::IsKnownCode(code)) {
    code.clear();
    auto nested = body.find("error");
    if (nested != body.end() && nested->is_object()) {
      std::string inner = FirstText(*nested, {"code", "errorCode"});
      if (SessionTokenClient::IsKnownCode(inner))
        code = inner;
    }
  }
  // A known code from the body wins over the status: 503 with "draining" stays "draining", while
  // 503 with an unknown code becomes "service_unavailable".
  result.errorCode = code.empty() ? CodeForStatus(status) : code;
  result.message = FirstText(body, {"message", "error_description", "detail"});
  if (result.message.empty())
    result.message = "Quorvane couldn't authorise this session.";
  // The reason goes to the log only and isn't put in the result. Without a reason or without a
  // sink, nothing is logged.
  std::string reason = FirstText(body, {"reason"});
  if (!reason.empty() && log)
    log("[Session] authorisation refused: HTTP " + std::to_string(status) + " " + result.errorCode +
        " reason=" + reason + " trace=" + traceId);
}
} // namespace

// Only a reference to api is held, so the ApiClient must outlive this object.
SessionTokenClient::SessionTokenClient(const ApiClient& api, Platform::Required<LogSink> log)
    : api_(api), log_(std::move(log)) {}

bool SessionTokenClient::IsKnownCode(const std::string& code) {
  // Built on the first call and only read afterwards; C++ makes that first initialisation
  // thread-safe, so concurrent requests can share the set.
  static const std::set<std::string> known = {"bad_version",
                                              "frame_too_large",
                                              "unknown_type",
                                              "auth_timeout",
                                              "token_invalid",
                                              "token_expired",
                                              "token_replayed",
                                              "tenant_mismatch",
                                              "target_mismatch",
                                              "host_offline",
                                              "host_unreachable",
                                              "cap_required",
                                              "binding_failed",
                                              "cert_untrusted",
                                              "cert_cn_mismatch",
                                              "cert_tenant_mismatch",
                                              "cert_expired",
                                              "cert_unexpected",
                                              "rate_limited",
                                              "quota_exceeded",
                                              "address_flapping",
                                              "relay_unavailable",
                                              "draining",
                                              "internal",
                                              "not_assigned",
                                              "session_pass_refused",
                                              "service_unavailable",
                                              "trust_unverifiable",
                                              "client_update_required"};
  return known.count(code) != 0;
}

std::string SessionTokenClient::FirstRendezvousUrl(std::string_view urls) {
  // Without a separator find returns npos and substr takes the whole text; a leading separator
  // gives an empty string.
  return std::string(urls.substr(0, urls.find('|')));
}

SessionTokenResult SessionTokenClient::Interpret(const ApiClient::Result& answer,
                                                 const std::string& traceId, const LogSink& log) {
  SessionTokenResult result;
  result.httpStatus = answer.status;
  // Tested before the status, because an unanswered result with status 0 would otherwise be read
  // as a refusal and come out as "internal" instead of "network".
  if (!answer.answered) {
    result.errorCode = "network";
    result.message = "Couldn't reach Quorvane to authorise this session.";
    return result;
  }
  if (answer.status < 200 || answer.status > 299) {
    ReadRefusal(ObjectOrEmpty(answer.data), answer.status, traceId, log, result);
    return result;
  }
  // The token is taken out of the text before the parser reads it: the parser keeps copies of
  // what it reads in buffers it frees without zeroing. The first non-empty of the two names wins.
  WipedString::Text text(answer.data.data(), answer.data.size());
  SecretMember token = TakeSecretMember(text, "token");
  // Taken out even when "token" has already supplied the grant, so that neither secret is left in
  // the text for the parser.
  SecretMember jwt = TakeSecretMember(text, "jwt");
  // This is also jwt when neither name was found, which is why the kind is tested again before the
  // value is copied.
  const SecretMember& grant =
      token.kind == SecretMember::Kind::found && !token.value.empty() ? token : jwt;
  std::string granted;
  if (grant.kind == SecretMember::Kind::found) {
    granted.reserve(grant.value.size());
    granted.assign(grant.value.View());
  }
  json body = ObjectOrEmpty(std::string(text.data(), text.size()));
  ReadGrant(body, std::move(granted), result);
  return result;
}

SessionTokenResult SessionTokenClient::Authorise(const std::string& accessToken,
                                                 const std::string& machineUuid,
                                                 const std::string& traceId,
                                                 CancelHandle cancel) const {
  // Answered without a request, so httpStatus stays 0.
  if (machineUuid.empty()) {
    SessionTokenResult result;
    result.errorCode = "target_mismatch";
    result.message = "No machine was selected.";
    return result;
  }
  // A second mint only issues another short-lived token, so the request may ride a kept-alive
  // connection (the connect flow's second request saves its TLS handshake).
  ApiClient::Result answer =
      api_.Request("POST", ApiClient::Host::auth, kPath, json{{"machineUuid", machineUuid}},
                   accessToken, traceId, std::move(cancel), /*repeatable=*/true);
  SessionTokenResult result = Interpret(answer, traceId, log_);
  WipeString(answer.data); // the grant carried the session token
  return result;
}

} // namespace Quorvane::Account
