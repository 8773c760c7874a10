/*
 * Signs a user in with the auth service, either by handing over a Microsoft identity or by a link
 * that is requested and then polled. The two posts share PostText, while the poll builds its own
 * request; answers whose body is needed go through ReadAnswer, which separates the access token
 * from the rest. Tokens are kept in strings that are wiped when freed, and ordinary copies are
 * wiped by hand right after use. Failures come back as values that carry words for the user or a
 * state for the poller.
 */
#include "app/account/AuthSystemClient.h"
#include "app/account/SecretMember.h"
#include "platform/core/HexDigits.h"
#include "platform/core/JsonText.h"

namespace Quorvane::Account {

namespace {
// A missing member and one of another type both give "", so an answer such as {"message": 5}
// cannot make get throw.
std::string TextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Tells an empty text from an absent one, which TextMember cannot.
bool IsTextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}
// The result is an object whatever the service sent, so a session's user and tenant can be
// searched without a type check.
nlohmann::json ObjectMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : nlohmann::json::object();
}
// A document that holds a secret: every string block it frees, the encoder's growing buffer
// included, is zeroed first.
using SecretJson = nlohmann::basic_json<std::map, std::vector, WipedString::Text>;

// The body's text with one secret member added only in the document whose buffers are zeroed, the
// text left as one block of the exact size.
std::string TextWithSecret(const nlohmann::json& body, std::string_view key,
                           std::string_view secret) {
  // The body makes a round trip through text because the two document types use different string
  // types. The secret is added only after that, so it never enters the ordinary document.
  SecretJson document = SecretJson::parse(Platform::JsonText(body), nullptr, false);
  document[WipedString::Text(key.data(), key.size())] =
      WipedString::Text(secret.data(), secret.size());
  // Bytes that are not UTF-8 are replaced; with the default handler dump would throw on them.
  const WipedString::Text text =
      document.dump(-1, ' ', false, SecretJson::error_handler_t::replace);
  // This copy is an ordinary string and is not wiped when freed: whoever receives it must wipe it,
  // as PostText does.
  return std::string(text.data(), text.size());
}
// Text that does not parse and JSON that is not an object, such as a list, both become {}, so
// callers can look up members without checking first.
nlohmann::json ObjectOrEmpty(const std::string& body) {
  nlohmann::json parsed = Platform::ParseJson(body);
  return !parsed.is_discarded() && parsed.is_object() ? parsed : nlohmann::json::object();
}
} // namespace

std::string AuthSystemError::Description() const {
  switch (kind) {
  case Kind::http:
    // The service's own words come first; without them a status of 503 reads "Quorvane sign-in
    // failed (HTTP 503)."
    return !text.empty() ? text : "Quorvane sign-in failed (HTTP " + std::to_string(status) + ").";
  case Kind::network:
    return "Couldn't reach Quorvane: " + text;
  case Kind::pendingApproval:
    return !text.empty() ? text : "Your organisation is pending approval.";
  case Kind::malformed:
    break;
  }
  return "Quorvane returned an unreadable sign-in response.";
}

AuthSystemClient::AuthSystemClient(std::string baseUrl, Platform::HttpClient& http,
                                   Platform::Clock& clock, Platform::Required<LogSink> log)
    : baseUrl_(std::move(baseUrl)), http_(http), clock_(clock), log_(std::move(log)) {}

bool AuthSystemClient::IsUrl(const std::string& url) {
  size_t rest = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
  if (rest == 0 || rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#')
    return false;
  // Spaces, control characters and bytes outside ASCII must already be encoded. This checks the
  // form only, not whether the host or port makes sense.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return false;
  return true;
}

std::string AuthSystemClient::EncodePathSegment(const std::string& text) {
  return Platform::PercentEncodedPathSegment(text);
}

// Uses up the body: the caller's string is wiped once its text is copied. The token is looked for
// in the wiping copy first, and only then does the text go to the general parser as an ordinary
// string.
AuthSystemClient::PostAnswer AuthSystemClient::ReadAnswer(int status, std::string& body) {
  WipedString::Text text(body.data(), body.size());
  WipeString(body);
  SecretMember token = TakeSecretMember(text, "access_token");
  PostAnswer out;
  out.status = status;
  out.answer = ObjectOrEmpty(std::string(text.data(), text.size()));
  // A token counts only when the document was read as an object with members. Otherwise
  // accessToken stays empty, which both ways of signing in treat as failure.
  if (token.kind == SecretMember::Kind::found && !out.answer.empty())
    out.accessToken = std::move(token.value);
  return out;
}

QuorvaneSession AuthSystemClient::SessionFrom(const nlohmann::json& answer,
                                              const WipedString& accessToken, double now,
                                              const std::string& provider) {
  QuorvaneSession s;
  s.accessToken = accessToken;
  s.user = ObjectMember(answer, "user");
  s.tenant = ObjectMember(answer, "tenant");
  s.obtainedAt = now;
  s.provider = provider;
  return s;
}

std::variant<AuthSystemClient::PostAnswer, AuthSystemError>
AuthSystemClient::PostJson(const std::string& path, const nlohmann::json& body) {
  return PostText(path, Platform::JsonText(body));
}

std::variant<AuthSystemClient::PostAnswer, AuthSystemError>
AuthSystemClient::PostText(const std::string& path, std::string body) {
  std::string url = baseUrl_ + path;
  if (!IsUrl(url)) {
    // This exit never reaches the wipe after Send, so the body is wiped here.
    WipeString(body);
    return AuthSystemError::Make(AuthSystemError::Kind::malformed);
  }
  Platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  // Moved rather than copied, so that a long body keeps its one block and the wipe below reaches
  // it.
  request.body = std::move(body);
  request.totalTimeoutSeconds = kPostTimeout;
  request.idleTimeoutSeconds = kPostTimeout;
  Platform::HttpResponse response = http_.Send(request);
  // Stands before the check for an answer, so that a failed request is wiped too.
  Platform::WipeRequestSecrets(request); // the body may carry the identity provider's token
  if (!response.answered)
    return AuthSystemError::Make(AuthSystemError::Kind::network, 0, response.error);
  // An error status is still an answer here; the callers judge it.
  return ReadAnswer(response.status, response.body);
}

std::variant<QuorvaneSession, AuthSystemError>
AuthSystemClient::SignInMicrosoft(const MicrosoftIdentity& identity) {
  auto posted =
      PostText(kMicrosoftPath, TextWithSecret({{"email", identity.email},
                                               {"msId", identity.id},
                                               {"name", identity.displayName}},
                                              "msAccessToken", identity.accessToken.View()));
  if (auto* error = std::get_if<AuthSystemError>(&posted))
    return *error;
  const auto& [status, answer, accessToken] = std::get<PostAnswer>(posted);
  // Checked before the status and the token, so a 200 that says "pending_approval" never becomes a
  // session.
  if (TextMember(answer, "status") == "pending_approval") {
    log_("[Auth] AuthSystem holds the Microsoft sign-in: the organisation is pending approval");
    return AuthSystemError::Make(AuthSystemError::Kind::pendingApproval, status,
                                 TextMember(answer, "message"));
  }
  // Both are needed: a 200 without a token falls through and is reported as an HTTP failure with
  // status 200.
  if (status >= 200 && status <= 299 && !accessToken.empty())
    return SessionFrom(answer, accessToken, clock_.WallSeconds(), "microsoft");
  // "error" is used only when "message" is not a text. An empty "message" still wins, and
  // Description then supplies its own wording.
  std::string message =
      IsTextMember(answer, "message") ? TextMember(answer, "message") : TextMember(answer, "error");
  log_("[Auth] AuthSystem rejected the Microsoft identity (HTTP " + std::to_string(status) + ")");
  return AuthSystemError::Make(AuthSystemError::Kind::http, status, message);
}

std::variant<std::string, AuthSystemError>
AuthSystemClient::RequestMagicLink(const std::string& email) {
  auto posted = PostJson(kRequestPath, {{"email", email}});
  if (auto* error = std::get_if<AuthSystemError>(&posted))
    return *error;
  const auto& [status, answer, accessToken] = std::get<PostAnswer>(posted);
  if (status >= 200 && status <= 299 && IsTextMember(answer, "requestToken"))
    return TextMember(answer, "requestToken");
  return AuthSystemError::Make(AuthSystemError::Kind::http, status, TextMember(answer, "message"));
}

// Asks once and returns at once with the state; repeating while it is pending is left to the
// caller.
MagicLinkStatus AuthSystemClient::PollMagicLink(const std::string& requestToken) {
  using State = MagicLinkStatus::State;
  // The token is one path segment whatever it holds: "/", "?" or "#" cannot steer the request.
  std::string url = baseUrl_ + kTokenPath + EncodePathSegment(requestToken);
  if (!IsUrl(url))
    return MagicLinkStatus::Make(State::error, "bad magic-link URL");
  // No method is set, so this relies on the request's default being GET.
  Platform::HttpRequest request;
  request.url = url;
  request.totalTimeoutSeconds = kPollTimeout;
  request.idleTimeoutSeconds = kPollTimeout;
  Platform::HttpResponse response = http_.Send(request);
  if (!response.answered) {
    auto unanswered = MagicLinkStatus::Make(State::error, response.error);
    // Sets a lost connection apart from a refusal by the service, as both have the state error.
    unanswered.unanswered = true;
    return unanswered;
  }
  // The codes are matched exactly, unlike the 2xx range accepted for the posts: a 204 ends in the
  // default case as an error.
  switch (response.status) {
  case 200: {
    const PostAnswer read = ReadAnswer(response.status, response.body);
    // An empty token is no sign-in: storing it would leave a session that every request refuses.
    if (read.accessToken.empty())
      return MagicLinkStatus::Make(State::error, "malformed token response");
    auto status = MagicLinkStatus::Make(State::authenticated);
    status.session = SessionFrom(read.answer, read.accessToken, clock_.WallSeconds(), "magic-link");
    return status;
  }
  case 202:
    return MagicLinkStatus::Make(State::pending);
  case 403:
    return MagicLinkStatus::Make(State::denied);
  case 410:
    return MagicLinkStatus::Make(State::expired);
  default: {
    auto refused = MagicLinkStatus::Make(State::error, "HTTP " + std::to_string(response.status));
    // Kept as a number too, so that a caller need not read it out of the text.
    refused.httpStatus = response.status;
    return refused;
  }
  }
}

} // namespace Quorvane::Account
