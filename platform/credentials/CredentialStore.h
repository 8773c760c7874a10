#pragma once
// Small secrets and per-user records kept as opaque byte blobs addressed by a (service, account)
// pair. The real store is the desktop's Secret Service (SecretCredentialStore.h); the memory store
// keeps the same blobs in this process, each zeroed when it is replaced or deleted or the store
// goes. Nothing is ever written to a plaintext file: without a Secret Service, writes fail and
// callers keep what they need in memory for the run.
//
// Threads: the memory store may be called from any thread and holds its lock only around its own
// map.

#include "base/WipingAllocator.h"
#include "platform/core/Mutex.h"

#include <map>
#include <optional>
#include <string>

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
  std::map<std::string, WipedString> entries_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
