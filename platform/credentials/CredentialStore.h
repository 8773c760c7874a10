#pragma once
// Small secrets and per-user records kept as opaque byte blobs addressed by a (service, account)
// pair. The real store is the desktop's Secret Service (libsecret); the memory store keeps the
// same blobs in this process. Nothing is ever written to a plaintext file: without a Secret
// Service, writes fail and callers keep what they need in memory for the run.
//
// Threads: both stores may be called from any thread. The Secret Service calls block the calling
// thread on D-Bus; the memory store holds its lock only around its own map.

#include "platform/core/Mutex.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Platform {

struct CredentialLookup {
  enum class Status { found, missing, failed } status = Status::missing;
  std::string data; // the blob when found
};

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // Stores the blob under the pair, replacing any earlier one; false on failure (whatever was
  // stored before stays).
  virtual bool Write(const std::string& service, const std::string& account,
                     const std::string& data) = 0;
  // Tells a missing item apart from a store that could not be asked.
  virtual CredentialLookup Lookup(const std::string& service, const std::string& account) = 0;
  // True when the blob is gone afterwards, also when there was none.
  virtual bool Delete(const std::string& service, const std::string& account) = 0;

  // The blob, or nothing when there is none or it cannot be read.
  std::optional<std::string> Read(const std::string& service, const std::string& account);
};

class MemoryCredentialStore final : public CredentialStore {
public:
  bool Write(const std::string& service, const std::string& account,
             const std::string& data) override;
  CredentialLookup Lookup(const std::string& service, const std::string& account) override;
  bool Delete(const std::string& service, const std::string& account) override;
  size_t Count() const;

private:
  // service + U+0000 + account, so (ab, c) and (a, bc) stay apart.
  static std::string Key(const std::string& service, const std::string& account);
  mutable Mutex mutex_; // leaf lock
  std::map<std::string, std::string> entries_ QV_GUARDED_BY(mutex_);
};

// Items of the schema "com.quorvane.stream.Credential" with the attributes "service" and
// "account", each blob a binary secret in the default collection.
class SecretCredentialStore final : public CredentialStore {
public:
  using LogSink = std::function<void(std::string_view)>;
  static constexpr const char* kSchemaName = "com.quorvane.stream.Credential";

  // `log` receives the failed-write line; none: standard error.
  explicit SecretCredentialStore(LogSink log = nullptr);
  bool Write(const std::string& service, const std::string& account,
             const std::string& data) override;
  CredentialLookup Lookup(const std::string& service, const std::string& account) override;
  bool Delete(const std::string& service, const std::string& account) override;

private:
  LogSink log_;
};

} // namespace Quorvane::Platform
