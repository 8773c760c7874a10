#pragma once
// A stand-in for the auth service's account routes, on loopback HTTPS with the lab certificate:
// token validation, the user's machines (plural and singular routes), the broker session request
// and branding photos, for one tenant with its users and machines. It checks what it receives as
// the service would (a bearer it issued and that has not expired, Accept, the body's
// Content-Type, a trace id of 32 lower-case hex digits) and refuses with {code, message, reason}.
// Tests script each route's next replies and read the recorded requests through Https().
//
// Threads: route handlers run on the server's thread; the control methods may be called from
// any thread and take `mutex_` (a leaf lock, never held while the server's lock is).

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Lab {

class LabAccounts {
public:
  struct Options {
    std::filesystem::path certFile, keyFile;
    std::string tenantId = "lab-tenant";
    // What the broker session route hands out for a machine of the tenant.
    std::vector<std::string> rendezvousUrls;
    std::function<std::string()> mintSessionToken; // none: a placeholder token
    double sessionTokenLifetime = 300;             // seconds, for "expiresAt"
    // The plural route's answer: a bare array when empty, else {key: [...]}.
    std::string envelope;
  };

  static constexpr const char* kValidatePath = "/api/auth/validate";
  static constexpr const char* kMachinesPath = "/api/user/assignments/my-machines";
  static constexpr const char* kMachinePath = "/api/user/assignments/my-machine";
  static constexpr const char* kBrokerPath = "/api/user/broker/session";
  static constexpr const char* kBrandingPrefix = "/api/branding/";
  // The control API for a person driving `quorvane-lab up` (loopback only, like the service):
  //   POST /lab/access-tokens {"userId", "lifetimeSeconds"?} -> {"accessToken"}
  //   POST /lab/machines {"userId", "machine": {...}}
  //   POST /lab/script {"path", "replies": [{"status", "body"?, "kind"?: "json"|"html"|"hang"|
  //        "drop", "hangMs"?}]}
  //   POST /lab/tenant {"clientView"?, "menuTab"?} (the tenant's settings, replaced whole)
  //   POST /lab/pause {"seconds"} (every other route is held that long, then answers 503)
  //   GET  /lab/requests -> [{"method", "path", "status", "traceId", "bearer": bool}]
  static constexpr const char* kControlPrefix = "/lab/";

  explicit LabAccounts(Options options);
  bool Start(std::string* error);
  void Stop();
  std::string Origin() const { return server_.BaseUrl(); }
  LabHttpsServer& Https() { return server_; }

  // Users and their machines. A machine record is the JSON object the routes answer with; its
  // "machineUuid" (or "id") identifies it for the broker route.
  void AddUser(const std::string& userId, const std::string& email);
  void AddMachine(const std::string& userId, nlohmann::json machine);
  void ClearMachines(const std::string& userId);
  // Every record of the machine (by "machineUuid") says this power state from now on.
  void SetPowerState(const std::string& machineUuid, const std::string& powerState);
  void SetEnvelope(const std::string& key); // "" for a bare array
  void AddPhoto(const std::string& sha256Hex, std::string bytes);
  // The tenant's "branding", in every tenant object answered from now on (none: left out).
  void SetBranding(nlohmann::json branding);
  // The tenant object the service answers with: its id, name and branding.
  nlohmann::json Tenant() const;
  // The tenant's own settings (a menu tab, a client view): merged into the tenant record the
  // service answers with, beside its id.
  void SetTenantSettings(nlohmann::json settings);

  // A JWT-shaped bearer for the user ("exp" = now + lifetime; negative makes an expired one).
  std::string IssueAccessToken(const std::string& userId, double lifetimeSeconds = 3600);
  // Whether the bearer was issued here and has not expired.
  bool AcceptsAccessToken(const std::string& token) const;

  // How many broker sessions were minted.
  size_t SessionsMinted() const;

private:
  struct Caller {
    std::string userId;
    std::optional<HttpsReply> refusal;
  };
  Caller Check(const HttpsRequest& request, bool needsBody);
  HttpsReply Validate(const HttpsRequest& request);
  HttpsReply Machines(const HttpsRequest& request, bool plural);
  HttpsReply Broker(const HttpsRequest& request);
  HttpsReply Photo(const HttpsRequest& request);
  HttpsReply Control(const HttpsRequest& request); // LabAccountsControl.cpp

  Options options_;
  LabHttpsServer server_;
  mutable Platform::Mutex mutex_; // guards the fields below; leaf lock
  struct User {
    std::string email;
    std::vector<nlohmann::json> machines;
  };
  std::map<std::string, User> users_ QV_GUARDED_BY(mutex_);
  std::map<std::string, std::pair<std::string, double>>
      tokens_ QV_GUARDED_BY(mutex_); // token -> (user, exp)
  std::map<std::string, std::string> photos_ QV_GUARDED_BY(mutex_);
  nlohmann::json branding_ QV_GUARDED_BY(mutex_); // null: none
  nlohmann::json tenantSettings_ = nlohmann::json::object();
  size_t minted_ QV_GUARDED_BY(mutex_) = 0;
};

class LabSignIn;
class LabIdentityProvider;
class LabSupportPortal;
class LabPowerRoutes;

// The account service as `quorvane-lab up` runs it beside a lab world: certificates from the
// world's folder (server.pem, server.key), one user "lab-user" (lab-user@lab.invalid) who owns the
// world's machine, powered off until a start through the power routes takes effect, and the
// sign-in routes, whose e-mailed links the control route "/lab/mailbox/open" opens.
struct LabAccountsForWorld {
  LabAccountsForWorld();
  ~LabAccountsForWorld();
  LabAccountsForWorld(LabAccountsForWorld&&) noexcept;
  std::unique_ptr<LabAccounts> service;
  std::unique_ptr<LabSignIn> signIn;
  std::unique_ptr<LabPowerRoutes> power;
  // The provider the sign-in window signs the same user in with (its own origin).
  std::unique_ptr<LabIdentityProvider> identityProvider;
  // The portal's support routes (reports, replies, log uploads) for the signed-in user.
  std::unique_ptr<LabSupportPortal> support;
  std::string userId, email;
};
std::optional<LabAccountsForWorld>
StartLabAccountsForWorld(const std::filesystem::path& certDir, const std::string& tenantId,
                         const std::string& rendezvousUrl, const std::string& machineId,
                         std::function<std::string()> mintSessionToken, std::string* error);
// The world's client config (JSON text) with the account service's and identity provider's
// origins and the user's address:
// where the services are, never a credential.
std::string AddAccountsToConfig(const std::string& configJson, const LabAccountsForWorld& accounts);

// Refusal body as the service words it.
std::string LabRefusal(const std::string& code, const std::string& message,
                       const std::string& reason = {});

} // namespace Quorvane::Lab
