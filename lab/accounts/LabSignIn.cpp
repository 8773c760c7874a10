/*
 * Signs lab users in by an e-mailed link or by a Microsoft identity. For a link, Request() records
 * a pending token, the test or MailboxOpen() opens it, and Token(), polled by the client, then
 * answers with a session and drops the link. Microsoft() does it in one request, by asking whom
 * the provider's token was issued for. Both end in SessionAnswer(), and both find the user by
 * lower-cased address, the form in which users_, links_ and identities_ are filled.
 */
#include "lab/accounts/LabSignIn.h"

#include <algorithm>
#include <random>

namespace Quorvane::Lab {

namespace {
std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that a plain
  // char may hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}
bool IsJsonBody(const HttpsRequest& request) {
  auto type = request.Header("Content-Type");
  // A prefix test, so "application/json; charset=utf-8" passes as well.
  return type && type->rfind("application/json", 0) == 0;
}
std::optional<nlohmann::json> BodyObject(const HttpsRequest& request) {
  // Malformed JSON comes back as a discarded value, not an exception, so callers see it as
  // nullopt, like a body that is no object.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return std::nullopt;
  return body;
}
// A missing key and a value that is no string both give an empty string, so callers need only one
// test for either.
std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
} // namespace

LabSignIn::LabSignIn(LabAccounts& accounts) : accounts_(accounts) {
  auto& https = accounts_.Https();
  https.Route(kRequestPath, [this](const HttpsRequest& r) { return Request(r); });
  https.RoutePrefix(kTokenPrefix, [this](const HttpsRequest& r) { return Token(r); });
  https.Route(kMicrosoftPath, [this](const HttpsRequest& r) { return Microsoft(r); });
  https.Route(kMailboxOpenPath, [this](const HttpsRequest& r) { return MailboxOpen(r); });
}

// Walks sent_ from the back for the address's latest link that is still pending. After two
// requests for one address, the first call opens the second link and the next call opens the
// first. Tokens remain in sent_ after their link has been used, hence the lookup in links_.
bool LabSignIn::OpenNewestLink(const std::string& email) {
  Platform::MutexLock lock(mutex_);
  const std::string address = Lower(email);
  for (auto token = sent_.rbegin(); token != sent_.rend(); ++token) {
    auto link = links_.find(*token);
    if (link != links_.end() && link->second.second == address &&
        link->second.first == LinkState::pending) {
      link->second.first = LinkState::opened;
      return true;
    }
  }
  return false;
}

HttpsReply LabSignIn::MailboxOpen(const HttpsRequest& request) {
  if (request.method != "POST")
    return HttpsReply::Json(405, LabRefusal("method_not_allowed", "Use POST."));
  auto body = BodyObject(request);
  if (!body || Text(*body, "email").empty())
    return HttpsReply::Json(400, LabRefusal("bad_request", "An e-mail address is needed."));
  // OpenNewestLink() takes mutex_ itself, so this handler must not hold it here.
  if (!OpenNewestLink(Text(*body, "email")))
    return HttpsReply::Json(404, LabRefusal("not_found", "No link is waiting for that address."));
  return HttpsReply::Json(200, R"({"opened":true})");
}

void LabSignIn::AddUser(const std::string& email, const std::string& userId) {
  Platform::MutexLock lock(mutex_);
  users_[Lower(email)] = userId;
}

// Set without the lock, as Microsoft() also reads it without, so call this before requests can
// arrive.
void LabSignIn::SetIdentityProvider(
    std::function<std::optional<std::string>(const std::string&)> email) {
  providerEmail_ = std::move(email);
}

// Serves one request only: Request() clears it on use, and an empty value means a generated token.
void LabSignIn::SetNextRequestToken(const std::string& token) {
  Platform::MutexLock lock(mutex_);
  nextToken_ = token;
}

void LabSignIn::SetLinkState(const std::string& requestToken, LinkState state) {
  Platform::MutexLock lock(mutex_);
  // A token not known yet gets an entry without an address. If Request() later hands out that same
  // token, it resets the entry to pending.
  links_[requestToken].first = state;
}

void LabSignIn::SetAnswerEmptyToken(bool on) {
  Platform::MutexLock lock(mutex_);
  emptyToken_ = on;
}

void LabSignIn::SetTokenLifetime(double seconds) {
  Platform::MutexLock lock(mutex_);
  tokenLifetime_ = seconds;
}

// An entry here takes precedence over what the identity provider says about the same token.
void LabSignIn::AddIdentityToken(const std::string& msAccessToken, const std::string& email) {
  Platform::MutexLock lock(mutex_);
  identities_[msAccessToken] = Lower(email);
}

void LabSignIn::SetPendingApproval(bool on) {
  Platform::MutexLock lock(mutex_);
  pendingApproval_ = on;
}

// Reads tokenLifetime_, so callers hold mutex_. Each call issues a new access token from the
// account service, even if the caller then blanks it.
nlohmann::json LabSignIn::SessionAnswer(const std::string& userId, const std::string& email) {
  return {{"access_token", accounts_.IssueAccessToken(userId, tokenLifetime_)},
          {"user", {{"id", userId}, {"email", email}}},
          {"tenant", accounts_.Tenant()}};
}

HttpsReply LabSignIn::Request(const HttpsRequest& request) {
  if (request.method != "POST")
    return HttpsReply::Json(405, LabRefusal("method_not_allowed", "Use POST."));
  auto body = BodyObject(request);
  if (!IsJsonBody(request) || !body || Text(*body, "email").empty())
    return HttpsReply::Json(400, LabRefusal("bad_request", "An e-mail address is needed."));
  std::string email = Lower(Text(*body, "email"));
  Platform::MutexLock lock(mutex_);
  // Taken after the checks above, so a refused request does not use up the scripted token.
  std::string token = nextToken_;
  nextToken_.clear();
  if (token.empty()) {
    std::random_device random;
    token = "rq-" + std::to_string(++issued_) + "-" + std::to_string(random());
  }
  // The address isn't looked up in users_ here: an unknown one gets a token too, and Token()
  // refuses it only once the link is opened.
  links_[token] = {LinkState::pending, email};
  sent_.push_back(token);
  return HttpsReply::Json(200, nlohmann::json{{"requestToken", token}}.dump());
}

HttpsReply LabSignIn::Token(const HttpsRequest& request) {
  if (request.method != "GET")
    return HttpsReply::Json(405, LabRefusal("method_not_allowed", "Use GET."));
  if (request.Header("Authorization") || request.Header("X-Quorvane-Trace-Id"))
    return HttpsReply::Json(400, LabRefusal("bad_request", "No bearer or trace header here."));
  // The server hands over the path with its escapes decoded: what follows the prefix is the
  // token as the client meant it.
  std::optional<std::string> token = request.path.substr(std::string(kTokenPrefix).size());
  Platform::MutexLock lock(mutex_);
  auto link = token ? links_.find(*token) : links_.end();
  if (link == links_.end())
    return HttpsReply::Json(404, LabRefusal("not_found", "No such sign-in request."));
  // The three refusals leave the link in place, so the client can go on polling and see a later
  // change of state.
  switch (link->second.first) {
  case LinkState::pending:
    return HttpsReply::Json(202, R"({"status":"pending"})");
  case LinkState::denied:
    return HttpsReply::Json(403, R"({"status":"denied"})");
  case LinkState::expired:
    return HttpsReply::Json(410, R"({"status":"expired"})");
  case LinkState::opened:
    break;
  }
  // A reference into the link's entry, so the answer has to be built before the erase below.
  const std::string& email = link->second.second;
  auto user = users_.find(email);
  // The link is kept here, so a poll after AddUser() can still succeed.
  if (user == users_.end())
    return HttpsReply::Json(404, LabRefusal("not_found", "No such user."));
  nlohmann::json answer = SessionAnswer(user->second, email);
  // Only the token is blanked; user and tenant stay in the answer and the link is used up as
  // usual.
  if (emptyToken_)
    answer["access_token"] = "";
  links_.erase(link); // a link signs in once
  return HttpsReply::Json(200, answer.dump());
}

HttpsReply LabSignIn::Microsoft(const HttpsRequest& request) {
  if (request.method != "POST")
    return HttpsReply::Json(405, LabRefusal("method_not_allowed", "Use POST."));
  if (request.Header("Authorization") || request.Header("X-Quorvane-Trace-Id"))
    return HttpsReply::Json(400, LabRefusal("bad_request", "No bearer or trace header here."));
  auto body = BodyObject(request);
  if (!IsJsonBody(request) || !body)
    return HttpsReply::Json(400, LabRefusal("bad_request", "A JSON body is needed."));
  // All four must be present as strings, though only the address and the access token are used
  // further on.
  for (const char* key : {"email", "msId", "name", "msAccessToken"})
    if (!body->contains(key) || !(*body)[key].is_string())
      return HttpsReply::Json(400, LabRefusal("bad_request", std::string("Missing ") + key));
  const std::string token = Text(*body, "msAccessToken");
  // The provider is asked before mutex_ is taken, so its own locking never nests inside this one.
  std::optional<std::string> issuedFor = providerEmail_ ? providerEmail_(token) : std::nullopt;
  Platform::MutexLock lock(mutex_);
  if (auto known = identities_.find(token); known != identities_.end())
    issuedFor = known->second;
  // The address in the body must be the one the token was issued for, in any case; a token nobody
  // knows leaves issuedFor empty and is refused as well.
  if (!issuedFor || Lower(*issuedFor) != Lower(Text(*body, "email")))
    return HttpsReply::Json(401, R"({"error":"The identity was not accepted."})");
  // Checked after the identity but before the user lookup, so an accepted identity without an
  // account also gets this answer while the script is on.
  if (pendingApproval_)
    return HttpsReply::Json(
        403, R"({"status":"pending_approval","message":"Your organisation awaits approval."})");
  auto user = users_.find(Lower(*issuedFor));
  if (user == users_.end())
    return HttpsReply::Json(404, R"({"message":"No account for this identity."})");
  return HttpsReply::Json(200, SessionAnswer(user->second, Lower(*issuedFor)).dump());
}

} // namespace Quorvane::Lab
