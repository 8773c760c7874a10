/*
 * Settles the view from two held facts: the helper's last status in helperStatus_ and the tenant's
 * word in the settings. A poll refreshes the helper's status and applies the lockdown and sign-in
 * hosts that follow from it. Outside kiosk mode it then validates the session, and that answer
 * sets the interval, branding, menu tab and stored view. The next timer is armed when the round's
 * questions are answered, so the loop's own rounds do not overlap. onChange is called when kiosk
 * mode flips during a refresh, or when the tenant's view differs from the stored one. Pairing,
 * maintenance and restart are single helper commands beside the loop.
 */
#include "app/account/ClientViewStore.h"

#include "app/account/AccountTask.h"
#include "base/WipingAllocator.h"
#include "platform/core/JsonText.h"

#include <algorithm>

namespace Quorvane::Account {

namespace {
using Json = nlohmann::json;

// A JSON boolean true is the one value that counts: a missing key, the number 1 or the text "yes"
// all read as false, so an ill-typed "ok" from the helper is a refusal.
bool IsTrue(const Json& reply, const char* key) {
  auto it = reply.find(key);
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}
std::optional<std::string> TextOf(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}
// Takes JSON integers alone: 9 is read, while 9.5 or the text "9" gives nothing and leaves the
// caller to its default.
std::optional<int64_t> IntegerOf(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_integer())
    return std::nullopt;
  return it->get<int64_t>();
}
Json DefaultSignInPolicy() {
  return Json{{"microsoft", true}, {"email", false}, {"extraHosts", Json::array()}};
}
} // namespace

// These words are also what is stored in the settings, so changing one makes a stored value
// unreadable to ParseClientView.
const char* ClientViewRaw(ClientView view) {
  switch (view) {
  case ClientView::compact:
    return "compact";
  case ClientView::standard:
    return "standard";
  case ClientView::kiosk:
    return "kiosk";
  }
  return "standard";
}

// Compares exact words through ClientViewRaw, so writing and reading cannot drift apart. A new
// view has to be added to this list as well, or its word will not parse.
std::optional<ClientView> ParseClientView(std::string_view raw) {
  for (ClientView v : {ClientView::compact, ClientView::standard, ClientView::kiosk})
    if (raw == ClientViewRaw(v))
      return v;
  return std::nullopt;
}

// The store has to be owned by a shared_ptr, or Weak() would be empty and its completions would do
// nothing. The private constructor is why make_shared is not used.
std::shared_ptr<ClientViewStore> ClientViewStore::Create(Environment env) {
  return std::shared_ptr<ClientViewStore>(new ClientViewStore(std::move(env)));
}

// api_ is built from env_, so env_ must stay declared before it. It is shared because a validation
// on the worker keeps its own reference and may outlive the store.
ClientViewStore::ClientViewStore(Environment env)
    : env_(std::move(env)), api_(std::make_shared<ApiClient>(env_.api, 20)) {}

namespace {
// The tenant chooses between the compact and the standard view. The kiosk view belongs to a kiosk
// session alone: a tenant's word for it (or a settings file saying so) would show the terminal's
// pages on any computer, and its change back would end the person's stream as a kiosk's end.
ClientView TenantView(const std::optional<std::string>& raw) {
  // Missing text, an unknown word and "kiosk" all end as standard; "compact" alone gives compact.
  auto view = raw ? ParseClientView(*raw) : std::nullopt;
  return view == ClientView::compact ? ClientView::compact : ClientView::standard;
}
} // namespace

ClientView ClientViewStore::StoredTenantView() const {
  return TenantView(env_.settings->GetString(kTenantViewKey));
}

// Being the kiosk user is a precondition. After that the helper's last status outranks the launch
// option: a terminal started with the kiosk shell stops being a session once a status says
// kioskSession is false. The option decides only while no status is held.
bool ClientViewStore::IsKioskSession() const {
  if (!env_.isKioskUser())
    return false;
  if (helperStatus_)
    return helperStatus_->kioskSession;
  return env_.isKioskShell();
}

// The forced setting brings the kiosk view and the kiosk's polling, but not the lockdown or the
// session reports, which ask IsKioskSession.
bool ClientViewStore::IsKioskMode() const {
  return IsKioskSession() || env_.settings->GetBool(kForceKioskKey).value_or(false);
}

ClientView ClientViewStore::CurrentView() const {
  return IsKioskMode() ? ClientView::kiosk : StoredTenantView();
}

Json ClientViewStore::KioskStatus() const {
  return {{"available", Installed()},
          {"enrolled", helperStatus_ && helperStatus_->enrolled},
          {"provisioned", helperStatus_ && helperStatus_->provisioned},
          {"error", helperStatus_ && helperStatus_->error ? Json(*helperStatus_->error) : Json()},
          {"signIn", helperStatus_ ? helperStatus_->signIn : DefaultSignInPolicy()}};
}

void ClientViewStore::ApplyKioskState() {
  bool session = IsKioskSession();
  // Both hooks are called on each refresh, changed or not, so they have to accept the same value
  // again.
  env_.setLockdown(session);
  if (!session)
    return env_.setSignInExtraHosts(std::nullopt);
  std::vector<std::string> hosts;
  if (helperStatus_ && helperStatus_->signIn.is_object()) {
    auto it = helperStatus_->signIn.find("extraHosts");
    // The list is taken whole or not at all: ["corp.example", 3] gives no hosts. Inside a session
    // the hook then gets an empty list, which is distinct from the none it gets outside one.
    if (it != helperStatus_->signIn.end() && it->is_array() &&
        std::all_of(it->begin(), it->end(), [](const Json& h) { return h.is_string(); }))
      for (const auto& h : *it)
        hosts.push_back(h.get<std::string>());
  }
  env_.setSignInExtraHosts(std::move(hosts));
}

void ClientViewStore::Start() {
  if (started_)
    return;
  started_ = true;
  // No kiosk credential of an earlier version may linger on the computer (on the worker: the
  // Secret Service blocks).
  env_.worker->Post([credentials = env_.credentials] {
    credentials->Delete(kKeychainService, kKeychainAccount);
  });
  env_.settings->Remove(kExitPasswordKey);
  // Applied before the helper is asked, so a computer started with the kiosk shell is locked down
  // without waiting for the first answer.
  ApplyKioskState();
  PollOnce();
}

void ClientViewStore::PollOnce() {
  auto weak = Weak();
  RefreshHelperStatus([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    auto sleep = [weak] {
      auto self = weak.lock();
      if (!self)
        return;
      // The interval is read when the round ends, after Validate has reset or doubled it, so a
      // failure already lengthens the very next wait.
      auto ms = std::chrono::milliseconds(int64_t(self->backoff_ * 1000));
      self->pollTimer_ = self->env_.main->PostAfter(ms, [weak] {
        if (auto s = weak.lock())
          s->PollOnce();
      });
    };
    if (self->IsKioskMode()) {
      self->backoff_ = 30;
      return sleep();
    }
    self->Validate(sleep);
  });
}

void ClientViewStore::Activated() {
  // The store listens for activations from its start on: before it, nothing was applied yet and
  // its own first poll brings the helper's status and the tenant's view.
  if (!started_)
    return;
  // Switching back and forth between programs asks once at a time: an activation while the last
  // one's questions are out adds nothing they will not answer.
  if (activationAsking_)
    return;
  // Set before the refresh because that may finish within the call. Both branches below must reach
  // asked(), or later activations would be ignored.
  activationAsking_ = true;
  auto weak = Weak();
  RefreshHelperStatus([weak] {
    auto self = weak.lock();
    if (!self)
      return;
    auto asked = [weak] {
      if (auto store = weak.lock())
        store->activationAsking_ = false;
    };
    if (self->IsKioskMode()) {
      self->backoff_ = self->PollInterval();
      asked();
    } else {
      // This answer moves the same backoff_ as the poll's. The timer already armed is left as it
      // is, so a new interval takes effect from the next round.
      self->Validate(asked);
    }
  });
}

void ClientViewStore::RefreshHelperStatus(std::function<void()> done) {
  // Taken before the helper is asked, so the comparison after the new status is applied shows
  // whether kiosk mode flipped.
  bool before = IsKioskMode();
  auto weak = Weak();
  auto apply = [weak, before, done](std::optional<Kiosk::KioskHelperStatus> status,
                                    bool installed) {
    auto self = weak.lock();
    if (!self)
      return;
    // A helper that is no longer installed loses its status, whereas one that merely fails to
    // answer must not end a running kiosk session.
    if (!installed)
      self->helperStatus_.reset();
    else if (status) // a silent helper keeps the last known status
      self->helperStatus_ = std::move(status);
    // Runs before onChange, so a listener finds the lockdown and the allow-list already matching
    // the new view.
    self->ApplyKioskState();
    if (self->IsKioskSession()) {
      bool live = self->env_.streamLive();
      bool signedIn = self->env_.currentSession().has_value();
      Kiosk::ReportKioskSession(*self->env_.helper, live, signedIn);
    }
    if (self->IsKioskMode() != before) {
      self->env_.log(std::string("[ClientView] kiosk session ") +
                     (self->IsKioskMode() ? "started" : "ended") + " per the kiosk helper");
      if (self->onChange)
        self->onChange(self->CurrentView());
    }
    if (done)
      done();
  };
  if (!Installed())
    return apply(std::nullopt, false);
  Kiosk::FetchKioskHelperStatus(*env_.helper, [apply](std::optional<Kiosk::KioskHelperStatus> s) {
    apply(std::move(s), true);
  });
}

void ClientViewStore::Validate(std::function<void()> done) {
  auto session = env_.currentSession();
  // Signed out, nothing is sent and backoff_ stays as it was, yet done still runs: the poll loop
  // hangs on it.
  if (!session) {
    if (done)
      done();
    return;
  }
  auto weak = Weak();
  // The token waits for the worker and the answer in one block, zeroed when both are done.
  auto token = std::make_shared<const WipedString>(session->accessToken);
  RunAccountTask<ApiClient::Result>(
      *env_.worker, *env_.main,
      [api = api_, token](const CancelHandle& cancel) {
        // The request takes an ordinary string, which does not clear its memory, so this copy is
        // wiped by hand.
        std::string bearer(token->View());
        ApiClient::Result answer =
            api->Request("POST", ApiClient::Host::auth, kValidatePath, std::nullopt, bearer,
                         ApiClient::NewTraceId(), cancel);
        WipeString(bearer);
        return answer;
      },
      [weak, token, done](ApiClient::Result answer) {
        if (auto self = weak.lock()) {
          std::string bearer(token->View());
          self->ApplyValidation(answer, bearer);
          WipeString(bearer);
        }
        // Runs even when the store is gone, unlike the callback of RefreshHelperStatus.
        if (done)
          done();
      });
}

void ClientViewStore::ApplyValidation(const ApiClient::Result& answer, const std::string& token) {
  Json body = answer.answered ? Platform::ParseJson(answer.data) : Json();
  // A 200 whose body is not JSON, or whose tenant is not an object, fails just as a 401 or silence
  // does.
  bool ok = answer.answered && answer.status >= 200 && answer.status <= 299 &&
            !body.is_discarded() && body.is_object() && body.contains("tenant") &&
            body["tenant"].is_object();
  if (!ok) {
    // From 60 the waits go 120, 240, 480 and then 600, as 960 is capped. Stored view, menu tab and
    // branding stay untouched, so an outage does not reset the tenant's choices.
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    return;
  }
  backoff_ = PollInterval();
  const Json& tenant = body["tenant"];
  std::string tenantId = TextOf(tenant, "id").value_or(TextOf(tenant, "tid").value_or(""));
  auto branding = tenant.contains("branding") ? TenantBranding::FromDictionary(tenant["branding"])
                                              : std::nullopt;
  if (branding) {
    env_.branding->Remember(tenantId, *branding);
    env_.branding->PrefetchPhotos(branding->photos, token, tenantId);
  } else if (env_.branding->RememberedRecord()) {
    env_.log("[Branding] tenant branding is off \u2014 forgetting the remembered copy");
    env_.branding->ForgetRemembered();
  }
  env_.applyMenuTab(tenant.contains("menuTab") ? std::optional<Json>(tenant["menuTab"])
                                               : std::nullopt);
  // A reply without clientView means standard, so a tenant that drops the key leaves compact.
  ClientView view = TenantView(TextOf(tenant, "clientView"));
  if (view != StoredTenantView()) {
    env_.log(std::string("[ClientView] tenant view changed to ") + ClientViewRaw(view));
    // Stored before onChange, because CurrentView reads the setting back.
    env_.settings->Set(kTenantViewKey, ClientViewRaw(view));
    if (onChange)
      onChange(CurrentView());
  }
}

void ClientViewStore::BeginPairing(std::function<void(KioskPairingStart)> done) {
  if (!Installed())
    return done({std::nullopt, 0, std::string("not_available")});
  env_.helper->Send(
      Json{{"cmd", "pair.begin"}}, Kiosk::kLongHelperTimeout, [done](std::optional<Json> reply) {
        if (!reply || !reply->is_object())
          return done({std::nullopt, 0, std::string("helper_unreachable")});
        auto code = TextOf(*reply, "code");
        // Both an ok and a code are needed; an ok without a code is reported as an error. A
        // missing or ill-typed expiry becomes 900 seconds.
        if (IsTrue(*reply, "ok") && code)
          return done({code, IntegerOf(*reply, "expiresInSeconds").value_or(900), std::nullopt});
        done({std::nullopt, 0, TextOf(*reply, "error").value_or("pairing_failed")});
      });
}

void ClientViewStore::CheckPairing(const std::string& code,
                                   std::function<void(KioskPairingCheck)> done) {
  auto weak = Weak();
  env_.helper->Send(
      Json{{"cmd", "pair.check"}, {"code", code}}, Kiosk::kLongHelperTimeout,
      [weak, done](std::optional<Json> reply) {
        if (!reply || !reply->is_object())
          return done({false, false, std::string("helper_unreachable"), std::nullopt});
        KioskPairingCheck check;
        if (IsTrue(*reply, "ok")) {
          check.paired = IsTrue(*reply, "paired");
          check.provisioned = IsTrue(*reply, "provisioned");
          bool restarting = IsTrue(*reply, "restarting");
          // None means no restart is coming, while 0 means one is coming without a stated time.
          if (restarting)
            check.restartInSeconds = IntegerOf(*reply, "restartInSeconds").value_or(0);
          if (check.paired)
            if (auto self = weak.lock())
              self->env_.log(std::string("[ClientView] kiosk enrolled \u2014 provisioned=") +
                             (check.provisioned ? "true" : "false") +
                             " restarting=" + (restarting ? "true" : "false"));
        } else {
          check.error = TextOf(*reply, "error").value_or("pairing_failed");
        }
        auto self = weak.lock();
        if (!self)
          return done(check);
        // The caller is answered after the refresh, so KioskStatus already shows a new enrolment.
        self->RefreshHelperStatus([done, check] { done(check); });
      });
}

void ClientViewStore::EnterMaintenance(const std::string& password,
                                       std::function<void(bool, std::optional<std::string>)> done) {
  auto weak = Weak();
  env_.helper->Send(Json{{"cmd", "maintenance"}, {"password", password}}, Kiosk::kLongHelperTimeout,
                    [weak, done](std::optional<Json> reply) {
                      if (!reply || !reply->is_object())
                        return done(false, std::string("helper_unreachable"));
                      bool accepted = IsTrue(*reply, "ok");
                      auto error = TextOf(*reply, "error");
                      // The log gets the outcome and the helper's error word, not the password.
                      if (auto self = weak.lock())
                        self->env_.log(std::string("[ClientView] maintenance ") +
                                       (accepted ? "accepted" : "refused: " + error.value_or("?")));
                      if (accepted)
                        return done(true, std::nullopt);
                      done(false, error.value_or("failed"));
                    });
}

void ClientViewStore::RestartNow(std::function<void(bool)> done) {
  if (!Installed())
    return done(false);
  env_.helper->Send(Json{{"cmd", "restart.now"}}, Kiosk::kShortHelperTimeout,
                    [done](std::optional<Json> reply) {
                      done(reply && reply->is_object() && IsTrue(*reply, "ok"));
                    });
}

} // namespace Quorvane::Account
