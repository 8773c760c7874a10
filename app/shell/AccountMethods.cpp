// Sign-in, machine list and power methods, the records they hand the page, the machine-list
// refresh loop and the tenant branding upkeep.

#include "app/shell/AppShell.h"
#include "app/shell/ServiceTexts.h"
#include "platform/core/HexDigits.h"
#include "platform/core/JsonText.h"

#include <cmath>
#include <sstream>

namespace Quorvane::Shell {
namespace {
constexpr const char* kExpired = "Your sign-in has expired. Please sign in again.";
// The keyring would not keep the sign-in (its prompt was cancelled, or there is none).
constexpr const char* kSessionNotKeptNotice =
    "You're signed in until you quit Quorvane: your keyring didn't save your sign-in, so you'll "
    "need to sign in again next time.";

// Walks the keys in the given order and returns the first value that is a non-empty string. A
// missing key, a number, a null or an empty text falls through to the next key: for the keys "id",
// "_id" and the object {"id": 7, "_id": "u7"} the result is "u7". Nothing usable gives an empty
// string.
std::string FirstText(const Json& dict, std::initializer_list<const char*> keys) {
  if (!dict.is_object())
    return "";
  for (const char* key : keys) {
    auto it = dict.find(key);
    if (it != dict.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return "";
}

Json TextOrNull(const std::string& text) {
  return text.empty() ? Json(nullptr) : Json(text);
}

// Decimal text of a figure: whole numbers without a fraction.
std::string Figure(double value) {
  // The bound keeps the cast well inside the range of int64_t. 16.0 becomes "16"; 0.5 goes through
  // the stream and stays "0.5", and the stream's default precision cuts longer fractions to six
  // significant digits.
  if (std::floor(value) == value && std::fabs(value) < 1e15)
    return std::to_string(static_cast<int64_t>(value));
  std::ostringstream out;
  out << value;
  return out.str();
}

// A magic link that could not be asked for, in the page's words: the service's own text where
// it gave one, else what happened and what to do.
std::string SignInFailureText(const AuthFailure& failure) {
  // The order of the checks decides the text: a pending approval and an unreachable service come
  // before the service's own message, and that message comes before the texts chosen by status.
  // Status 0 matches none of the status checks and ends at the last line.
  if (failure.pendingApproval)
    return failure.description;
  if (failure.unreachable)
    return kSignInUnreachableText;
  if (!failure.serviceMessage.empty())
    return failure.serviceMessage;
  if (failure.httpStatus == 404)
    return kUnknownAddressText;
  if (failure.httpStatus == 400 || failure.httpStatus == 422)
    return "Quorvane didn't accept that address. Check it and send the link again.";
  if (failure.httpStatus != 0)
    return ServiceRefusalText(failure.httpStatus);
  return kSignInUnreadableText;
}

// A check of the magic link that ended the wait.
std::string PollFailureText(const MagicLinkStatus& status) {
  // 404 has to be tested before the general check, which takes every other non-zero status. Status
  // 0 falls to the last text.
  if (status.httpStatus == 404)
    return kUnknownAddressText;
  if (status.httpStatus != 0)
    return "Quorvane's sign-in service ran into a problem. Wait a minute, then send a new link; "
           "if it keeps happening, contact support.";
  return kSignInUnreadableText;
}

// The result may be empty: a missing key, a value that is not text and a record that is not an
// object all give "", so MachineListSignature can join fields without checks of its own.
std::string NonEmptyText(const Json& dict, const char* key) {
  if (!dict.is_object())
    return "";
  auto it = dict.find(key);
  return it != dict.end() && it->is_string() ? it->get<std::string>() : "";
}
} // namespace

std::string AppShell::TraceId() {
  return env_.newTraceId();
}

// Builds the page's record from the machine and its state view. Unknown hardware is left out, not
// shown as zero: an empty text or a figure of 0 adds no key, and specs is null when no key was
// added. A ramGB of 16 reads "16 GB".
Json AppShell::MachineRecord(const Machine& m) {
  MachineStateView view = env_.machines->View(m);
  Json specs = Json::object();
  if (!m.cpuType.empty())
    specs["cpu"] = m.cpuType;
  if (!m.gpuType.empty())
    specs["gpu"] = m.gpuType;
  if (m.ramGB > 0)
    specs["memory"] = Figure(m.ramGB) + " GB";
  if (m.storageTB > 0)
    specs["storage"] = Figure(m.storageTB) + " TB";
  if (!m.siteName.empty())
    specs["location"] = m.siteName;
  Json site = nullptr;
  // A site needs an id to be reported at all; one without a name shows its id in place of the
  // name.
  if (!m.siteId.empty())
    site = Json{{"id", m.siteId}, {"name", m.siteName.empty() ? m.siteId : m.siteName}};
  return Json{{"uuid", m.machineUuid},
              {"name", m.name},
              {"state", MachineStatePageWord(view.state)},
              {"usedBy", nullptr},
              {"startedAt", nullptr},
              {"maintenanceReason", TextOrNull(m.maintenanceReason)},
              {"specs", specs.empty() ? Json(nullptr) : specs},
              {"site", site},
              {"label", view.label},
              {"detail", view.detail},
              {"primaryAction", view.primaryAction},
              {"connectable", view.connectable},
              {"fromCache", m.fromCache}};
}

// Reduces a list to the fields whose change is worth telling the page, as "u1|s1|Lab;u2|s2|Desk"
// for two machines. RefreshMachines compares it with the last one, so a difference only in specs,
// label or detail is not sent by the refresh loop. The order of the records counts too.
std::string AppShell::MachineListSignature(const Json& records) {
  std::string signature;
  bool first = true;
  for (const auto& record : records) {
    if (!first)
      signature += ';';
    first = false;
    signature += NonEmptyText(record, "uuid") + "|" + NonEmptyText(record, "state") + "|" +
                 NonEmptyText(record, "name");
  }
  return signature;
}

// The session's user object may name the same fact under several keys; the first filled one wins.
// A missing id or email becomes an empty string, a missing name becomes null.
Json AppShell::UserRecord(const Json& user) {
  std::string name = FirstText(user, {"fullName", "name", "displayName"});
  return Json{{"id", FirstText(user, {"id", "_id", "userId"})},
              {"email", FirstText(user, {"email", "userPrincipalName", "mail"})},
              {"name", TextOrNull(name)}};
}

Json AppShell::TenantRecord(const Json& tenant) {
  Json record = {{"id", FirstText(tenant, {"id", "_id", "tenantId"})},
                 {"name", FirstText(tenant, {"name", "displayName", "tenantName"})},
                 {"identifier", TextOrNull(FirstText(tenant, {"identifier", "slug", "ADPrefix"}))}};
  // The branding key is added only when Read accepts the value, so the page finds either a
  // readable branding or no key.
  if (tenant.is_object() && tenant.contains("branding"))
    if (auto branding = env_.branding->Read(tenant["branding"]))
      record["branding"] = *branding;
  return record;
}

// Not a plain getter: with a session it also syncs the branding, applies the menu tab and starts
// reply polling. Callers that have just stored or cleared a session must do so before calling,
// because the answer is built from Current.
Json AppShell::AuthState() {
  auto session = env_.accounts->Current();
  if (!session) {
    Json state = {{"authenticated", false}};
    // A signed-out page still gets the remembered branding, where there is one.
    if (auto remembered = env_.branding->Remembered())
      state["branding"] = *remembered;
    return state;
  }
  SyncTenantBranding();
  // Stays empty when the tenant has no menuTab key, which ApplyMenuTab receives as distinct from a
  // key holding null.
  std::optional<Json> tab;
  if (session->tenant.is_object() && session->tenant.contains("menuTab"))
    tab = session->tenant["menuTab"];
  env_.branding->ApplyMenuTab(tab);
  env_.support->StartReplyPolling();
  return Json{{"authenticated", true},
              {"user", UserRecord(session->user)},
              {"tenant", TenantRecord(session->tenant)}};
}

void AppShell::SyncTenantBranding() {
  auto session = env_.accounts->Current();
  if (!session)
    return;
  std::string tenantId = FirstText(session->tenant, {"id", "_id", "tenantId"});
  std::optional<Json> branding;
  if (session->tenant.is_object() && session->tenant.contains("branding"))
    branding = env_.branding->Read(session->tenant["branding"]);
  // Readable branding replaces what is remembered. Without it, the remembered branding is dropped
  // only if it belongs to this same tenant; that of another tenant is left as it is.
  if (branding) {
    env_.branding->Remember(tenantId, *branding);
    env_.branding->PrefetchPhotos(*branding, session->accessToken.View(), tenantId);
  } else if (env_.branding->LastTenantId() == tenantId) {
    env_.branding->ForgetRemembered();
  }
}

void AppShell::RegisterAuthMethods() {
  using Reply = MethodRegistry::Reply;
  registry_.Add("auth.getSession", [this](const Json&, Reply reply) { reply(AuthState()); });
  registry_.Add("auth.signInMicrosoft", [this](const Json&, Reply reply) {
    // The callback may arrive after the shell is gone. The weak pointer does not keep the shell
    // alive, and it must be checked before anything is done through this. The other asynchronous
    // calls here follow the same pattern.
    std::weak_ptr<int> alive = alive_;
    env_.accounts->SignInWithIdentityProvider(
        [this, alive, reply](std::variant<UserSession, AuthFailure> result) {
          if (alive.expired())
            return;
          if (auto* failure = std::get_if<AuthFailure>(&result)) {
            Log("[Auth] Microsoft sign-in failed: " + failure->description, CSLevel::error);
            // The code key is present only for a pending approval, which lets the page tell that
            // case from an ordinary failure without reading the text.
            Json answer = {{"ok", false}, {"error", failure->description}};
            if (failure->pendingApproval)
              answer["code"] = "pending_approval";
            reply(answer);
            return;
          }
          const auto& session = std::get<UserSession>(result);
          // Save comes before the event because AuthState reads the session back through Current.
          // The event also goes out before the reply to the call.
          env_.accounts->Save(session);
          Log("[Auth] signed in via Microsoft as " + session.userKey, CSLevel::notice);
          Emit("authState", AuthState());
          reply(Json{{"ok", true},
                     {"user", UserRecord(session.user)},
                     {"tenant", TenantRecord(session.tenant)}});
        });
  });
  registry_.Add("auth.requestMagicLink", [this](const Json& args, Reply reply) {
    std::string email = StringArgument(args, 0);
    if (email.empty()) {
      reply(Json{{"ok", false}, {"error", "Enter your email address."}});
      return;
    }
    // Tested after the empty case so that a blank field gets a request for an address, not a
    // complaint about its form. Neither case reaches the service.
    if (!LooksLikeEmail(email)) {
      reply(Json{{"ok", false}, {"error", kNotAnEmailText}});
      return;
    }
    std::weak_ptr<int> alive = alive_;
    env_.accounts->RequestMagicLink(
        email, [alive, reply](std::variant<std::string, AuthFailure> result) {
          if (alive.expired())
            return;
          // The request token goes back to the page because auth.pollMagicLink takes it as its
          // first argument; the shell keeps no copy here.
          if (auto* token = std::get_if<std::string>(&result))
            reply(Json{{"ok", true}, {"requestToken", *token}});
          else
            reply(Json{{"ok", false}, {"error", SignInFailureText(std::get<AuthFailure>(result))}});
        });
  });
  registry_.Add("auth.pollMagicLink", [this](const Json& args, Reply reply) {
    std::string token = StringArgument(args, 0);
    if (token.empty()) {
      reply(Json{{"status", "error"}, {"error", "No sign-in request in progress."}});
      return;
    }
    std::weak_ptr<int> alive = alive_;
    env_.accounts->PollMagicLink(token, [this, alive, reply](MagicLinkStatus status) {
      if (alive.expired())
        return;
      // One call makes one check and answers with the state it found; repeating the check is up to
      // the caller. Each state but authenticated replies inside the switch, so only a successful
      // sign-in reaches the code below it.
      switch (status.state) {
      case MagicLinkState::pending:
        return reply(Json{{"status", "pending"}});
      case MagicLinkState::denied:
        return reply(Json{{"status", "denied"}});
      case MagicLinkState::expired:
        return reply(Json{{"status", "expired"}});
      case MagicLinkState::error:
        // No answer is no end: the link is in the mail, and the next check may get through.
        if (status.unanswered)
          return reply(Json{{"status", "pending"}, {"notice", UnansweredPollNotice(status.error)}});
        return reply(Json{{"status", "error"}, {"error", PollFailureText(status)}});
      case MagicLinkState::authenticated:
        break;
      }
      // An authenticated state does not prove that a session came with it, and the lines below
      // dereference it.
      if (!status.session) {
        reply(Json{{"status", "error"}, {"error", "The sign-in service sent no session."}});
        return;
      }
      env_.accounts->Save(*status.session);
      Log("[Auth] signed in via magic link as " + status.session->userKey, CSLevel::notice);
      Emit("authState", AuthState());
      reply(Json{{"status", "authenticated"},
                 {"user", UserRecord(status.session->user)},
                 {"tenant", TenantRecord(status.session->tenant)}});
    });
  });
  registry_.Add("auth.signOut", [this](const Json&, Reply reply) { SignOut(std::move(reply)); });
}

void AppShell::SignOut(MethodRegistry::Reply reply) {
  // Loaded before Clear, since the user key is still needed afterwards to forget that person's
  // cached machines.
  auto stored = env_.accounts->Load();
  machineRefresh_.Cancel();
  refreshTaskSet_ = false;
  // Cancelling stops the waiting timer, but a fetch may already be under way. Its callback carries
  // the old generation, finds that the number has moved on and drops its result, so no old list
  // returns after sign-out.
  ++refreshGeneration_;
  env_.support->StopReplyPolling();
  env_.accounts->Clear();
  // Written once the session is gone and its requests are cancelled: whatever the program begins
  // after this line goes out without the person's token.
  Log("[Auth] signed out", CSLevel::notice);
  if (stored)
    env_.accounts->ForgetCachedMachines(stored->userKey);
  lastMachines_.clear();
  // Has to follow the clear above: it looks at lastMachines_ to decide whether the time of the
  // empty list starts or ends.
  UpdateEmptyListSince();
  lastMachinesSignature_.clear();
  // Handed to ClearWebsiteData as its completion, so the page is told of the sign-out, and the
  // call is answered, when that step reports back.
  auto finish = [this, alive = std::weak_ptr<int>(alive_), reply] {
    if (alive.expired())
      return;
    Emit("authState", AuthState());
    reply(Json{{"ok", true}});
  };
  env_.accounts->ClearWebsiteData(finish);
}

// The sign-out that starts with the service: ListMachines and RefreshMachines come here on
// token_expired or token_invalid. It ends the refresh loop the way SignOut does, but sends a fixed
// state with a reason, so the page can say why the person is signed out.
void AppShell::SignedOutByService(const std::string& code) {
  machineRefresh_.Cancel();
  refreshTaskSet_ = false;
  ++refreshGeneration_;
  env_.accounts->Clear();
  Log("[Auth] the service refused the stored sign-in (" + code + ") — signed out",
      CSLevel::warning);
  Emit("authState", Json{{"authenticated", false}, {"reason", kTokenRefusedText}});
}

// Keeps the moment at which the list became empty. Further empty results leave it alone, so the
// five minutes in ScheduleRefresh count from the first one; a list with machines resets it. Call
// it after each change to lastMachines_.
void AppShell::UpdateEmptyListSince() {
  if (!lastMachines_.empty())
    emptyListSince_.reset();
  else if (!emptyListSince_)
    emptyListSince_ = env_.clock->MonotonicNow();
}

void AppShell::RegisterMachineMethods() {
  using Reply = MethodRegistry::Reply;
  registry_.Add("machines.list",
                [this](const Json&, Reply reply) { ListMachines(std::move(reply)); });
  registry_.Add("machines.power", [this](const Json& args, Reply reply) {
    PowerAction(StringArgument(args, 0), StringArgument(args, 1), std::move(reply));
  });
}

void AppShell::ListMachines(MethodRegistry::Reply reply) {
  auto session = env_.accounts->Current();
  if (!session) {
    // The page is told to leave its signed-in state as well as being given the error, since it
    // asked for a list without a session.
    Emit("authState", Json{{"authenticated", false}});
    reply(Json{{"ok", false}, {"error", kExpired}});
    return;
  }
  std::weak_ptr<int> alive = alive_;
  env_.machines->Fetch(
      session->accessToken.View(), TraceId(), session->userKey,
      [this, alive, reply](MachineListResult result) {
        if (alive.expired())
          return;
        if (!result.ok) {
          // Only these two codes end the session. Other failures, such as a service that is down,
          // go back to the page as an error and leave the sign-in in place.
          if (result.errorCode == "token_expired" || result.errorCode == "token_invalid")
            SignedOutByService(result.errorCode);
          reply(Json{{"ok", false}, {"error", result.message}, {"code", result.errorCode}});
          return;
        }
        // PowerAction later reads this list to choose its route, so it has to match what the page
        // was shown.
        lastMachines_ = result.machines;
        UpdateEmptyListSince();
        Json records = Json::array();
        for (const auto& machine : lastMachines_)
          records.push_back(MachineRecord(machine));
        // Set here too, so that the first background refresh reports only a difference from this
        // list and does not send the same one again.
        lastMachinesSignature_ = MachineListSignature(records);
        Json answer = ListAnswer(result, std::move(records));
        Emit("machines", answer);
        // Comes after the list and its empty time are updated, because the first pause is worked
        // out from both. Later calls find the loop running and change nothing.
        StartMachineRefresh();
        reply(answer);
      });
}

// Builds the answer and keeps a copy in lastListAnswer_, from which OnSessionNotKept can send the
// list again without a fetch. The notice about the unsaved sign-in goes first, then a space and
// the stale notice if there is one.
Json AppShell::ListAnswer(const MachineListResult& result, Json records) {
  std::string notice = result.staleNotice;
  if (env_.accounts->SessionKeptForThisRunOnly())
    notice = std::string(kSessionNotKeptNotice) + (notice.empty() ? "" : " ") + notice;
  lastListAnswer_ = {{"ok", true},
                     {"machines", std::move(records)},
                     {"stale", result.stale},
                     {"ageSeconds", result.cacheAgeSeconds},
                     {"notice", notice}};
  return lastListAnswer_;
}

void AppShell::OnSessionNotKept() {
  Log("[Auth] the keyring did not keep the session — signed in for this run only");
  // The list on the page says so at once; a list not yet shown says so when it comes.
  if (!lastListAnswer_.is_object())
    return;
  MachineListResult shown;
  shown.stale = lastListAnswer_.value("stale", false);
  shown.cacheAgeSeconds = lastListAnswer_.value("ageSeconds", int64_t{0});
  // A copy, because ListAnswer overwrites lastListAnswer_ while building the new answer.
  Json records = lastListAnswer_["machines"];
  std::string notice = lastListAnswer_.value("notice", std::string());
  // ListAnswer puts the sign-in notice in front by itself; passing on a text that already opens
  // with it would show it twice.
  if (notice.rfind(kSessionNotKeptNotice, 0) != 0)
    shown.staleNotice = notice;
  Emit("machines", ListAnswer(shown, std::move(records)));
}

// Keeps a single loop running however often the list is asked for. The flag stays set between
// rounds and is lowered by the two sign-out paths, after which the next successful list starts a
// new loop.
void AppShell::StartMachineRefresh() {
  if (refreshTaskSet_)
    return;
  refreshTaskSet_ = true;
  ScheduleRefresh();
}

void AppShell::ScheduleRefresh() {
  using namespace std::chrono;
  milliseconds pause = seconds(60);
  // An empty list is asked for more often at first. If it has been empty for 100 seconds the pause
  // is 15 seconds; from 300 seconds on it is 60, the same as for a list with machines.
  if (lastMachines_.empty()) {
    auto since = emptyListSince_.value_or(env_.clock->MonotonicNow());
    pause = env_.clock->MonotonicNow() - since < seconds(300) ? seconds(15) : seconds(60);
  }
  // Captured by value so that the timer can tell whether a sign-out came between its start and its
  // end.
  uint64_t generation = refreshGeneration_;
  std::weak_ptr<int> alive = alive_;
  machineRefresh_ = env_.main->PostAfter(pause, [this, alive, generation] {
    if (alive.expired() || generation != refreshGeneration_)
      return;
    RefreshMachines();
  });
}

// One round of the loop. Each path either calls next, which schedules the following round, or
// returns without it because the session or the shell has ended; a path that forgot next would
// stop the refresh for good while refreshTaskSet_ still blocks a restart.
void AppShell::RefreshMachines() {
  uint64_t generation = refreshGeneration_;
  std::weak_ptr<int> alive = alive_;
  auto next = [this, alive, generation] {
    if (!alive.expired() && generation == refreshGeneration_ && refreshTaskSet_)
      ScheduleRefresh();
  };
  auto session = env_.accounts->Current();
  // The service is asked only while the window is visible and no connection is being made or is
  // open. Otherwise the round is skipped but the next is still scheduled, so refreshing resumes by
  // itself.
  bool idle = !connectFlow_ &&
              env_.stream->Connection().Get().kind == ConnectionKind::disconnected && productUI_ &&
              productUI_->Visible();
  if (!session || !idle)
    return next();
  env_.machines->Fetch(session->accessToken.View(), TraceId(), session->userKey,
                       [this, alive, generation, next](MachineListResult result) {
                         if (alive.expired() || generation != refreshGeneration_)
                           return;
                         if (!result.ok && (result.errorCode == "token_expired" ||
                                            result.errorCode == "token_invalid")) {
                           // The list would go stale under a sign-in nobody accepts.
                           SignedOutByService(result.errorCode);
                           // No next here: SignedOutByService has raised the generation, and the
                           // loop is meant to end.
                           return;
                         }
                         // Any other failure is passed over without a word to the page, which
                         // keeps its last list; the next round tries again.
                         if (result.ok) {
                           Json records = Json::array();
                           for (const auto& machine : result.machines)
                             records.push_back(MachineRecord(machine));
                           std::string signature = MachineListSignature(records);
                           // An unchanged list is neither stored nor sent, which spares the page a
                           // redraw each minute.
                           if (signature != lastMachinesSignature_) {
                             lastMachines_ = result.machines;
                             UpdateEmptyListSince();
                             lastMachinesSignature_ = signature;
                             // The count is taken before the records are moved into ListAnswer
                             // below.
                             Log("[Machines] list changed on refresh — " +
                                 std::to_string(records.size()) + " machine(s)");
                             Emit("machines", ListAnswer(result, std::move(records)));
                           }
                         }
                         next();
                       });
}

// Dots are ordinary characters in a URL, so encoding alone would not neutralise "." or "..", which
// URL handling resolves as steps in the path. An empty text would leave a segment out. These three
// give nullopt, and the caller must not build a route.
std::optional<std::string> EncodePathSegment(const std::string& text) {
  if (text.empty() || text == "." || text == "..")
    return std::nullopt;
  return Platform::PercentEncodedPathSegment(text);
}

namespace {
// Needs a response that has a status, as the last line dereferences it; PowerReply checks that
// first. A body that is not a JSON object counts as an empty one, so the text then comes from the
// status.
std::string PowerFailureText(const ApiResponse& response) {
  Json body = Platform::ParseJson(response.body);
  if (body.is_discarded() || !body.is_object())
    body = Json::object();
  for (const char* key : {"message", "error"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string() && !it->get<std::string>().empty())
      return it->get<std::string>();
  }
  return ServiceRefusalText(*response.status);
}

// Three outcomes: no status means no answer arrived, a status outside 200 to 299 is a refusal, and
// the rest is success. A success with an unreadable body or no message still reads "Command sent",
// since the status alone decides.
Json PowerReply(const ApiResponse& response) {
  if (!response.status)
    return Json{{"ok", false}, {"error", "Couldn't reach Quorvane to send that command."}};
  if (*response.status < 200 || *response.status > 299)
    return Json{{"ok", false}, {"error", PowerFailureText(response)}};
  Json body = Platform::ParseJson(response.body);
  std::string message;
  if (!body.is_discarded() && body.is_object() && body.contains("message") &&
      body["message"].is_string())
    message = body["message"].get<std::string>();
  return Json{{"ok", true}, {"message", message.empty() ? "Command sent" : message}};
}
} // namespace

void AppShell::PowerAction(const std::string& machineUuid, const std::string& action,
                           MethodRegistry::Reply reply) {
  // Only start and restart are passed on; any other word stops here, before a session is looked up
  // or a request is made.
  if (machineUuid.empty() || (action != "start" && action != "restart")) {
    reply(Json{{"ok", false}, {"error", "Unsupported power action."}});
    return;
  }
  auto session = env_.accounts->Current();
  if (!session) {
    reply(Json{{"ok", false}, {"error", kExpired}, {"code", "token_expired"}});
    return;
  }
  // The id is one path segment of the machine route: a "/" or ".." in it cannot reach another
  // route of the service.
  auto segment = EncodePathSegment(machineUuid);
  if (!segment || machineUuid.find("/api/vms/") != std::string::npos) {
    reply(Json{{"ok", false}, {"error", "Refused to address an unowned route."}});
    return;
  }
  std::string machineRoute = "/api/machines/" + *segment + "/power";
  Json body = {{"action", action}};
  // The token waits in one block, zeroed when the last copy of the request goes.
  auto token = std::make_shared<const WipedString>(session->accessToken);
  std::weak_ptr<int> alive = alive_;
  // Kept as a closure because it is used at two points: at once when the machine route is the only
  // choice, or later from the portal's callback. It therefore holds its own copies of the route,
  // body and token, and checks alive again when it runs.
  auto direct = [this, alive, machineRoute, body, token, reply] {
    if (alive.expired())
      return;
    std::string bearer(token->View());
    env_.api->Post(ApiHost::machineManagement, machineRoute, body, bearer, std::nullopt,
                   std::chrono::seconds(20), [alive, reply](ApiResponse response) {
                     if (!alive.expired())
                       reply(PowerReply(response));
                   });
    WipeString(bearer);
  };
  // The portal route names no machine: it powers the user's one machine. With several (or an
  // id outside the last list) only the machine route addresses the right one.
  bool onlyMachine = lastMachines_.size() == 1 && lastMachines_[0].machineUuid == machineUuid;
  if (!onlyMachine) {
    direct();
    return;
  }
  std::string bearer(token->View());
  // With one listed machine, and that one the target, the portal route is tried first. The uuid is
  // not part of this request.
  env_.api->Post(ApiHost::portal, "/api/machines/my-machine/power", body, bearer, TraceId(),
                 std::chrono::seconds(20), [alive, reply, direct](ApiResponse response) {
                   if (alive.expired())
                     return;
                   // Only a 404 leads to the second route. A missing answer does not, as the
                   // command may have arrived and would then be sent twice; other refusals go to
                   // the page as they are.
                   if (response.status && *response.status == 404) {
                     direct();
                     return;
                   }
                   reply(PowerReply(response));
                 });
  // This plain copy served only the call above. The shared token remains for direct, which may
  // still need it after a 404.
  WipeString(bearer);
}

} // namespace Quorvane::Shell
