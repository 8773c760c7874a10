#include "platform/credentials/SecretCredentialStore.h"

#include "base/WipingAllocator.h"
#include "platform/core/Mutex.h"

#include <libsecret/secret.h>

#include <cstdio>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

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

// A keyring call's outcome: whether it did what was asked, the error code when it did not, and
// what a lookup found.
struct Outcome {
  Outcome() = default;
  Outcome(bool ok, int code, CredentialLookup found)
      : ok(ok), code(code), found(std::move(found)) {}
  Outcome(const Outcome&) = default;
  Outcome(Outcome&&) noexcept = default;
  Outcome& operator=(const Outcome&) = delete;
  Outcome& operator=(Outcome&& other) noexcept {
    ok = other.ok;
    code = other.code;
    WipeString(found.data);
    found = std::move(other.found);
    return *this;
  }
  // The blob a lookup found is a secret: every copy zeroes it when it ends.
  ~Outcome() { WipeString(found.data); }

  bool ok = false;
  int code = -1;
  CredentialLookup found;
};
} // namespace

struct SecretCredentialStore::Link : std::enable_shared_from_this<Link> {
  Link() : cancellable(g_cancellable_new()) {}
  ~Link() { g_object_unref(cancellable); }

  using Call = std::function<Outcome(GCancellable*)>;

  // Runs `call` on the store's thread and waits for it; none once shut down (or refused, when
  // `refusable`) instead of waiting. `call` owns what it reads: the caller may be gone by the
  // time a keyring that was slow to answer lets it finish.
  std::optional<Outcome> Run(Call call, bool refusable);
  void Serve();

  GCancellable* const cancellable; // cancelled at shutdown: libsecret then dismisses its prompt
  Mutex mutex;
  CondVar wake;     // the thread: work or the shutdown
  CondVar answered; // the callers: an answer or the shutdown
  std::deque<std::function<void()>> work QV_GUARDED_BY(mutex);
  bool started QV_GUARDED_BY(mutex) = false;
  bool shutDown QV_GUARDED_BY(mutex) = false;
  bool refused QV_GUARDED_BY(mutex) = false;
};

std::optional<Outcome> SecretCredentialStore::Link::Run(Call call, bool refusable) {
  auto answer = std::make_shared<std::optional<Outcome>>();
  MutexLock lock(mutex);
  if (shutDown || (refusable && refused))
    return std::nullopt;
  work.push_back([this, call = std::move(call), answer] {
    Outcome outcome = call(cancellable);
    MutexLock lock(mutex);
    *answer = std::move(outcome);
    answered.NotifyAll();
  });
  if (!started) {
    started = true;
    // Never joined: it may sit in a keyring that never answers until the process ends. It holds
    // the link, so the link outlives the store when it must.
    std::thread([link = shared_from_this()] { link->Serve(); }).detach();
  }
  wake.NotifyOne();
  while (!answer->has_value() && !shutDown)
    answered.Wait(lock);
  // Taken, not copied: the shared answer would otherwise keep a second copy of a found blob.
  return std::move(*answer);
}

void SecretCredentialStore::Link::Serve() {
  for (;;) {
    std::function<void()> next;
    {
      MutexLock lock(mutex);
      while (!shutDown && work.empty())
        wake.Wait(lock);
      if (shutDown)
        return;
      next = std::move(work.front());
      work.pop_front();
    }
    next();
  }
}

SecretCredentialStore::SecretCredentialStore(Base::LogSink log)
    : link_(std::make_shared<Link>()), log_(std::move(log)) {}

SecretCredentialStore::~SecretCredentialStore() {
  Shutdown();
}

void SecretCredentialStore::Shutdown() {
  {
    MutexLock lock(link_->mutex);
    if (link_->shutDown)
      return;
    link_->shutDown = true;
    link_->wake.NotifyAll();
    link_->answered.NotifyAll();
  }
  g_cancellable_cancel(link_->cancellable);
}

bool SecretCredentialStore::Refused() const {
  MutexLock lock(link_->mutex);
  return link_->refused;
}

bool SecretCredentialStore::Write(const std::string& service, const std::string& account,
                                  const std::string& data) {
  // The blob waits for the store's thread in one block, zeroed when the call goes; the call may
  // outlive this one when the keyring is slow.
  auto outcome = link_->Run(
      [service, account,
       blob = std::make_shared<const WipedString>(data)](GCancellable* cancellable) {
        // libsecret copies the blob into its own memory, which it zeroes when freed.
        SecretValue* value = secret_value_new(
            blob->View().data(), static_cast<gssize>(blob->size()), "application/octet-stream");
        GError* error = nullptr;
        // The label shows in keyring managers; it names the service only, never the blob.
        gboolean ok = secret_password_store_binary_sync(
            Schema(), SECRET_COLLECTION_DEFAULT, service.c_str(), value, cancellable, &error,
            "service", service.c_str(), "account", account.c_str(), nullptr);
        secret_value_unref(value);
        Outcome out{ok && !error, error ? error->code : -1, {}};
        g_clear_error(&error);
        return out;
      },
      true);
  if (outcome && outcome->ok)
    return true;
  std::string line = "[Keychain] store failed for " + service +
                     " status=" + std::to_string(outcome ? outcome->code : -1);
  if (outcome) {
    // The keyring answered no (or there is none): it is not asked again this run.
    MutexLock lock(link_->mutex);
    if (!link_->refused) {
      link_->refused = true;
      line += " — kept for this run only; the keyring is not asked again";
    }
  }
  if (log_)
    log_(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
  return false;
}

CredentialLookup SecretCredentialStore::Lookup(const std::string& service,
                                               const std::string& account) {
  auto outcome = link_->Run(
      [service, account](GCancellable* cancellable) {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(
            Schema(), cancellable, &error, "service", service.c_str(), "account", account.c_str(),
            nullptr);
        Outcome out;
        if (error) {
          g_clear_error(&error);
          out.found.status = CredentialLookup::Status::failed;
        } else if (value) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          out.found.status = CredentialLookup::Status::found;
          out.found.data.reserve(length);
          out.found.data.assign(bytes ? bytes : "", length);
        }
        if (value)
          secret_value_unref(value);
        out.ok = true;
        return out;
      },
      true);
  if (!outcome)
    return {CredentialLookup::Status::failed, {}};
  return std::move(outcome->found);
}

bool SecretCredentialStore::Delete(const std::string& service, const std::string& account) {
  auto outcome = link_->Run(
      [service, account](GCancellable* cancellable) {
        GError* error = nullptr;
        // False without an error means there was nothing to delete, which counts as gone.
        secret_password_clear_sync(Schema(), cancellable, &error, "service", service.c_str(),
                                   "account", account.c_str(), nullptr);
        Outcome out{!error, error ? error->code : -1, {}};
        g_clear_error(&error);
        return out;
      },
      true);
  return outcome && outcome->ok;
}

} // namespace Quorvane::Platform
