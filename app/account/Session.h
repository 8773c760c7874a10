#pragma once
// The signed-in session: the bearer token the auth service issued, the user's and tenant's
// records as it sent them, when and how the session was obtained. SessionStore keeps one in the
// credential store (service "com.quorvane.stream.session", account "authsystemv2") and never
// hands out an expired one.
//
// Threads: SessionStore may be called from any thread; each operation holds `mutex_` for its
// whole body, the credential-store call included. QuorvaneSession is a plain value.

#include "app/account/AccountLog.h"
#include "platform/core/Clock.h"
#include "platform/credentials/CredentialStore.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Account {

// The "exp" of a JSON Web Token's payload, in seconds since 1970, or none. The signature is not
// checked. Empty pieces count: "a..b" has an empty payload, not "b".
std::optional<double> TokenExpiry(std::string_view token);

struct QuorvaneSession {
  static constexpr double kNoExpiryLifetime = 2592000; // 30 days

  std::string accessToken;
  nlohmann::json user = nlohmann::json::object();
  nlohmann::json tenant = nlohmann::json::object();
  double obtainedAt = 0; // seconds since 1970
  std::string provider = "unknown";

  bool IsExpired(double now) const;
  std::string Email() const;
  std::string UserKey() const;

  // Compact JSON of the stored form; none when it cannot be encoded.
  std::optional<std::string> Encode() const;
  // None unless the blob is a JSON object with a non-empty "accessToken" string.
  static std::optional<QuorvaneSession> Decode(std::string_view blob);
};

class SessionStore {
public:
  static constexpr const char* kService = "com.quorvane.stream.session";
  static constexpr const char* kAccount = "authsystemv2";

  SessionStore(Platform::CredentialStore& store, Platform::Clock& clock, LogSink log = nullptr);
  // The app's store over the Secret Service; made on first use, never destroyed.
  static SessionStore& Shared();

  std::optional<QuorvaneSession> Load();    // expired sessions too
  std::optional<QuorvaneSession> Current(); // an expired one is logged, removed, not returned
  void Save(const QuorvaneSession& session);
  void Clear();

private:
  std::optional<QuorvaneSession> LoadLocked();

  Platform::CredentialStore& store_;
  Platform::Clock& clock_;
  LogSink log_;
  std::mutex mutex_; // guards cached_ and every call into store_; taken before the store's own
  std::optional<QuorvaneSession> cached_;
};

} // namespace Quorvane::Account
