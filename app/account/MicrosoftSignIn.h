#pragma once
// Signs the user in to their identity-provider account: the authorization-code flow with a proof
// key (S256) against the provider's multi-tenant endpoints. The provider's sign-in page shows in
// a window (SignInPresenter) whose navigations are checked here: the redirect to the native-client
// address ends the page's part, and on a kiosk terminal only the provider's fixed sign-in hosts
// and the organisation's extra hosts may load. The code is then exchanged for an access token and
// the user's profile read; the result is a MicrosoftIdentity for the auth service.
//
// The endpoints and client id are compiled in (CMake options QV_SIGNIN_LOGIN_ORIGIN,
// QV_SIGNIN_GRAPH_ORIGIN, QV_SIGNIN_CLIENT_ID); tests hand in the lab's.
//
// Threads: main thread only; the token and profile requests run on the worker queue and answer
// on the main executor. The object must outlive the work it posted.

#include "app/account/AccountLog.h"
#include "app/account/AuthSystemClient.h"
#include "app/account/Pkce.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/http/HttpClient.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Quorvane::Account {

struct SignInEndpoints {
  std::string loginOrigin; // https://host[:port], no trailing slash
  std::string graphOrigin;
  std::string clientId;
  std::vector<std::string> fixedHosts; // the provider's sign-in hosts, lower case

  static SignInEndpoints Compiled();
  std::string AuthorizeUrl() const { return loginOrigin + "/common/oauth2/v2.0/authorize"; }
  std::string TokenUrl() const { return loginOrigin + "/common/oauth2/v2.0/token"; }
  std::string RedirectUri() const { return loginOrigin + "/common/oauth2/nativeclient"; }
  std::string ProfileUrl() const { return graphOrigin + "/v1.0/me"; }
};

struct MicrosoftAuthError {
  enum class Kind {
    authorizationFailed,
    tokenExchangeFailed,
    graphFailed,
    cancelled,
    stateMismatch,
    transfer // a request got no answer; the text is the transfer's error
  };
  Kind kind = Kind::authorizationFailed;
  std::string text;
  std::string Description() const;
};

// The window the provider's page shows in. Each Open makes a web context over a new ephemeral
// data store, so nothing of one sign-in reaches the next.
class SignInPresenter {
public:
  enum class Frame { main, sub };
  struct Events {
    // Before a navigation of a frame: true lets it go on.
    std::function<bool(const std::string& url, Frame frame)> decideNavigation;
    // window.open and target links: the presenter never opens a second window.
    std::function<void(const std::string& url)> newWindow;
    // Before a response of the main frame is shown: true lets it go on.
    std::function<bool(const std::string& url)> decideResponse;
    // A page that did not load; `cancelled` for a navigation that was stopped.
    std::function<void(bool cancelled, int code, const std::string& description)> loadFailed;
    // The user closed the window (not sent for Close()).
    std::function<void()> closed;
  };
  virtual ~SignInPresenter() = default;
  virtual void Open(const std::string& url, Events events) = 0;
  virtual void Load(const std::string& url) = 0;
  virtual void Close() = 0;
  // Removes whatever website data an earlier window left; returns at once.
  virtual void ClearWebsiteData() = 0;
};

// The pieces of a URL the sign-in compares. None for text that is not an absolute URL.
struct UrlParts {
  std::string scheme, host, path, query; // scheme and host lower case; path and query as sent
  int port = -1;                         // -1: the scheme's default
  static std::optional<UrlParts> Parse(const std::string& url);
  int EffectivePort() const;
  // Decoded query items by name; a repeated name keeps its first value.
  std::map<std::string, std::string> QueryItems() const;
};

class MicrosoftSignIn {
public:
  using Result = std::variant<MicrosoftIdentity, MicrosoftAuthError>;
  static constexpr const char* kProviderName = "microsoft-webview";
  static constexpr const char* kScope = "openid profile email User.Read";
  static constexpr double kRequestTimeout = 20;

  struct Environment {
    // Optional: endpoints.
    Platform::Required<Platform::MainExecutor*> main;
    Platform::Required<Platform::SerialQueue*> worker;
    Platform::Required<Platform::HttpClient*> http;
    Platform::Required<SignInPresenter*> presenter;
    SignInEndpoints endpoints = SignInEndpoints::Compiled();
    Platform::Required<LogSink> log;
  };

  explicit MicrosoftSignIn(Environment env);
  ~MicrosoftSignIn();

  // A second call while one is pending settles the first as cancelled.
  void SignIn(std::function<void(Result)> done);
  void ClearWebsiteData() { env_.presenter->ClearWebsiteData(); }

  // None outside a kiosk session (no restriction); the organisation's extra hosts during one.
  void SetKioskExtraHosts(std::optional<std::vector<std::string>> hosts);
  bool IsAllowedSignInUrl(const std::string& url) const;
  // True when the URL is the redirect address (same scheme, host, port and path) and it settled
  // the request.
  bool HandleRedirect(const std::string& url);

  std::string AuthorizationUrl(const Pkce& pkce, const std::string& state) const;
  const std::string& ExpectedState() const { return expectedState_; }

  // The two requests after the page; they block (run them on a worker). The token is read beside
  // the JSON parser and never copied outside a wiped string.
  static std::variant<WipedString, MicrosoftAuthError>
  ExchangeCode(Platform::HttpClient& http, const SignInEndpoints& endpoints,
               const std::string& code, const std::string& verifier, const LogSink& log);
  static std::variant<MicrosoftIdentity, MicrosoftAuthError>
  FetchProfile(Platform::HttpClient& http, const SignInEndpoints& endpoints,
               const WipedString& accessToken, const LogSink& log);
  // Percent-encoding of everything but the unreserved characters.
  static std::string FormEncode(const std::string& text);

private:
  void Finish(std::variant<std::string, MicrosoftAuthError> result);
  void AfterCode(std::string code);
  bool OnNavigation(const std::string& url, SignInPresenter::Frame frame);

  Environment env_;
  std::optional<std::vector<std::string>> kioskExtraHosts_;
  std::function<void(Result)> pending_;
  Pkce pkce_;
  std::string expectedState_;
  bool settled_ = true;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace Quorvane::Account
