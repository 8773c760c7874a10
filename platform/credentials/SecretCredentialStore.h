#pragma once
// The desktop's Secret Service (libsecret) as the credential store: items of the schema
// "com.quorvane.stream.Credential" with the attributes "service" and "account", each blob a binary
// secret in the default collection.
//
// A keyring may first ask the person (to make a keyring, to unlock one) and take as long as the
// person does, or never answer at all. So the calls run one at a time, in the order made, on the
// store's own thread; each caller waits for its own answer, and Shutdown lets every waiting caller
// go at once (each answered as a failure) and asks the keyring to take down a prompt still open.
// The store's thread is never waited for: a keyring that does not answer cannot hold up quitting.
//
// A write the keyring did not take (the person cancelled its prompt, there is no Secret Service)
// is not tried again this run: every later call fails at once, without asking the keyring, so the
// person is not asked again each time something would be kept. Refused() then says so.
//
// Threads: Write, Lookup and Delete from any thread but the GTK main thread (they wait for the
// keyring); Shutdown and Refused from any thread.

#include "base/LogSink.h"
#include "platform/credentials/CredentialStore.h"

#include <memory>
#include <string>
#include <string_view>

namespace Quorvane::Platform {

class SecretCredentialStore final : public CredentialStore {
public:
  static constexpr const char* kSchemaName = "com.quorvane.stream.Credential";

  // `log` receives the failed-write line; none: standard error.
  explicit SecretCredentialStore(Base::LogSink log = nullptr);
  ~SecretCredentialStore() override; // shuts down
  SecretCredentialStore(const SecretCredentialStore&) = delete;
  SecretCredentialStore& operator=(const SecretCredentialStore&) = delete;

  bool Write(const std::string& service, const std::string& account,
             const std::string& data) override;
  CredentialLookup Lookup(const std::string& service, const std::string& account) override;
  bool Delete(const std::string& service, const std::string& account) override;

  // Every call waiting and every later one fails at once; a prompt still open is dismissed.
  void Shutdown();
  // A write was refused this run: nothing more is asked of the keyring.
  bool Refused() const;

private:
  struct Link; // what the store's thread shares with the store, which it may outlive
  std::shared_ptr<Link> link_;
  Base::LogSink log_;
};

} // namespace Quorvane::Platform
