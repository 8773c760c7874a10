/*
 * Sends one request to the portal and sorts the answer into reached, status, JSON body and raw
 * bytes. Send first has BaseUrlAllowed judge the base address, which uses Authority to pick the
 * host out of the URL, so a token is never attached for a refused address. Failures are logged and
 * returned as a result with reached still false. Nothing is kept between calls but the
 * constructor's settings.
 */
#include "kioskhelper/KioskPortal.h"
#include "platform/core/JsonText.h"

#include "kioskhelper/KioskLog.h"

namespace Quorvane::Kiosk {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  return text;
}

// The host (and port) part of an absolute http(s) URL, or nothing.
std::optional<std::string> Authority(const std::string& url, const std::string& scheme) {
  std::string prefix = scheme + "://";
  if (Lower(url.substr(0, prefix.size())) != prefix)
    return std::nullopt;
  auto rest = url.substr(prefix.size());
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string::npos)
    return std::nullopt; // no user information in a portal address
  // Some URL parsers read a backslash as a slash and would see a different host.
  for (char c : authority)
    if (c <= ' ' || c == 0x7f || c == '\\')
      return std::nullopt;
  return Lower(authority);
}

} // namespace

KioskPortal::KioskPortal(Platform::HttpClient& http, std::string baseUrl, bool allowLoopbackHttp)
    : http_(http), baseUrl_(std::move(baseUrl)), allowLoopbackHttp_(allowLoopbackHttp) {}

bool KioskPortal::BaseUrlAllowed(const std::string& baseUrl, bool allowLoopbackHttp) {
  if (Authority(baseUrl, "https"))
    return true;
  auto authority = Authority(baseUrl, "http");
  if (!authority || !allowLoopbackHttp)
    return false;
  auto host = authority->substr(0, authority->rfind(':'));
  // Whole names are compared, so localhost.example does not pass.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

KioskHttpResult KioskPortal::Send(const std::string& method, const std::string& path,
                                  const std::optional<nlohmann::json>& body,
                                  const std::string& token, const std::string& accept,
                                  const std::string& logPath) {
  KioskHttpResult result;
  const std::string& shown = logPath.empty() ? path : logPath;
  if (!BaseUrlAllowed(baseUrl_, allowLoopbackHttp_)) {
    KioskLogError(Format("%s %s: bad URL", method.c_str(), shown.c_str()));
    return result;
  }
  Platform::HttpRequest request;
  request.method = method;
  request.url = baseUrl_ + path;
  request.idleTimeoutSeconds = 15;
  request.totalTimeoutSeconds = 30;
  // Any other Accept value gets the larger photo limit.
  const size_t limit = accept == "application/json" ? kMaxJsonBytes : kMaxPhotoBytes;
  request.maxBodyBytes = limit;
  request.headers.emplace_back("Accept", accept);
  if (!token.empty())
    request.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = Platform::JsonText(*body);
  }
  auto response = http_.Send(request);
  if (!response.answered) {
    KioskLog(Format("%s %s: not reached (%s)", method.c_str(), shown.c_str(),
                    response.error.empty() ? "no response" : response.error.c_str()));
    return result;
  }
  // Set before the size check: a refused oversized answer still counts as reached and keeps its
  // status.
  result.reached = true;
  result.status = response.status;
  if (response.body.size() > limit) {
    // An answer this large is not one the portal sends; it is dropped whole.
    KioskLogError(Format("%s %s: answer of %zu bytes refused", method.c_str(), shown.c_str(),
                         response.body.size()));
    result.data = std::string();
    return result;
  }
  // Anything but a JSON object leaves body as the empty object, so callers can look up keys
  // without checking its type.
  if (!response.body.empty()) {
    auto parsed = Platform::ParseJson(response.body);
    if (!parsed.is_discarded() && parsed.is_object())
      result.body = std::move(parsed);
  }
  // Moved last, because the parsing above still reads it.
  result.data = std::move(response.body);
  return result;
}

} // namespace Quorvane::Kiosk
