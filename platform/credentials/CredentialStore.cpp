/*
 * Reduces a lookup to an optional blob for every kind of store, and keeps the in-process store as
 * one locked map from joined pair to blob.
 */
#include "platform/credentials/CredentialStore.h"

namespace Quorvane::Platform {

std::optional<std::string> CredentialStore::Read(const std::string& service,
                                                 const std::string& account) {
  CredentialLookup found = Lookup(service, account);
  // A missing item and a failed lookup look alike from here on; a blob that is found but empty
  // still comes back as a value.
  if (found.status != CredentialLookup::Status::found)
    return std::nullopt;
  return std::move(found.data);
}

std::string MemoryCredentialStore::Key(const std::string& service, const std::string& account) {
  std::string key = service;
  // Pushed as a character because appending the literal "\0" as a C string would add nothing.
  key.push_back('\0');
  key += account;
  return key;
}

bool MemoryCredentialStore::Write(const std::string& service, const std::string& account,
                                  const std::string& data) {
  MutexLock lock(mutex_);
  entries_[Key(service, account)] = WipedString(data);
  return true;
}

CredentialLookup MemoryCredentialStore::Lookup(const std::string& service,
                                               const std::string& account) {
  MutexLock lock(mutex_);
  auto it = entries_.find(Key(service, account));
  if (it == entries_.end())
    return {};
  // The caller gets its own copy, which a later Write or Delete leaves unchanged.
  return {CredentialLookup::Status::found, std::string(it->second.View())};
}

bool MemoryCredentialStore::Delete(const std::string& service, const std::string& account) {
  MutexLock lock(mutex_);
  entries_.erase(Key(service, account));
  return true;
}

size_t MemoryCredentialStore::Count() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

} // namespace Quorvane::Platform
