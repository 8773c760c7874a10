/*
 * Plays the server side of an OAuth code sign-in with PKCE. Authorize() parks the request's state
 * and challenge in pending_ under a new session name, Pick() trades that session for a one-time
 * code in codes_, Token() trades the code for an access token in tokens_, and Me() and
 * EmailForToken() turn the token back into an account. Accounts pass through these steps as
 * indexes into accounts_, which is only appended to, so an index stays good. The four handlers
 * hold mutex_ from their first use of this state to their return, so a script set by a test
 * applies to a whole answer.
 */
#include "lab/accounts/LabIdentityProvider.h"

#include <glib.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <random>

namespace Quorvane::Lab {

namespace {
// Pluses become spaces before the percent-decoding, so an escaped plus survives: "a+b%2Bc" gives
// "a b+c". GLib returns null for a malformed escape, which becomes an empty string here.
std::string Unescape(const std::string& text) {
  std::string plus = text;
  for (char& c : plus)
    if (c == '+')
      c = ' ';
  char* raw = g_uri_unescape_string(plus.c_str(), nullptr);
  std::string out = raw ? raw : "";
  g_free(raw);
  return out;
}
// Escapes all but the unreserved URL characters, non-ASCII bytes included, so a value can't end
// its query parameter early: a space becomes "%20" and "&" becomes "%26".
std::string Escape(const std::string& text) {
  char* raw = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = raw;
  g_free(raw);
  return out;
}
// Covers element text and double-quoted attributes, the two places the pages put such values. The
// std::string in the last branch makes the whole conditional a std::string, so the literals
// convert to it.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : text)
    out += c == '<'   ? "&lt;"
           : c == '>' ? "&gt;"
           : c == '&' ? "&amp;"
           : c == '"' ? "&quot;"
                      : std::string(1, c);
  return out;
}
// The PKCE challenge of a verifier: SHA-256, then base64 in the URL alphabet without padding. 32
// digest bytes give 44 base64 characters, the last of them "=", so the result has 43, the length
// Authorize() asks of a challenge.
std::string S256(const std::string& verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
  gchar* b64 = g_base64_encode(digest, sizeof digest);
  std::string out = b64;
  g_free(b64);
  for (char& c : out)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  return out;
}
// The field holding the keyboard shows a ring of the page's own colour, the web view's default
// ring as drawn over white: what watches the page for it does not depend on the web view's
// version or the desktop's accent colour.
HttpsReply Page(int status, const std::string& body) {
  HttpsReply r = HttpsReply::Html(
      "<!doctype html><html><head><style>input:focus{outline:3px solid #5d9de9}</style></head>"
      "<body>" +
      body + "</body></html>");
  r.status = status;
  return r;
}
HttpsReply Redirect(const std::string& to) {
  HttpsReply r = HttpsReply::Status(302);
  r.headers.emplace_back("Location", to);
  return r;
}
} // namespace

std::map<std::string, std::string> LabFormItems(const std::string& text) {
  std::map<std::string, std::string> items;
  size_t start = 0;
  // For "a=1&b" the first round stores a -> "1" and moves start past the "&"; the second finds no
  // further "&", stores b with an empty value and ends the loop. Empty text gives an empty map.
  while (start < text.size()) {
    size_t end = text.find('&', start);
    std::string item = text.substr(start, end == std::string::npos ? end : end - start);
    // Only the first "=" splits, so a value may hold more of them. Splitting comes before
    // decoding, so an escaped "&" or "=" stays part of its name or value.
    size_t eq = item.find('=');
    items.emplace(Unescape(item.substr(0, eq)),
                  eq == std::string::npos ? "" : Unescape(item.substr(eq + 1)));
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return items;
}

// options_ is declared before server_ and so is ready when the server takes its paths; the
// parameter has been moved from by then. The routes capture this, so the object must stay in place
// while the server can call them.
LabIdentityProvider::LabIdentityProvider(Options options)
    : options_(std::move(options)), server_({options_.certFile, options_.keyFile}) {
  server_.Route("/common/oauth2/v2.0/authorize",
                [this](const HttpsRequest& r) { return Authorize(r); });
  server_.Route("/common/oauth2/pick", [this](const HttpsRequest& r) { return Pick(r); });
  server_.Route("/common/oauth2/v2.0/token", [this](const HttpsRequest& r) { return Token(r); });
  server_.Route("/common/oauth2/nativeclient",
                [](const HttpsRequest&) { return Page(200, "Signed in."); });
  server_.Route("/v1.0/me", [this](const HttpsRequest& r) { return Me(r); });
  server_.Route("/off-list", [](const HttpsRequest&) { return Page(200, "elsewhere"); });
}

bool LabIdentityProvider::Start(std::string* error) {
  return server_.Start(error);
}
void LabIdentityProvider::Stop() {
  server_.Stop();
}

void LabIdentityProvider::AddAccount(Account account) {
  Platform::MutexLock lock(mutex_);
  accounts_.push_back(std::move(account));
}
void LabIdentityProvider::ChooseAutomatically(std::optional<size_t> account) {
  Platform::MutexLock lock(mutex_);
  autoChoose_ = account;
}
// Each call replaces both values: leaving out the address clears the one set before.
void LabIdentityProvider::SetPageScript(PageScript script, std::string offListUrl) {
  Platform::MutexLock lock(mutex_);
  page_ = script;
  offListUrl_ = std::move(offListUrl);
}
void LabIdentityProvider::SetTokenScript(TokenScript script) {
  Platform::MutexLock lock(mutex_);
  token_ = script;
}
std::string LabIdentityProvider::LastAccessToken() const {
  Platform::MutexLock lock(mutex_);
  return lastToken_;
}
std::optional<std::string> LabIdentityProvider::EmailForToken(const std::string& token) const {
  Platform::MutexLock lock(mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end())
    return std::nullopt;
  return accounts_[it->second].email;
}
// Entries are never removed from tokens_, so this counts all successful exchanges, including those
// answered with an empty token.
size_t LabIdentityProvider::TokensIssued() const {
  Platform::MutexLock lock(mutex_);
  return tokens_.size();
}

HttpsReply LabIdentityProvider::Authorize(const HttpsRequest& request) {
  // Indexing the map yields an empty string for an absent parameter, so absent and empty ones fail
  // alike in the checks below. The first mismatch names the problem.
  auto q = LabFormItems(request.query);
  const char* problem = nullptr;
  if (q["client_id"] != options_.clientId)
    problem = "unknown client";
  else if (q["response_type"] != "code")
    problem = "response_type";
  else if (q["redirect_uri"] != RedirectUri())
    problem = "redirect_uri";
  else if (q["scope"] != "openid profile email User.Read")
    problem = "scope";
  else if (q["state"].empty())
    problem = "state";
  else if (q["code_challenge"].size() != 43 || q["code_challenge_method"] != "S256")
    problem = "code_challenge";
  if (problem)
    return Page(400, std::string("Bad request: ") + problem);
  Platform::MutexLock lock(mutex_);
  // Scripts act only on a request that passed the checks, so a malformed query still shows its 400
  // page. The wrongState script is left to Pick(), and the two off-list ones add to the list page
  // below.
  switch (page_) {
  case PageScript::hang:
    return HttpsReply::Hang();
  case PageScript::errorRedirect:
    return Redirect(RedirectUri() + "?error=access_denied&error_description=" +
                    Escape("The user said no.") + "&state=" + Escape(q["state"]));
  default:
    break;
  }
  // Each page load gets its own session. counter_ also numbers codes and tokens, so a first
  // sign-in may run "s1", "code-2-...", "idp-3-...".
  std::string session = "s" + std::to_string(++counter_);
  pending_[session] = {q["state"], q["code_challenge"]};
  // The form first: a person's first Tab from the page's top reaches the address field.
  std::string list = "<h1>Sign in</h1><form method=\"post\" action=\"/common/oauth2/pick\">"
                     "<input type=\"hidden\" name=\"session\" value=\"" +
                     session +
                     "\"><label>E-mail <input id=\"email\" name=\"email\" type=\"email\">"
                     "</label> <button id=\"next\" type=\"submit\">Sign in</button></form>"
                     "<h2>Or pick an account</h2><ul>";
  for (size_t i = 0; i < accounts_.size(); ++i)
    list += "<li><a id=\"acct-" + std::to_string(i) +
            "\" href=\"/common/oauth2/pick?session=" + session +
            "&amp;account=" + std::to_string(i) + "\">" + Html(accounts_[i].email) + "</a></li>";
  list += "</ul>";
  if (page_ == PageScript::offListFrame)
    list += "<iframe src=\"" + Html(offListUrl_) + "\"></iframe>";
  // Dumping the address as JSON yields a quoted and escaped string literal that the script can use
  // as it is.
  if (page_ == PageScript::offListWindow)
    list += "<script>window.open(" + nlohmann::json(offListUrl_).dump() + ");</script>";
  // The script clicks the link whose id carries the account's index, so the automatic choice takes
  // the same path through Pick() as a person's.
  if (autoChoose_)
    list += "<script>setTimeout(function(){document.getElementById('acct-" +
            std::to_string(*autoChoose_) + "').click();}, 50);</script>";
  return Page(200, list);
}

HttpsReply LabIdentityProvider::Pick(const HttpsRequest& request) {
  // The form posts its fields in the body, while the account links carry theirs in the query.
  auto q = LabFormItems(request.method == "POST" ? request.body : request.query);
  Platform::MutexLock lock(mutex_);
  auto it = pending_.find(q["session"]);
  size_t account = std::strtoul(q["account"].c_str(), nullptr, 10);
  if (q.count("email")) { // the form: the typed address, in any case
    const std::string typed = q["email"];
    // The list's size stands for "no match", as no account has that index.
    account = accounts_.size();
    for (size_t i = 0; i < accounts_.size(); ++i)
      if (g_ascii_strcasecmp(accounts_[i].email.c_str(), typed.c_str()) == 0)
        account = i;
    // This answer leaves the session pending, so another address can be tried with it. An unknown
    // session falls through to the 400 below instead.
    if (it != pending_.end() && account == accounts_.size())
      return Page(404, "No account with that address: <b id=\"typed\">" + Html(typed) + "</b>");
  }
  if (it == pending_.end() || account >= accounts_.size())
    return Page(400, "No such sign-in.");
  std::string code =
      "code-" + std::to_string(++counter_) + "-" + std::to_string(std::random_device()());
  codes_[code] = {account, it->second.second, RedirectUri()};
  // The swapped state reaches the client beside a valid code, so only the client's own comparison
  // of states can catch it.
  std::string state = page_ == PageScript::wrongState ? "not-the-state" : it->second.first;
  // The state and challenge have been copied out by now; erasing ends the session, so the same
  // page can't yield a second code.
  pending_.erase(it);
  return Redirect(RedirectUri() + "?code=" + Escape(code) + "&state=" + Escape(state));
}

HttpsReply LabIdentityProvider::Token(const HttpsRequest& request) {
  auto refuse = [](const char* error, const char* description) {
    return HttpsReply::Json(
        400, nlohmann::json{{"error", error}, {"error_description", description}}.dump());
  };
  // The content type must match exactly: a missing header, or one with a charset added, is
  // refused.
  if (request.method != "POST" ||
      request.Header("Content-Type") != "application/x-www-form-urlencoded")
    return refuse("invalid_request", "POST a form.");
  auto f = LabFormItems(request.body);
  Platform::MutexLock lock(mutex_);
  // This script answers before the code is looked up, so the code remains usable once the script
  // is reset.
  if (token_ == TokenScript::invalidGrant)
    return HttpsReply::Json(400, R"({"error":"invalid_grant"})");
  if (f["client_id"] != options_.clientId)
    return refuse("invalid_client", "Unknown client.");
  if (f["grant_type"] != "authorization_code")
    return refuse("unsupported_grant_type", "Only codes.");
  auto grant = codes_.find(f["code"]);
  if (grant == codes_.end())
    return refuse("invalid_grant", "The code is unknown or used.");
  // A copy, because erasing the entry ends the life of what the iterator points to.
  Grant g = grant->second;
  codes_.erase(grant); // one use, whatever follows
  if (f["redirect_uri"] != g.redirectUri)
    return refuse("invalid_grant", "The redirect address differs.");
  if (S256(f["code_verifier"]) != g.challenge)
    return refuse("invalid_grant", "The verifier does not match the challenge.");
  std::string token =
      "idp-" + std::to_string(++counter_) + "-" + std::to_string(std::random_device()());
  tokens_[token] = g.account;
  // Recorded before the emptyToken script blanks the answer, so LastAccessToken() and
  // EmailForToken() know the token even when the client got none.
  lastToken_ = token;
  if (token_ == TokenScript::emptyToken)
    token.clear();
  return HttpsReply::Json(
      200, nlohmann::json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}}
               .dump());
}

HttpsReply LabIdentityProvider::Me(const HttpsRequest& request) {
  auto bearer = request.Header("Authorization").value_or("");
  Platform::MutexLock lock(mutex_);
  // The scheme is matched as a prefix, case included, and its 7 characters are cut off to leave
  // the token.
  auto it = bearer.rfind("Bearer ", 0) == 0 ? tokens_.find(bearer.substr(7)) : tokens_.end();
  if (it == tokens_.end())
    return HttpsReply::Json(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
  const auto& a = accounts_[it->second];
  nlohmann::json me = {{"id", a.id}, {"mail", a.email}, {"userPrincipalName", a.email}};
  // An account without a display name has the field left out, not sent empty.
  if (!a.displayName.empty())
    me["displayName"] = a.displayName;
  return HttpsReply::Json(200, me.dump());
}

} // namespace Quorvane::Lab
