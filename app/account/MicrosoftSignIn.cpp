/*
 * Signs a user in to Microsoft with an authorization code and PKCE. SignIn makes a fresh verifier
 * and state and opens the authorize page in the presenter's window; the window's events lead to
 * HandleRedirect, which recognises the redirect and hands its code or error to Finish. Finish
 * settles an attempt once: an error goes straight to the caller, a code goes to AfterCode, which
 * exchanges it for a token and reads the Graph profile on the worker, then posts the result to the
 * main executor. Later events of a settled or replaced attempt are ignored.
 */
#include "app/account/MicrosoftSignIn.h"
#include "app/account/SecretMember.h"

#include "platform/core/JsonText.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace Quorvane::Account {

namespace {
std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos)
    return {};
  size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// GLib returns null for a malformed escape or an escaped NUL, which becomes none here. Otherwise
// the text is GLib's allocation and must be freed once copied.
std::optional<std::string> Unescape(const std::string& text) {
  char* raw = g_uri_unescape_string(text.c_str(), nullptr);
  if (!raw)
    return std::nullopt;
  std::string out = raw;
  g_free(raw);
  return out;
}

// A missing key, a null and a number all give the fallback, but an empty string is a string and is
// returned as it is.
std::string TextOr(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool HasText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}
} // namespace

// The origins and the client id are fixed when the program is built. The listed hosts are the ones
// a kiosk session may visit without any entry from an administrator.
SignInEndpoints SignInEndpoints::Compiled() {
  SignInEndpoints e;
  e.loginOrigin = QV_SIGNIN_LOGIN_ORIGIN;
  e.graphOrigin = QV_SIGNIN_GRAPH_ORIGIN;
  e.clientId = QV_SIGNIN_CLIENT_ID;
  e.fixedHosts = {"login.microsoftonline.com", "login.microsoft.com", "login.live.com"};
  return e;
}

std::string MicrosoftAuthError::Description() const {
  switch (kind) {
  case Kind::authorizationFailed:
  case Kind::transfer:
    return text;
  case Kind::tokenExchangeFailed:
    return "Microsoft did not complete sign-in: " + text;
  case Kind::graphFailed:
    return "Could not read your Microsoft profile: " + text;
  case Kind::cancelled:
    return "Sign-in was cancelled.";
  // Leaves the switch for the shared text below, which also gives the function a return for every
  // path.
  case Kind::stateMismatch:
    break;
  }
  return "Security validation failed. Start sign-in again.";
}

std::optional<UrlParts> UrlParts::Parse(const std::string& url) {
  // Keeps the percent escapes in each part. QueryItems relies on this: it must split at "&" and
  // "=" before decoding, or an escaped "%26" inside a value would cut that value in two.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri)
    return std::nullopt;
  UrlParts p;
  p.scheme = Lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  p.host = Lower(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
  p.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  p.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  // GLib gives -1 when the address names no port; EffectivePort turns that into the scheme's
  // default.
  p.port = g_uri_get_port(uri);
  g_uri_unref(uri);
  return p;
}

int UrlParts::EffectivePort() const {
  if (port >= 0)
    return port;
  return scheme == "https" ? 443 : scheme == "http" ? 80 : -1;
}

// Splits first and decodes each piece afterwards. "a=1&b&a=2" gives a = "1" and b = "", and the
// second a is ignored. An item whose name or value cannot be decoded is left out, and the rest are
// kept.
std::map<std::string, std::string> UrlParts::QueryItems() const {
  std::map<std::string, std::string> items;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    std::string item = query.substr(start, end == std::string::npos ? end : end - start);
    size_t eq = item.find('=');
    auto name = Unescape(item.substr(0, eq));
    auto value = Unescape(eq == std::string::npos ? "" : item.substr(eq + 1));
    if (name && value)
      items.emplace(*name, *value); // emplace keeps the first of a repeated name
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return items;
}

MicrosoftSignIn::MicrosoftSignIn(Environment env) : env_(std::move(env)) {}

MicrosoftSignIn::~MicrosoftSignIn() {
  *alive_ = false;
  if (!settled_)
    env_.presenter->Close();
}

std::string MicrosoftSignIn::FormEncode(const std::string& text) {
  // "." and ".." come out escaped, which a form or query reads back unchanged.
  return AuthSystemClient::EncodePathSegment(text);
}

// Only the challenge goes into the address; the verifier stays in pkce_ until ExchangeCode sends
// it. Names are plain literals, while each value is encoded, since the redirect address and the
// scope contain characters that a query cannot carry as they are.
std::string MicrosoftSignIn::AuthorizationUrl(const Pkce& pkce, const std::string& state) const {
  const auto& e = env_.endpoints;
  std::string url = e.AuthorizeUrl();
  const std::pair<const char*, std::string> items[] = {{"client_id", e.clientId},
                                                       {"response_type", "code"},
                                                       {"redirect_uri", e.RedirectUri()},
                                                       {"scope", kScope},
                                                       {"state", state},
                                                       {"prompt", "select_account"},
                                                       {"response_mode", "query"},
                                                       {"code_challenge", pkce.challenge},
                                                       {"code_challenge_method", pkce.method}};
  char separator = '?';
  for (const auto& [name, value] : items) {
    url += separator;
    url += std::string(name) + "=" + FormEncode(value);
    separator = '&';
  }
  return url;
}

// No value means no kiosk session and no limit on hosts. An empty list is different: it keeps the
// limit on and leaves only the fixed hosts.
void MicrosoftSignIn::SetKioskExtraHosts(std::optional<std::vector<std::string>> hosts) {
  if (hosts) {
    // What an administrator typed: spaces and capitals are no part of a host name, and an empty
    // entry would otherwise match every host that ends in ".".
    std::vector<std::string> cleaned;
    for (const auto& h : *hosts)
      if (auto t = Lower(Trim(h)); !t.empty())
        cleaned.push_back(t);
    hosts = std::move(cleaned);
  }
  kioskExtraHosts_ = std::move(hosts);
}

bool MicrosoftSignIn::IsAllowedSignInUrl(const std::string& url) const {
  if (!kioskExtraHosts_)
    return true;
  auto parts = UrlParts::Parse(url);
  if (!parts)
    return false;
  // Pages such as about:blank have no host, so they have to pass before the https and host check
  // below.
  if (parts->scheme == "about")
    return true;
  if (parts->scheme != "https" || parts->host.empty())
    return false;
  const auto& fixed = env_.endpoints.fixedHosts;
  if (std::find(fixed.begin(), fixed.end(), parts->host) != fixed.end())
    return true;
  // An entry admits its own host and the hosts below it, at a dot only: "corp.example" admits
  // "login.corp.example" but not "mycorp.example". The size check comes first so that the
  // subtractions cannot wrap.
  for (const auto& entry : *kioskExtraHosts_) {
    const auto& host = parts->host;
    if (host == entry || (host.size() > entry.size() &&
                          host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
                          host[host.size() - entry.size() - 1] == '.'))
      return true;
  }
  return false;
}

// Returns true when the address was the redirect and the attempt has been finished with it, so the
// caller must not load it. False leaves it to be treated as an ordinary page.
bool MicrosoftSignIn::HandleRedirect(const std::string& url) {
  auto parts = UrlParts::Parse(url);
  auto redirect = UrlParts::Parse(env_.endpoints.RedirectUri());
  // The whole address must be the redirect's: a prefix would let
  // "https://login.host/common/oauth2/nativeclient.evil.example/" or a longer path through.
  if (!parts || !redirect || parts->scheme != redirect->scheme || parts->host != redirect->host ||
      parts->EffectivePort() != redirect->EffectivePort() || parts->path != redirect->path)
    return false;
  auto items = parts->QueryItems();
  // An error answer carries no code, so it has to be looked for first. The description is
  // preferred as the message, with the bare error as its substitute.
  if (auto error = items.find("error"); error != items.end()) {
    auto description = items.find("error_description");
    env_.log("[Auth] Microsoft returned an authorization error: " + error->second);
    Finish(MicrosoftAuthError{MicrosoftAuthError::Kind::authorizationFailed,
                              description != items.end() ? description->second : error->second});
    return true;
  }
  // Without a code there is nothing to settle, so the attempt stays open.
  auto code = items.find("code");
  if (code == items.end() || code->second.empty())
    return false;
  auto state = items.find("state");
  // The state must be present and equal to the one made for this attempt; an empty expected state
  // matches nothing. On a mismatch the code is dropped and the attempt ends.
  if (state != items.end() && !expectedState_.empty() && state->second == expectedState_) {
    env_.log("[Auth] authorization code received");
    Finish(code->second);
  } else {
    env_.log("[Auth] state mismatch on the Microsoft redirect");
    Finish(MicrosoftAuthError{MicrosoftAuthError::Kind::stateMismatch, {}});
  }
  return true;
}

bool MicrosoftSignIn::OnNavigation(const std::string& url, SignInPresenter::Frame) {
  // Comes before the host check, so the redirect is recognised whatever the kiosk list holds.
  if (HandleRedirect(url))
    return false;
  // In a kiosk session every frame is checked: a sub-frame could otherwise show any site.
  if (!IsAllowedSignInUrl(url)) {
    auto parts = UrlParts::Parse(url);
    // Only the host, or failing that the scheme, is logged, which keeps the address's query out of
    // the log.
    std::string what = parts && !parts->host.empty()     ? parts->host
                       : parts && !parts->scheme.empty() ? parts->scheme
                                                         : "?";
    env_.log("[Auth] kiosk: sign-in window refused " + what);
    return false;
  }
  return true;
}

void MicrosoftSignIn::SignIn(std::function<void(Result)> done) {
  // An attempt still open is cancelled first, so its caller gets an answer before its callback,
  // verifier and state are replaced.
  if (!settled_)
    Finish(MicrosoftAuthError{MicrosoftAuthError::Kind::cancelled, {}});
  pkce_ = Pkce::Make();
  expectedState_ = RandomUrlSafe(24);
  settled_ = false;
  pending_ = std::move(done);
  // Each attempt has its own number, and the events below keep a copy, so a late event from an
  // earlier window cannot act on this attempt.
  uint64_t generation = ++generation_;
  std::string url = AuthorizationUrl(pkce_, expectedState_);
  SignInPresenter::Events events;
  std::weak_ptr<bool> alive = alive_;
  // The order matters: the weak pointer is tested before any member is read, because the object
  // may be gone when an event arrives.
  auto current = [this, alive, generation] {
    return !alive.expired() && generation == generation_ && !settled_;
  };
  events.decideNavigation = [this, current](const std::string& u, SignInPresenter::Frame f) {
    return !current() || OnNavigation(u, f);
  };
  events.newWindow = [this, current](const std::string& u) {
    if (current())
      env_.presenter->Load(u);
  };
  // Catches a redirect that is first seen as a response. A recognised redirect answers false, so
  // its page is not shown.
  events.decideResponse = [this, current](const std::string& u) {
    return !current() || !HandleRedirect(u);
  };
  events.loadFailed = [this, current](bool cancelled, int code, const std::string& description) {
    // A cancelled load is not a failure of the sign-in, so the window stays open and the attempt
    // goes on.
    if (cancelled || !current())
      return;
    env_.log("[Auth] sign-in page failed to load: " + std::to_string(code));
    Finish(MicrosoftAuthError{MicrosoftAuthError::Kind::authorizationFailed, description});
  };
  events.closed = [this, current] {
    if (current())
      Finish(MicrosoftAuthError{MicrosoftAuthError::Kind::cancelled, {}});
  };
  env_.presenter->Open(url, std::move(events));
  env_.log("[Auth] Microsoft sign-in window opened");
}

void MicrosoftSignIn::Finish(std::variant<std::string, MicrosoftAuthError> result) {
  // Makes a second result harmless: the first one wins, and without a waiting callback there is
  // nothing to settle.
  if (settled_ || !pending_)
    return;
  // Set before the window is closed, so a closed event raised by Close() finds the attempt settled
  // and does not report a cancellation.
  settled_ = true;
  env_.presenter->Close();
  if (auto* error = std::get_if<MicrosoftAuthError>(&result)) {
    // The callback is moved out before it runs, because it may start another sign-in, which stores
    // a new one. No member is touched after the call.
    auto done = std::move(pending_);
    pending_ = nullptr;
    return done(*error);
  }
  AfterCode(std::get<std::string>(result));
}

void MicrosoftSignIn::AfterCode(std::string code) {
  // The window is gone; the two requests run on the worker and the result comes back here.
  auto done = std::move(pending_);
  pending_ = nullptr;
  // The job works from these copies and not from the members, since the object may be destroyed or
  // start another sign-in meanwhile. The HTTP client and the main executor are held as plain
  // pointers, so both must outlive the job.
  Platform::HttpClient* http = env_.http;
  SignInEndpoints endpoints = env_.endpoints;
  LogSink log = env_.log;
  Platform::MainExecutor* main = env_.main;
  std::string verifier = pkce_.verifier;
  std::weak_ptr<bool> alive = alive_;
  env_.worker->Post([=, code = std::move(code), done = std::move(done)]() mutable {
    // The inner lambda turns the two steps into one result: a failed exchange returns at once and
    // the profile is not requested.
    Result result = [&]() -> Result {
      auto token = ExchangeCode(*http, endpoints, code, verifier, log);
      if (auto* error = std::get_if<MicrosoftAuthError>(&token))
        return *error;
      auto profile = FetchProfile(*http, endpoints, std::get<WipedString>(token), log);
      if (auto* error = std::get_if<MicrosoftAuthError>(&profile))
        return *error;
      return std::get<MicrosoftIdentity>(profile);
    }();
    // Whether the object still exists is asked here, on the main executor, right before the
    // callback runs. If it is gone, the result is dropped and the callback is not called.
    main->Post([alive, done = std::move(done), result = std::move(result)]() mutable {
      if (!alive.expired())
        done(std::move(result));
    });
  });
}

std::variant<WipedString, MicrosoftAuthError>
MicrosoftSignIn::ExchangeCode(Platform::HttpClient& http, const SignInEndpoints& endpoints,
                              const std::string& code, const std::string& verifier,
                              const LogSink& log) {
  Platform::HttpRequest request;
  request.method = "POST";
  request.url = endpoints.TokenUrl();
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The redirect address must be the one sent with the authorization request, or the server
  // refuses the code. The verifier proves that this is the client that sent the challenge.
  request.body = "client_id=" + FormEncode(endpoints.clientId) +
                 "&grant_type=authorization_code&code=" + FormEncode(code) +
                 "&redirect_uri=" + FormEncode(endpoints.RedirectUri()) +
                 "&scope=" + FormEncode(kScope) + "&code_verifier=" + FormEncode(verifier);
  request.totalTimeoutSeconds = request.idleTimeoutSeconds = kRequestTimeout;
  auto response = http.Send(request);
  Platform::WipeRequestSecrets(request); // the one-time code and its verifier
  if (!response.answered)
    return MicrosoftAuthError{MicrosoftAuthError::Kind::transfer, response.error};
  // The body is moved into a buffer that is wiped and the plain copy is wiped at once. The token
  // is taken from that buffer; the parsed JSON below serves only for the error texts.
  WipedString::Text document(response.body.data(), response.body.size());
  WipeString(response.body);
  SecretMember token = TakeSecretMember(document, "access_token");
  nlohmann::json answer = Platform::ParseJson(std::string_view(document.data(), document.size()));
  // An answer that is not a JSON object becomes an empty one, so the lookups below find nothing
  // and the message falls back to the status.
  if (answer.is_discarded() || !answer.is_object())
    answer = nlohmann::json::object();
  int status = response.status;
  // An empty token is no sign-in: every later request would be refused with it.
  if (status >= 200 && status <= 299 && token.kind == SecretMember::Kind::found &&
      !token.value.empty())
    return std::move(token.value);
  // Takes the most telling text there is. A 400 with only {"error":"invalid_grant"} gives
  // "invalid_grant", a 200 without a token gives the fixed sentence, and a 502 with an HTML page
  // gives "HTTP 502". The log line gets the status alone.
  std::string message = HasText(answer, "error_description")
                            ? TextOr(answer, "error_description", "")
                        : HasText(answer, "error")       ? TextOr(answer, "error", "")
                        : status >= 200 && status <= 299 ? "the answer held no access token"
                                                         : "HTTP " + std::to_string(status);
  log("[Auth] token exchange failed (" + std::to_string(status) + ")");
  return MicrosoftAuthError{MicrosoftAuthError::Kind::tokenExchangeFailed, message};
}

std::variant<MicrosoftIdentity, MicrosoftAuthError>
MicrosoftSignIn::FetchProfile(Platform::HttpClient& http, const SignInEndpoints& endpoints,
                              const WipedString& accessToken, const LogSink& log) {
  Platform::HttpRequest request;
  request.url = endpoints.ProfileUrl();
  request.headers = {{"Authorization", Platform::BearerAuthorization(accessToken.View())}};
  request.totalTimeoutSeconds = request.idleTimeoutSeconds = kRequestTimeout;
  auto response = http.Send(request);
  // The header holds the access token, so it is wiped as soon as the request has been sent, before
  // any return.
  Platform::WipeRequestSecrets(request);
  if (!response.answered)
    return MicrosoftAuthError{MicrosoftAuthError::Kind::transfer, response.error};
  nlohmann::json answer = Platform::ParseJson(response.body);
  // A 2xx whose body is not a JSON object counts as a failed profile too, so the message can read
  // "HTTP 200".
  if (response.status >= 200 && response.status <= 299 && !answer.is_discarded() &&
      answer.is_object()) {
    MicrosoftIdentity identity;
    // Graph sends a null "mail" for accounts without a mailbox; that is not text, so the principal
    // name is used. An "id" that is missing stays empty and does not fail the sign-in.
    identity.email = HasText(answer, "mail") ? TextOr(answer, "mail", "")
                                             : TextOr(answer, "userPrincipalName", "");
    identity.id = TextOr(answer, "id", "");
    // Relies on the email having been set above, which stands in when there is no display name.
    identity.displayName = TextOr(answer, "displayName", identity.email);
    identity.accessToken = accessToken;
    return identity;
  }
  log("[Auth] Microsoft Graph /me failed (" + std::to_string(response.status) + ")");
  return MicrosoftAuthError{MicrosoftAuthError::Kind::graphFailed,
                            "HTTP " + std::to_string(response.status)};
}

} // namespace Quorvane::Account
