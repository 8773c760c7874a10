#pragma once
// The signed-in user's machines from the auth service, with a per-user cached fallback: when the
// service cannot be reached or fails for a reason other than the sign-in, the last good list (at
// most seven days old) is returned as stale, with a notice that gives its age. A missing or
// failing plural route is retried once on the singular route.
//
// Threads: Fetch blocks on its requests and on the credential store (run it on a worker); it
// keeps no state, so fetches may overlap (the later save wins). The cache may be used from any
// thread.

#include "app/account/AccountLog.h"
#include "app/account/ApiClient.h"
#include "app/account/Machine.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/credentials/CredentialStore.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Account {

struct MachineListResult {
  bool ok = false;
  std::vector<Machine> machines;
  bool stale = false;
  int64_t cacheAgeSeconds = 0;
  std::string staleNotice;
  std::string errorCode; // "", "token_expired", "token_invalid", "internal" or "network"
  std::string message;
  int64_t httpStatus = 0;
};

struct CachedMachineList {
  std::vector<Machine> machines; // each fromCache
  double storedAt = 0;           // seconds since 1970
  int64_t ageSeconds = 0;
};

class MachineListCache {
public:
  static constexpr const char* kService = "com.quorvane.stream.machinelist";
  static constexpr double kMaxAgeSeconds = 604800; // seven days

  // `writes`: where saves are written, so that a keyring asking the person first holds up no
  // list; none: a save is written before it returns.
  explicit MachineListCache(Platform::CredentialStore& store,
                            Platform::SerialQueue* writes = nullptr);

  void Save(const std::vector<Machine>& machines, double storedAt, const std::string& userKey);
  std::optional<CachedMachineList> Load(const std::string& userKey, double now);
  void Forget(const std::string& userKey);
  static std::string StaleNotice(int64_t ageSeconds);

  // The record's bytes (version 1) and its reading; none for anything unusable.
  static std::optional<std::string> EncodeRecord(const std::vector<Machine>& machines,
                                                 double storedAt);
  static std::optional<CachedMachineList> DecodeRecord(std::string_view blob, double now);

private:
  Platform::CredentialStore& store_;
  Platform::SerialQueue* writes_;
};

class MachineListClient {
public:
  static constexpr const char* kPluralPath = "/api/user/assignments/my-machines";
  static constexpr const char* kSingularPath = "/api/user/assignments/my-machine";

  // `log` is required.
  MachineListClient(const ApiClient& api, MachineListCache& cache, Platform::Required<LogSink> log);

  // `now`: when the caller started the fetch (seconds since 1970); a fresh list is stored with
  // it and a cached one aged against it.
  MachineListResult Fetch(const std::string& token, const std::string& userKey,
                          const std::string& traceId, double now,
                          CancelHandle cancel = nullptr) const;

private:
  MachineListResult FromAnswer(const ApiClient::Result& answer, const std::string& userKey,
                               double now) const;
  MachineListResult Fallback(const std::string& code, const std::string& message, int64_t status,
                             const std::string& userKey, double now) const;

  const ApiClient& api_;
  MachineListCache& cache_;
  Platform::Required<LogSink> log_;
};

} // namespace Quorvane::Account
