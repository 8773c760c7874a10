#pragma once
// The auth service's two ways of signing in: exchanging an identity-provider identity for a
// session, and the e-mailed link (ask the service to send one, then poll whether the user has
// opened it). These requests carry no bearer token and no trace header. A successful sign-in
// yields the QuorvaneSession ready to store; nothing is stored here.
//
// Threads: every call blocks on its request (run it on a worker); the client holds nothing but
// its base address and seams, so calls may overlap.

#include "app/account/AccountLog.h"
#include "app/account/Session.h"
#include "base/WipingAllocator.h"
#include "platform/core/Clock.h"
#include "platform/core/Required.h"
#include "platform/http/HttpClient.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace Quorvane::Account {

// What the identity provider's sign-in gives.
struct MicrosoftIdentity {
  std::string id, email, displayName;
  WipedString accessToken;
};

struct AuthSystemError {
  enum class Kind { http, network, pendingApproval, malformed };
  Kind kind = Kind::malformed;
  int status = 0;   // http
  std::string text; // http, pendingApproval: the service's message; network: the detail
  // What the user sees.
  std::string Description() const;
  static AuthSystemError Make(Kind kind, int status = 0, std::string text = {}) {
    AuthSystemError e;
    e.kind = kind;
    e.status = status;
    e.text = std::move(text);
    return e;
  }
};

struct MagicLinkStatus {
  enum class State { authenticated, error, pending, denied, expired };
  State state = State::error;
  std::string error;                      // with error
  std::optional<QuorvaneSession> session; // with authenticated
  bool unanswered = false;                // with error: the request got no HTTP answer
  int httpStatus = 0;                     // with error: the HTTP status that was not understood
  static MagicLinkStatus Make(State state, std::string error = {}) {
    MagicLinkStatus s;
    s.state = state;
    s.error = std::move(error);
    return s;
  }
};

class AuthSystemClient {
public:
  static constexpr const char* kMicrosoftPath = "/api/auth/microsoft";
  static constexpr const char* kRequestPath = "/api/auth/request";
  static constexpr const char* kTokenPath = "/api/auth/token/";
  static constexpr double kPostTimeout = 20;
  static constexpr double kPollTimeout = 15;

  struct PostAnswer {
    int status = 0;
    nlohmann::json answer = nlohmann::json::object(); // empty unless the body is a JSON object
    // The answer's "access_token", read beside the parser (its value in `answer` is empty).
    WipedString accessToken;
  };

  // `baseUrl`: an HTTPS origin without a trailing slash. `log` is required.
  AuthSystemClient(std::string baseUrl, Platform::HttpClient& http, Platform::Clock& clock,
                   Platform::Required<LogSink> log);

  std::variant<QuorvaneSession, AuthSystemError> SignInMicrosoft(const MicrosoftIdentity& identity);
  std::variant<std::string, AuthSystemError> RequestMagicLink(const std::string& email);
  MagicLinkStatus PollMagicLink(const std::string& requestToken);
  std::variant<PostAnswer, AuthSystemError> PostJson(const std::string& path,
                                                     const nlohmann::json& body);
  // As PostJson with the body's text made; the text is zeroed once sent.
  std::variant<PostAnswer, AuthSystemError> PostText(const std::string& path, std::string body);

  // The session the service's answer describes, with the token read beside it.
  static QuorvaneSession SessionFrom(const nlohmann::json& answer, const WipedString& accessToken,
                                     double now, const std::string& provider);
  // An answer's body read as a JSON object, its "access_token" taken out before the parser sees
  // it (the parser keeps copies of what it reads); the body is zeroed.
  static PostAnswer ReadAnswer(int status, std::string& body);
  // Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") percent-encoded, so
  // the text stays one path segment whatever it holds.
  static std::string EncodePathSegment(const std::string& text);
  // What a URL parser would take: an http(s) scheme, a host, and only printable ASCII. The API
  // client holds its requests to the same rule.
  static bool IsUrl(const std::string& text);

private:
  std::string baseUrl_;
  Platform::HttpClient& http_;
  Platform::Clock& clock_;
  Platform::Required<LogSink> log_;
};

} // namespace Quorvane::Account
