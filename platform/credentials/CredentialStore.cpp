#include "platform/credentials/CredentialStore.h"

#include <libsecret/secret.h>

#include <cstdio>

namespace Quorvane::Platform {

namespace {
const SecretSchema* Schema() {
  static const SecretSchema schema = {SecretCredentialStore::kSchemaName,
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}
} // namespace

std::optional<std::string> CredentialStore::Read(const std::string& service,
                                                 const std::string& account) {
  CredentialLookup found = Lookup(service, account);
  if (found.status != CredentialLookup::Status::found)
    return std::nullopt;
  return std::move(found.data);
}

std::string MemoryCredentialStore::Key(const std::string& service, const std::string& account) {
  std::string key = service;
  key.push_back('\0');
  key += account;
  return key;
}

bool MemoryCredentialStore::Write(const std::string& service, const std::string& account,
                                  const std::string& data) {
  MutexLock lock(mutex_);
  entries_[Key(service, account)] = data;
  return true;
}

CredentialLookup MemoryCredentialStore::Lookup(const std::string& service,
                                               const std::string& account) {
  MutexLock lock(mutex_);
  auto it = entries_.find(Key(service, account));
  if (it == entries_.end())
    return {};
  return {CredentialLookup::Status::found, it->second};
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

SecretCredentialStore::SecretCredentialStore(LogSink log) : log_(std::move(log)) {}

bool SecretCredentialStore::Write(const std::string& service, const std::string& account,
                                  const std::string& data) {
  SecretValue* value =
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  GError* error = nullptr;
  // The label shows in keyring managers; it names the service only, never the blob.
  gboolean ok = secret_password_store_binary_sync(
      Schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), value, nullptr, &error, "service",
      service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (ok && !error)
    return true;
  int code = error ? error->code : -1;
  g_clear_error(&error);
  std::string line = "[Keychain] store failed for " + service + " status=" + std::to_string(code);
  if (log_)
    log_(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  return false;
}

CredentialLookup SecretCredentialStore::Lookup(const std::string& service,
                                               const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(
      Schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (error) {
    g_clear_error(&error);
    if (value)
      secret_value_unref(value);
    return {CredentialLookup::Status::failed, {}};
  }
  if (!value)
    return {};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  CredentialLookup found{CredentialLookup::Status::found, std::string(bytes ? bytes : "", length)};
  secret_value_unref(value);
  return found;
}

bool SecretCredentialStore::Delete(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // False without an error means there was nothing to delete, which counts as gone.
  secret_password_clear_sync(Schema(), nullptr, &error, "service", service.c_str(), "account",
                             account.c_str(), nullptr);
  if (!error)
    return true;
  g_clear_error(&error);
  return false;
}

} // namespace Quorvane::Platform
