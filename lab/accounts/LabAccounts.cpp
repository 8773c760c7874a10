/*
 * Runs a lab account service over HTTPS that validates bearers, lists a user's machines, grants
 * sessions and serves branding photos. Tests and helpers fill its users, machines, photos and
 * tokens through setters, which share that state with the request handlers under one mutex.
 * Validate, Machines and Broker test the method, pass the request through Check and then answer
 * from the shared state, while Photo needs no bearer. StartLabAccountsForWorld joins the service
 * to its sign-in, support, identity provider and power parts. Several of these hold plain pointers
 * to one another, so LabAccountsForWorld ends them in a set order.
 */
#include "lab/accounts/LabAccounts.h"

#include "lab/accounts/LabBranding.h"
#include "lab/accounts/LabIdentityProvider.h"
#include "lab/accounts/LabPowerRoutes.h"
#include "lab/accounts/LabSignIn.h"
#include "lab/support/LabSupportPortal.h"

#include <chrono>
#include <cmath>
#include <random>

namespace Quorvane::Lab {

namespace {
// The app's client id at the lab's identity provider; the lab config names it to the program.
constexpr const char* kLabClientId = "lab-client";
using nlohmann::json;

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Unpadded base64 with the URL alphabet, as JWT parts use. "Hi" (0x48 0x69) gives indexes 18 and
// 6, and the 4 bits left over are shifted up by 2 to give 36: "SGk".
std::string Base64Url(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most the lowest 12 bits are still wanted at this point, so older bytes may shift out of
    // the top of the accumulator.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0)
    out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string RandomHex(size_t digits) {
  // One engine per thread, so handlers on different threads can call this without a lock.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  while (out.size() < digits)
    out.push_back(kHex[engine() & 15]);
  return out;
}

// Exactly 32 lowercase hex digits; uppercase is refused.
bool IsTraceId(const std::string& id) {
  if (id.size() != 32)
    return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// The first key that holds a non-empty string wins, so {"machineUuid": "", "id": "m-7"} gives
// "m-7" and a numeric id is passed over. The empty result for no key never matches in Broker,
// which refuses an empty name.
std::string MachineKey(const json& machine) {
  for (const char* key : {"machineUuid", "machine_uuid", "uuid", "machineId", "id", "_id"}) {
    auto it = machine.find(key);
    if (it != machine.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return "";
}

HttpsReply Refuse(int status, const std::string& code, const std::string& message,
                  const std::string& reason) {
  return HttpsReply::Json(status, LabRefusal(code, message, reason));
}
} // namespace

std::string LabRefusal(const std::string& code, const std::string& message,
                       const std::string& reason) {
  json body = {{"code", code}, {"message", message}};
  // An empty reason leaves the field out of the body altogether.
  if (!reason.empty())
    body["reason"] = reason;
  return body.dump();
}

// The server's certificate paths come from options_, as the parameter has been moved from by then;
// options_ must therefore be declared before server_. The handlers capture `this`, so the service
// must stay at one address.
LabAccounts::LabAccounts(Options options)
    : options_(std::move(options)), server_({options_.certFile, options_.keyFile}) {
  server_.Route(kValidatePath, [this](const HttpsRequest& r) { return Validate(r); });
  server_.Route(kMachinesPath, [this](const HttpsRequest& r) { return Machines(r, true); });
  server_.Route(kMachinePath, [this](const HttpsRequest& r) { return Machines(r, false); });
  server_.Route(kBrokerPath, [this](const HttpsRequest& r) { return Broker(r); });
  server_.RoutePrefix(kBrandingPrefix, [this](const HttpsRequest& r) { return Photo(r); });
  server_.RoutePrefix(kControlPrefix, [this](const HttpsRequest& r) { return Control(r); });
}

bool LabAccounts::Start(std::string* error) {
  return server_.Start(error);
}

void LabAccounts::Stop() {
  server_.Stop();
}

// Creates the user or changes the email of an existing one, whose machines are kept.
void LabAccounts::AddUser(const std::string& userId, const std::string& email) {
  Platform::MutexLock lock(mutex_);
  users_[userId].email = email;
}

void LabAccounts::AddMachine(const std::string& userId, json machine) {
  Platform::MutexLock lock(mutex_);
  users_[userId].machines.push_back(std::move(machine));
}

void LabAccounts::ClearMachines(const std::string& userId) {
  Platform::MutexLock lock(mutex_);
  users_[userId].machines.clear();
}

// Updates the machine under every user who has it. Only "machineUuid" is compared here, unlike the
// wider search in MachineKey, and an unknown id changes nothing.
void LabAccounts::SetPowerState(const std::string& machineUuid, const std::string& powerState) {
  Platform::MutexLock lock(mutex_);
  for (auto& [id, user] : users_)
    for (auto& machine : user.machines)
      if (auto id = machine.find("machineUuid"); id != machine.end() && *id == machineUuid)
        machine["powerState"] = powerState;
}

void LabAccounts::SetEnvelope(const std::string& key) {
  Platform::MutexLock lock(mutex_);
  options_.envelope = key;
}

void LabAccounts::AddPhoto(const std::string& sha256Hex, std::string bytes) {
  Platform::MutexLock lock(mutex_);
  photos_[sha256Hex] = std::move(bytes);
}

std::string LabAccounts::IssueAccessToken(const std::string& userId, double lifetimeSeconds) {
  // Rounded down to whole seconds: issued at 1000.7 for 60 seconds, a token expires at 1060, after
  // 59.3 seconds. A negative lifetime gives a token that has already expired.
  const auto exp = static_cast<int64_t>(std::floor(NowSeconds() + lifetimeSeconds));
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json payload = {
      {"sub", userId}, {"tenantId", options_.tenantId}, {"exp", exp}, {"jti", RandomHex(16)}};
  // The signature is random: the service knows its tokens by the list it keeps.
  std::string token =
      Base64Url(header.dump()) + "." + Base64Url(payload.dump()) + "." + Base64Url(RandomHex(32));
  Platform::MutexLock lock(mutex_);
  tokens_[token] = {userId, exp};
  return token;
}

// Counts the grants Broker gave; refused requests don't add to it.
size_t LabAccounts::SessionsMinted() const {
  Platform::MutexLock lock(mutex_);
  return minted_;
}

bool LabAccounts::AcceptsAccessToken(const std::string& token) const {
  Platform::MutexLock lock(mutex_);
  auto it = tokens_.find(token);
  // The same rule as in Check: a token is already expired at the very second of its expiry.
  return it != tokens_.end() && NowSeconds() < it->second.second;
}

// Turns a request into either a user or a refusal. A header refusal comes after userId is set, so
// callers must test `refusal` and not rely on an empty userId.
LabAccounts::Caller LabAccounts::Check(const HttpsRequest& request, bool needsBody) {
  Caller caller;
  std::string authorization = request.Header("Authorization").value_or("");
  // A missing header or another scheme leaves an empty token. Issued tokens contain dots, so the
  // empty one is never found and the answer is 401.
  std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
  {
    Platform::MutexLock lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
      caller.refusal = Refuse(401, "token_invalid", "Sign in again.", "bearer not issued here");
      return caller;
    }
    if (NowSeconds() >= it->second.second) {
      caller.refusal = Refuse(401, "token_expired", "Your sign-in has expired.", "bearer expired");
      return caller;
    }
    caller.userId = it->second.first;
  }
  // The bearer has been judged by now, so a bad token gets 401 whatever its headers. Values are
  // compared whole: "application/json; charset=utf-8" is refused as a content type.
  if (request.Header("Accept").value_or("") != "application/json")
    caller.refusal = Refuse(406, "internal", "Only JSON is served here.", "accept");
  else if (!IsTraceId(request.Header("X-Quorvane-Trace-Id").value_or("")))
    caller.refusal = Refuse(400, "internal", "A trace id is required.", "trace id");
  else if (needsBody && request.Header("Content-Type").value_or("") != "application/json")
    caller.refusal = Refuse(415, "internal", "The body must be JSON.", "content type");
  return caller;
}

HttpsReply LabAccounts::Validate(const HttpsRequest& request) {
  if (request.method != "POST")
    return HttpsReply::Status(405);
  // The body is optional here, and its content type matters only when there is one.
  Caller caller = Check(request, !request.body.empty());
  if (caller.refusal)
    return *caller.refusal;
  // Tenant() takes mutex_ itself, so it must be called before the lock below.
  json tenant = Tenant();
  Platform::MutexLock lock(mutex_);
  json user = {{"id", caller.userId}, {"email", users_[caller.userId].email}};
  return HttpsReply::Json(200, json{{"valid", true}, {"user", user}, {"tenant", tenant}}.dump());
}

void LabAccounts::SetBranding(json branding) {
  Platform::MutexLock lock(mutex_);
  branding_ = std::move(branding);
}

void LabAccounts::SetTenantSettings(json settings) {
  Platform::MutexLock lock(mutex_);
  // Anything but an object becomes an empty object, because Tenant() adds its fields by key.
  tenantSettings_ = settings.is_object() ? std::move(settings) : json::object();
}

json LabAccounts::Tenant() const {
  Platform::MutexLock lock(mutex_);
  // The settings are the base. The id is always the service's own, the name is filled in only when
  // absent, and branding set through SetBranding replaces any in the settings.
  json tenant = tenantSettings_;
  tenant["id"] = options_.tenantId;
  if (!tenant.contains("name"))
    tenant["name"] = "Lab Tenant";
  if (!branding_.is_null())
    tenant["branding"] = branding_;
  return tenant;
}

// With no machines the plural route answers 200 with an empty list, while the singular one answers
// 404. Otherwise the singular route returns the machine added first.
HttpsReply LabAccounts::Machines(const HttpsRequest& request, bool plural) {
  if (request.method != "GET")
    return HttpsReply::Status(405);
  Caller caller = Check(request, false);
  if (caller.refusal)
    return *caller.refusal;
  Platform::MutexLock lock(mutex_);
  const auto& machines = users_[caller.userId].machines;
  if (!plural) {
    if (machines.empty())
      return Refuse(404, "not_assigned", "No machine is assigned to you.", "");
    return HttpsReply::Json(200, machines.front().dump());
  }
  json list = json::array();
  for (const auto& m : machines)
    list.push_back(m);
  // With the envelope "items" the reply is {"items": [...]}; without one it is the bare array.
  if (!options_.envelope.empty())
    list = json{{options_.envelope, std::move(list)}};
  return HttpsReply::Json(200, list.dump());
}

HttpsReply LabAccounts::Broker(const HttpsRequest& request) {
  if (request.method != "POST")
    return HttpsReply::Status(405);
  Caller caller = Check(request, true);
  if (caller.refusal)
    return *caller.refusal;
  // Malformed JSON parses to a discarded value, which is no object and so ends in the 400 below. A
  // second field beside machineUuid is refused too.
  auto body = json::parse(request.body, nullptr, false);
  const json* uuid = body.is_object() && body.size() == 1 && body.contains("machineUuid")
                         ? &body["machineUuid"]
                         : nullptr;
  if (!uuid || !uuid->is_string() || uuid->get_ref<const std::string&>().empty())
    return Refuse(400, "target_mismatch", "Name one machine.", "body");
  const std::string wanted = uuid->get<std::string>();
  // All users are searched, which separates a machine nobody has (404) from one that belongs to
  // someone else (403). A machine shared by several users is the caller's if any of those entries
  // is.
  bool mine = false, known = false;
  {
    Platform::MutexLock lock(mutex_);
    for (const auto& [id, user] : users_)
      for (const auto& m : user.machines)
        if (MachineKey(m) == wanted) {
          known = true;
          mine = mine || id == caller.userId;
        }
  }
  if (!known)
    return Refuse(404, "target_mismatch", "No such machine.", "unknown machine");
  if (!mine)
    return Refuse(403, "not_assigned", "This machine isn't assigned to you.", "not the caller's");
  // The callback runs without the lock, so it may take its time or call back into the service.
  std::string token = options_.mintSessionToken ? options_.mintSessionToken() : "lab-session";
  {
    Platform::MutexLock lock(mutex_);
    ++minted_;
  }
  json grant = {{"token", token},
                {"rendezvousUrls", options_.rendezvousUrls},
                {"expiresAt", static_cast<int64_t>(NowSeconds() + options_.sessionTokenLifetime)}};
  return HttpsReply::Json(200, grant.dump());
}

HttpsReply LabAccounts::Photo(const HttpsRequest& request) {
  if (request.method != "GET")
    return HttpsReply::Status(405);
  // /api/branding/<tenant>/photos/<sha256>
  std::string rest = request.path.substr(std::string(kBrandingPrefix).size());
  // For tenant "t1" the prefix is "t1/photos/", so "t1/photos/ab12" looks up the photo "ab12".
  std::string prefix = options_.tenantId + "/photos/";
  if (rest.rfind(prefix, 0) != 0)
    return Refuse(404, "internal", "No such tenant.", "");
  // Photos are public: the sign-in page shows them before anyone has a token.
  Platform::MutexLock lock(mutex_);
  auto it = photos_.find(rest.substr(prefix.size()));
  if (it == photos_.end())
    return Refuse(404, "internal", "No such photo.", "");
  // The JSON helper sets the status and carries the bytes; the content type is then replaced.
  HttpsReply reply = HttpsReply::Json(200, it->second);
  reply.contentType = "image/jpeg";
  return reply;
}

// Returns nothing when either server fails to start. Whatever was built by then is taken down by
// the destructor of `up`.
std::optional<LabAccountsForWorld>
StartLabAccountsForWorld(const std::filesystem::path& certDir, const std::string& tenantId,
                         const std::string& rendezvousUrl, const std::string& machineId,
                         std::function<std::string()> mintSessionToken, std::string* error) {
  LabAccounts::Options options;
  options.certFile = certDir / "server.pem";
  options.keyFile = certDir / "server.key";
  options.tenantId = tenantId;
  options.rendezvousUrls = {rendezvousUrl};
  options.mintSessionToken = std::move(mintSessionToken);
  LabAccountsForWorld up;
  up.service = std::make_unique<LabAccounts>(std::move(options));
  if (!up.service->Start(error))
    return std::nullopt;
  up.userId = "lab-user";
  up.email = "lab-user@lab.invalid";
  up.service->AddUser(up.userId, up.email);
  up.service->AddMachine(up.userId, {{"machineUuid", machineId},
                                     {"name", "Lab machine"},
                                     {"amStatus", "assigned"},
                                     {"powerState", "stopped"},
                                     {"tenantId", tenantId}});
  // The tenant is branded, as an organisation's would be: the sign-in page shows it once known.
  BrandLabTenant(*up.service);
  up.signIn = std::make_unique<LabSignIn>(*up.service);
  up.signIn->AddUser(up.email, up.userId);
  // The lambda holds the service's own address, not one inside `up`, so it stays valid when `up`
  // is moved to the caller. The same holds for the identity provider and power callbacks below.
  up.support = std::make_unique<LabSupportPortal>(
      up.service->Https(), [service = up.service.get()](const std::string& bearer) {
        // Expects the whole header value and strips the seven characters of "Bearer " before the
        // lookup.
        return bearer.rfind("Bearer ", 0) == 0 && service->AcceptsAccessToken(bearer.substr(7));
      });
  up.identityProvider = std::make_unique<LabIdentityProvider>(
      LabIdentityProvider::Options{certDir / "server.pem", certDir / "server.key", kLabClientId});
  if (!up.identityProvider->Start(error))
    return std::nullopt;
  up.identityProvider->AddAccount({"ms-" + up.userId, up.email, "Lab User"});
  up.signIn->SetIdentityProvider([idp = up.identityProvider.get()](const std::string& token) {
    return idp->EmailForToken(token);
  });
  // A started machine is up a few seconds later, as a real one boots.
  auto* service = up.service.get();
  up.power = std::make_unique<LabPowerRoutes>(
      service->Https(), machineId, std::chrono::seconds(3),
      [service, machineId] { service->SetPowerState(machineId, "running"); });
  return up;
}

LabAccountsForWorld::LabAccountsForWorld() = default;
// Moving empties the source's pointers, so the destructor of a moved-from object stops nothing.
LabAccountsForWorld::LabAccountsForWorld(LabAccountsForWorld&&) noexcept = default;
LabAccountsForWorld::~LabAccountsForWorld() {
  // No request reaches the routes' handlers once the service has stopped; then the power routes'
  // boot timers, which touch the service, end.
  if (service)
    service->Stop();
  power.reset();
  support.reset();
  // The sign-in calls the identity provider through a plain pointer, so it goes first.
  signIn.reset();
  if (identityProvider)
    identityProvider->Stop();
}

std::string AddAccountsToConfig(const std::string& configJson,
                                const LabAccountsForWorld& accounts) {
  json config = json::parse(configJson, nullptr, false);
  // Unusable input is replaced by an empty object. In a usable config other keys are kept, and
  // those set below are overwritten.
  if (config.is_discarded() || !config.is_object())
    config = json::object();
  config["authOrigin"] = accounts.service->Origin();
  config["email"] = accounts.email;
  if (accounts.identityProvider)
    config["identityProvider"] = {{"origin", accounts.identityProvider->Origin()},
                                  {"clientId", kLabClientId}};
  return config.dump(2) + "\n";
}

} // namespace Quorvane::Lab
