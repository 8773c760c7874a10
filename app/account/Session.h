#pragma once
// The signed-in session: the bearer token the auth service issued, the user's and tenant's
// records as it sent them, when and how the session was obtained. SessionStore keeps one in the
// credential store (service "com.quorvane.stream.session", account "authsystemv2") and never
// hands out an expired one.
//
// Threads: SessionStore may be called from any thread. The Secret Service blocks on D-Bus (and on
// a keyring prompt), so the store keeps the session in memory and every credential-store call
// runs on its `io` queue: Preload reads it there at start and tells the main thread, Save and
// Clear change the memory at once and write behind in the order they were made. Before the
// preload has answered, a read made off the main thread reads the store itself; the program asks
// on the main thread only once it has answered. QuorvaneSession is a plain value.

#include "app/account/AccountLog.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/CredentialStore.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Account {

// The "exp" of a JSON Web Token's payload, in seconds since 1970, or none. The signature is not
// checked. Empty pieces count: "a..b" has an empty payload, not "b".
std::optional<double> TokenExpiry(std::string_view token);

// The bearer token is a secret: every copy of the record zeroes it when it ends or is replaced,
// and a record moved from keeps none of it.
struct QuorvaneSession {
  static constexpr double kNoExpiryLifetime = 2592000; // 30 days

  WipedString accessToken;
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

  // `io` runs the credential-store calls; `store` must outlive its writes, and a Preload's read
  // needs this object until it has answered. `log` is required.
  SessionStore(Platform::CredentialStore& store, Platform::Clock& clock, Platform::SerialQueue& io,
               Platform::Required<LogSink> log);

  // Reads the stored session on the io queue; `done` runs on `main` once it is in memory.
  void Preload(Platform::MainExecutor& main, std::function<void()> done);

  std::optional<QuorvaneSession> Load();    // expired sessions too
  std::optional<QuorvaneSession> Current(); // an expired one is logged, removed, not returned
  void Save(const QuorvaneSession& session);
  void Clear();

  // `ended` runs each time a signed-in session ends here: cleared, removed as expired, or
  // replaced by one with another token; on the thread that ended it, after the memory changed and
  // with no lock of the store held (so it may call back into Current). Each watcher is told, in
  // the order they came.
  void WatchEnds(std::function<void()> ended);

  // The last session saved could not be written to the store (the keyring refused it, or there
  // is none): it lasts for this run only.
  bool KeptForThisRunOnly() const;
  // `notKept` runs on the io queue each time a saved session could not be written; it replaces
  // any earlier one.
  void WatchKeeping(std::function<void()> notKept);

private:
  std::optional<QuorvaneSession> LoadLocked() QV_REQUIRES(mutex_);
  // Zeroes the lookup's blob once read.
  void Fill(Platform::CredentialLookup& lookup) QV_REQUIRES(mutex_);
  void WriteBehind(std::optional<std::string> blob); // none: delete; mutex_ held (keeps order)

  // Whether the last session write reached the store, and who is told when it did not. Shared
  // with the writes queued on the io queue.
  struct Keeping {
    mutable Platform::Mutex mutex; // leaf lock
    bool notKept QV_GUARDED_BY(mutex) = false;
    std::function<void()> notify QV_GUARDED_BY(mutex);
    void Written(bool kept);
  };

  Platform::CredentialStore& store_;
  std::shared_ptr<Keeping> keeping_ = std::make_shared<Keeping>();
  Platform::Clock& clock_;
  Platform::SerialQueue& io_;
  Platform::Required<LogSink> log_;
  // Guards cached_ and loaded_, and is held while a read of the store fills them; taken before
  // the store's own lock and never by the io queue's writes.
  Platform::Mutex mutex_;
  std::optional<QuorvaneSession> cached_ QV_GUARDED_BY(mutex_);
  bool loaded_ QV_GUARDED_BY(mutex_) =
      false; // cached_ is what the store holds (or will, once the writes ran)
  std::vector<std::function<void()>> ended_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Account
