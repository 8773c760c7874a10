#pragma once
// Asks the auth service to authorise one connection to a machine: a session token for the
// rendezvous service, the rendezvous addresses and, optionally, when the token expires; or a
// refusal with a snake_case error code and a message for the user.
//
// Threads: Authorise blocks on the request (run it on a worker); it keeps no state, so several
// may run at once.

#include "app/account/AccountLog.h"
#include "app/account/ApiClient.h"
#include "base/WipingAllocator.h"
#include "platform/core/Required.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Account {

// The session token is a secret: every copy of the result zeroes it when it ends or is replaced.
struct SessionTokenResult {
  SessionTokenResult() = default;
  SessionTokenResult(const SessionTokenResult&) = default;
  SessionTokenResult(SessionTokenResult&&) noexcept = default;
  SessionTokenResult& operator=(const SessionTokenResult& other) {
    if (this != &other) {
      WipeString(token);
      Fields(other);
      token = other.token;
    }
    return *this;
  }
  SessionTokenResult& operator=(SessionTokenResult&& other) noexcept {
    if (this != &other) {
      WipeString(token);
      Fields(other);
      token = std::move(other.token);
      WipeString(other.token); // a short token was copied, not taken
    }
    return *this;
  }
  ~SessionTokenResult() { WipeString(token); }

  bool ok = false;
  std::string token;
  std::vector<std::string> rendezvousUrls;
  std::optional<double> expiresAt; // seconds since 1970
  std::string errorCode;
  std::string message;
  int httpStatus = 0;

private:
  void Fields(const SessionTokenResult& other) {
    ok = other.ok;
    rendezvousUrls = other.rendezvousUrls;
    expiresAt = other.expiresAt;
    errorCode = other.errorCode;
    message = other.message;
    httpStatus = other.httpStatus;
  }
};

class SessionTokenClient {
public:
  static constexpr const char* kPath = "/api/user/broker/session";

  // `log` is required.
  SessionTokenClient(const ApiClient& api, Platform::Required<LogSink> log);

  SessionTokenResult Authorise(const std::string& accessToken, const std::string& machineUuid,
                               const std::string& traceId, CancelHandle cancel = nullptr) const;

  // Turns the service's answer into a result (the reason line goes to `log`).
  static SessionTokenResult Interpret(const ApiClient::Result& answer, const std::string& traceId,
                                      const LogSink& log);
  // The part before the first "|", or the whole text without one.
  static std::string FirstRendezvousUrl(std::string_view urls);
  // The broker's error codes that are taken as they stand.
  static bool IsKnownCode(const std::string& code);

private:
  const ApiClient& api_;
  Platform::Required<LogSink> log_;
};

} // namespace Quorvane::Account
