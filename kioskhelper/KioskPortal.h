#pragma once
// The daemon's one way to the portal: synchronous HTTPS requests with JSON, a bearer token when
// enrolled, no redirects, no cache, and bounded answers.
//
// Threads: called on the daemon's queue; the HttpClient is thread-safe.

#include "platform/http/HttpClient.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace Quorvane::Kiosk {

struct KioskHttpResult {
  bool reached = false;
  long status = 0;
  nlohmann::json body = nlohmann::json::object(); // the answer when it is a JSON object
  std::optional<std::string> data;                // raw bytes once reached
  bool Success() const { return reached && status >= 200 && status <= 299; }
};

class KioskPortal {
public:
  static constexpr size_t kMaxJsonBytes = 1 << 20;
  static constexpr size_t kMaxPhotoBytes = 16u << 20;

  KioskPortal(Platform::HttpClient& http, std::string baseUrl, bool allowLoopbackHttp);

  // True when the base address may carry a token: https, or http to loopback when allowed.
  static bool BaseUrlAllowed(const std::string& baseUrl, bool allowLoopbackHttp);

  // `logPath` is what log lines show in place of the path (so a pairing code is never logged).
  KioskHttpResult Send(const std::string& method, const std::string& path,
                       const std::optional<nlohmann::json>& body, const std::string& token,
                       const std::string& accept, const std::string& logPath = {});
  KioskHttpResult Json(const std::string& method, const std::string& path,
                       const std::optional<nlohmann::json>& body, const std::string& token,
                       const std::string& logPath = {}) {
    return Send(method, path, body, token, "application/json", logPath);
  }
  KioskHttpResult GetData(const std::string& path, const std::string& token) {
    return Send("GET", path, std::nullopt, token, "*/*");
  }

private:
  Platform::HttpClient& http_;
  std::string baseUrl_;
  bool allowLoopbackHttp_;
};

} // namespace Quorvane::Kiosk
