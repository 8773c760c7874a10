/*
 * Adapts the account code's stores and clients to the interfaces the shell calls, translating
 * records in both directions. Requests to the auth client run on the worker, and their answers are
 * translated on the main executor, where a weak pointer to alive_ is checked before the caller's
 * callback runs. The shell's forms drop some fields, so the full sessions stay in known_ and the
 * full machines in last_, and a later Save or View starts from those. The branding and client-view
 * adapters keep only a store and a callback and convert on each call.
 */
#include "app/account/ShellAccountServices.h"

#include <algorithm>
#include <limits>

namespace Quorvane::Account {

// A user or tenant that is not a JSON object becomes an empty object, so the shell can look up
// fields in it. The provider and obtainedAt are left behind here, which is why Remember keeps the
// full record.
Shell::UserSession ToShellSession(const QuorvaneSession& session) {
  Shell::UserSession out;
  out.accessToken = session.accessToken;
  out.userKey = session.UserKey();
  out.user = session.user.is_object() ? session.user : nlohmann::json::object();
  out.tenant = session.tenant.is_object() ? session.tenant : nlohmann::json::object();
  return out;
}

namespace {
// Only the http kind carries a status and the service's own text: status 403 gives httpStatus 403
// with unreachable false, while a network error sets unreachable and leaves both at their
// defaults.
Shell::AuthFailure Failure(const AuthSystemError& error) {
  Shell::AuthFailure failure{error.Description(),
                             error.kind == AuthSystemError::Kind::pendingApproval};
  failure.unreachable = error.kind == AuthSystemError::Kind::network;
  if (error.kind == AuthSystemError::Kind::http) {
    failure.httpStatus = error.status;
    failure.serviceMessage = error.text;
  }
  return failure;
}
} // namespace

ShellAccountServices::ShellAccountServices(Environment env) : env_(std::move(env)) {}

// Current, Load and both sign-in paths pass their session through here, so the shell's form has
// its full record on file for a later Save. An empty session passes through and leaves known_
// alone.
std::optional<Shell::UserSession>
ShellAccountServices::Remember(std::optional<QuorvaneSession> session) {
  if (!session)
    return std::nullopt;
  // Tested before the insert, so the map can reach nine entries; the next call then empties it and
  // keeps just its own session. A Save of a session dropped this way takes the fresh-record
  // branch.
  if (known_.size() > 8) // a handful of sign-ins per run at most; never grows without bound
    known_.clear();
  known_[session->UserKey()] = *session;
  return ToShellSession(*session);
}

std::optional<Shell::UserSession> ShellAccountServices::Current() {
  return Remember(env_.sessions->Current());
}

std::optional<Shell::UserSession> ShellAccountServices::Load() {
  return Remember(env_.sessions->Load());
}

bool ShellAccountServices::SessionKeptForThisRunOnly() {
  return env_.sessions->KeptForThisRunOnly();
}

// The notice is posted even from the main thread, so notKept does not run inside the store's call.
// The stored callback holds the executor and the weak pointer rather than this, because the store
// can call it after the services are gone.
void ShellAccountServices::WatchSessionKeeping(std::function<void()> notKept) {
  std::weak_ptr<int> alive = alive_;
  env_.sessions->WatchKeeping([main = env_.main, alive, notKept = std::move(notKept)] {
    main->Post([alive, notKept] {
      if (!alive.expired())
        notKept();
    });
  });
}

void ShellAccountServices::WatchSignInEnds(std::function<void()> ended) {
  std::weak_ptr<int> alive = alive_;
  env_.sessions->WatchEnds([main = env_.main, alive, ended = std::move(ended)] {
    // A sign-out on the main thread is followed there by the sign-in page: what the end sets in
    // motion is done before it.
    if (main->IsMainThread()) {
      // Needed on the direct path too: the store keeps this callback and may still report an end
      // after the services were destroyed.
      if (!alive.expired())
        ended();
      return;
    }
    main->Post([alive, ended] {
      if (!alive.expired())
        ended();
    });
  });
}

// With u1/"tok" on file, saving u1/"tok" keeps that record's provider and obtainedAt. Saving
// u1/"tok2" counts as a new sign-in: it starts from an empty record stamped with the current time.
// known_ itself is not changed here.
void ShellAccountServices::Save(const Shell::UserSession& session) {
  QuorvaneSession full;
  // The record read for this very sign-in: the same user with the same token.
  if (auto it = known_.find(session.userKey);
      it != known_.end() && it->second.accessToken == session.accessToken)
    full = it->second;
  else
    full.obtainedAt = env_.clock->WallSeconds();
  // The shell's values are laid over the record in both cases, so its user and tenant win over the
  // remembered ones.
  full.accessToken = session.accessToken;
  full.user = session.user;
  full.tenant = session.tenant;
  env_.sessions->Save(full);
}

void ShellAccountServices::Clear() {
  // Emptied first because the store can run the sign-in-ends callback inside its own Clear, and
  // that callback should not find old records here.
  known_.clear();
  env_.sessions->Clear();
}

// Runs in two stages: the window yields an identity, then the worker exchanges it for a session.
// Without a sign-in object, done runs before this call returns, so the caller must be ready for an
// immediate answer.
void ShellAccountServices::SignInWithIdentityProvider(
    std::function<void(std::variant<Shell::UserSession, Shell::AuthFailure>)> done) {
  if (!env_.optionalSignIn) {
    done(Shell::AuthFailure{"Sign-in with Microsoft is not available.", false});
    return;
  }
  std::weak_ptr<int> alive = alive_;
  env_.optionalSignIn->SignIn([this, alive, done](MicrosoftSignIn::Result result) {
    // Must come before env_ is touched, since the window can answer after the services are gone.
    if (!alive.lock())
      return;
    if (auto* error = std::get_if<MicrosoftAuthError>(&result)) {
      done(Shell::AuthFailure{error->Description(), false});
      return;
    }
    MicrosoftIdentity identity = std::get<MicrosoftIdentity>(result);
    // auth and main are copied into the task so the worker need not reach through this, which may
    // be dangling by then; this is only carried along until the main thread has checked alive.
    env_.worker->Post([this, alive, auth = env_.auth, main = env_.main, done, identity] {
      auto answer = auth->SignInMicrosoft(identity);
      main->Post([this, alive, done, answer = std::move(answer)] {
        if (!alive.lock())
          return;
        if (auto* error = std::get_if<AuthSystemError>(&answer))
          return done(Failure(*error));
        // Remember returns empty only for an empty argument, and a session is passed here, so the
        // dereference holds.
        done(*Remember(std::get<QuorvaneSession>(answer)));
      });
    });
  });
}

void ShellAccountServices::ClearWebsiteData(std::function<void()> done) {
  // Nothing of a sign-in window outlives it: the call returns at once.
  if (env_.optionalSignIn)
    env_.optionalSignIn->ClearWebsiteData();
  if (done)
    done();
}

// The answer is a plain string that needs no Remember, so this is not captured. The email is
// copied because the caller's reference may end before the worker runs.
void ShellAccountServices::RequestMagicLink(
    const std::string& email,
    std::function<void(std::variant<std::string, Shell::AuthFailure>)> done) {
  env_.worker->Post(
      [alive = std::weak_ptr<int>(alive_), auth = env_.auth, main = env_.main, email, done] {
        auto answer = auth->RequestMagicLink(email);
        main->Post([alive, done, answer = std::move(answer)] {
          if (!alive.lock())
            return;
          if (auto* error = std::get_if<AuthSystemError>(&answer))
            return done(Failure(*error));
          done(std::get<std::string>(answer));
        });
      });
}

// Makes one request per call; pending is reported through done like the other states, and asking
// again is up to the caller. this is captured for Remember, and used only after the alive check.
void ShellAccountServices::PollMagicLink(const std::string& requestToken,
                                         std::function<void(Shell::MagicLinkStatus)> done) {
  std::weak_ptr<int> alive = alive_;
  env_.worker->Post([this, alive, auth = env_.auth, main = env_.main, requestToken, done] {
    MagicLinkStatus status = auth->PollMagicLink(requestToken);
    main->Post([this, alive, done, status = std::move(status)] {
      if (!alive.lock())
        return;
      Shell::MagicLinkStatus out;
      using S = MagicLinkStatus::State;
      switch (status.state) {
      case S::authenticated:
        out.state = Shell::MagicLinkState::authenticated;
        out.session = Remember(status.session);
        break;
      case S::pending:
        out.state = Shell::MagicLinkState::pending;
        break;
      case S::denied:
        out.state = Shell::MagicLinkState::denied;
        break;
      case S::expired:
        out.state = Shell::MagicLinkState::expired;
        break;
      case S::error:
        out.state = Shell::MagicLinkState::error;
        break;
      }
      // Copied before the check below, which replaces the error. An authenticated status with no
      // session thus ends as state error with "malformed token response"; in the other order that
      // text would be overwritten.
      out.error = status.error;
      out.unanswered = status.unanswered;
      out.httpStatus = status.httpStatus;
      // An authenticated answer without a session is no sign-in.
      if (out.state == Shell::MagicLinkState::authenticated && !out.session) {
        out.state = Shell::MagicLinkState::error;
        out.error = "malformed token response";
      }
      done(out);
    });
  });
}

// An empty key names no user, so nothing is queued. The task captures the cache and a copy of the
// key, not alive_, so a queued deletion still runs if the services go first.
void ShellAccountServices::ForgetCachedMachines(const std::string& userKey) {
  if (userKey.empty())
    return;
  // The list lives in the cache's own store. The Secret Service blocks: the worker deletes it.
  env_.worker->Post([cache = env_.cache, userKey] { cache->Forget(userKey); });
}

// Both are held by reference and must outlive the directory.
ShellMachineDirectory::ShellMachineDirectory(ConnectServices& services, Platform::Clock& clock)
    : services_(services), clock_(clock) {}

namespace {
// amStatus is not carried over, so View has to go back to the full record in last_.
Shell::Machine ToShellMachine(const Machine& m) {
  Shell::Machine out;
  out.machineUuid = m.machineUuid;
  out.name = m.name;
  out.siteId = m.siteId;
  out.siteName = m.siteName;
  out.cpuType = m.cpuType;
  out.gpuType = m.gpuType;
  out.maintenanceReason = m.maintenanceReason;
  out.ramGB = static_cast<double>(m.ramGB);
  out.storageTB = static_cast<double>(m.storageTB);
  out.fromCache = m.fromCache;
  return out;
}
} // namespace

void ShellMachineDirectory::Fetch(std::string_view accessToken, const std::string& traceId,
                                  const std::string& cacheKey,
                                  std::function<void(Shell::MachineListResult)> done) {
  // The list is cached under the session's user key: the stored session when it is the one
  // asking, else a session that carries only the key the shell named.
  QuorvaneSession session;
  // The token decides whose key is used. With no matching stored session and cacheKey "u9", the
  // list is kept under "u9"; when the stored session's token matches, its own UserKey is used and
  // cacheKey is ignored.
  if (auto current = services_.CurrentSession(); current && current->accessToken == accessToken)
    session = *current;
  else {
    session.accessToken = WipedString(accessToken);
    session.user = {{"id", cacheKey}};
  }
  std::weak_ptr<int> alive = alive_;
  services_.FetchMachines(session, traceId, [this, alive, done](MachineListResult result) {
    if (!alive.lock())
      return; // the directory went (at quit) while the list was on its way
    Shell::MachineListResult out;
    out.ok = result.ok;
    out.stale = result.stale;
    out.cacheAgeSeconds = result.cacheAgeSeconds;
    out.staleNotice = result.staleNotice;
    out.errorCode = result.errorCode;
    out.message = result.message;
    // Only a successful list replaces the old records. With A and B held, a good list of B and C
    // leaves B and C, while a failed result without machines leaves A and B for View.
    if (result.ok)
      last_.clear();
    for (const Machine& m : result.machines) {
      last_[m.machineUuid] = m;
      out.machines.push_back(ToShellMachine(m));
    }
    done(std::move(out));
  });
}

// Only the id is taken from the argument; status and maintenance reason come from last_. An
// unlisted id is judged on a default record. Liveness and the clock are read on each call, so the
// same machine can give a different view later.
Shell::MachineStateView ShellMachineDirectory::View(const Shell::Machine& machine) {
  Machine full;
  if (auto it = last_.find(machine.machineUuid); it != last_.end())
    full = it->second;
  else
    full.machineUuid = machine.machineUuid;
  MachineLiveness live = services_.Liveness(full);
  MachineStateInputs inputs;
  inputs.amStatus = full.amStatus;
  inputs.registeredWithRendezvous = live.registered;
  inputs.livenessKnown = live.known;
  inputs.activeSessionForThisUser = live.activeSessionForThisUser;
  inputs.powerOnRequested = live.powerOnRequested;
  inputs.powerOnRequestedAt = live.powerOnRequestedAt;
  inputs.now = clock_.WallSeconds();
  inputs.maintenanceReason = full.maintenanceReason;
  return MachineStateViewOf(inputs);
}

ShellBranding::ShellBranding(std::shared_ptr<BrandingStore> store,
                             std::function<void(const std::optional<nlohmann::json>&)> applyMenuTab)
    : store_(std::move(store)), applyMenuTab_(std::move(applyMenuTab)) {}

std::optional<Json> ShellBranding::Remembered() {
  auto branding = store_->RememberedBranding();
  if (!branding)
    return std::nullopt;
  return branding->Dictionary();
}

// Parsing and writing back gives the page the store's form, with a url added to each photo, for
// instance. An object without displayName, or a bare string, gives nothing.
std::optional<Json> ShellBranding::Read(const Json& value) {
  auto branding = TenantBranding::FromDictionary(value);
  if (!branding)
    return std::nullopt;
  return branding->Dictionary();
}

// A value that does not parse is ignored, so the branding remembered earlier stays in place.
void ShellBranding::Remember(const std::string& tenantId, const Json& branding) {
  if (auto read = TenantBranding::FromDictionary(branding))
    store_->Remember(tenantId, *read);
}

void ShellBranding::PrefetchPhotos(const Json& branding, std::string_view accessToken,
                                   const std::string& tenantId) {
  if (auto read = TenantBranding::FromDictionary(branding))
    store_->PrefetchPhotos(read->photos, accessToken, tenantId);
}

void ShellBranding::ApplyMenuTab(const std::optional<Json>& menuTab) {
  if (applyMenuTab_)
    applyMenuTab_(menuTab);
}

namespace {
// The helper's numbers are 64-bit; the page's are int: a value past that range is held at its end
// rather than wrapped into a negative time.
int ClampToInt(int64_t value) {
  // The lower end is 0, not the smallest int: -5 becomes 0, 300 stays 300, and 3000000000 becomes
  // 2147483647 where int has 32 bits.
  return static_cast<int>(std::clamp<int64_t>(value, 0, std::numeric_limits<int>::max()));
}
} // namespace

ShellClientView::ShellClientView(std::shared_ptr<ClientViewStore> store, TerminalReporter report)
    : store_(std::move(store)), report_(std::move(report)) {}

void ShellClientView::SetOnChange(std::function<void()> onChange) {
  // An empty function is handled apart because wrapping it in the lambda would give the store a
  // callback that looks set and throws std::bad_function_call when run.
  if (!onChange) {
    store_->onChange = nullptr;
    return;
  }
  store_->onChange = [onChange = std::move(onChange)](ClientView) { onChange(); };
}

void ShellClientView::RefreshHelperStatus(std::function<void()> done) {
  store_->RefreshHelperStatus(std::move(done));
}

void ShellClientView::BeginPairing(
    std::function<void(std::optional<std::string>, int, std::optional<std::string>)> done) {
  store_->BeginPairing([done = std::move(done)](KioskPairingStart start) {
    done(start.code, ClampToInt(start.expiresInSeconds), start.error);
  });
}

void ShellClientView::CheckPairing(const std::string& code,
                                   std::function<void(Shell::KioskPairingCheck)> done) {
  store_->CheckPairing(code, [done = std::move(done)](KioskPairingCheck check) {
    Shell::KioskPairingCheck out;
    out.paired = check.paired;
    out.provisioned = check.provisioned;
    out.error = check.error;
    // Left unset when the helper names no restart, so the page can tell that from a restart in 0
    // seconds.
    if (check.restartInSeconds)
      out.restartInSeconds = ClampToInt(*check.restartInSeconds);
    done(out);
  });
}

void ShellClientView::EnterMaintenance(const std::string& password,
                                       std::function<void(bool, std::optional<std::string>)> done) {
  store_->EnterMaintenance(password, std::move(done));
}

void ShellClientView::TerminalReport(const std::string& terminalName,
                                     std::function<void(Json)> done) {
  // Without a reporter, done is answered before this call returns; otherwise it is handed over and
  // the reporter has to call it.
  if (!report_)
    return done(Json{{"ok", false}, {"error", "unavailable"}});
  report_(terminalName, std::move(done));
}

} // namespace Quorvane::Account
