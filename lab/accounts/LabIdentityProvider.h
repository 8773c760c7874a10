#pragma once
// A stand-in for the identity provider the app signs in with: an authorize page that checks its
// query and lists the provider's accounts with a form to type an address into, choosing one of
// which (or submitting a known address) goes to the redirect address with
// a one-time code and the state; a token endpoint that checks the client id, the redirect address,
// the code and the SHA-256 of the verifier against the challenge; and the profile route. One
// server serves as both the login and the profile origin. Tests script the page (an error
// redirect, a wrong state, a frame or window off the kiosk list, a page that hangs) and the token
// endpoint (an error, an empty token), and can have the page choose an account by itself.
//
// Threads: handlers on the server's thread; control methods from any thread under `mutex_`.

#include "lab/https/LabHttpsServer.h"
#include "platform/core/Mutex.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Lab {

class LabIdentityProvider {
public:
  struct Account {
    std::string id, email, displayName;
  };
  enum class PageScript { list, errorRedirect, wrongState, offListFrame, offListWindow, hang };
  enum class TokenScript { normal, invalidGrant, emptyToken };

  struct Options {
    std::filesystem::path certFile, keyFile;
    std::string clientId = "lab-client";
  };

  explicit LabIdentityProvider(Options options);
  bool Start(std::string* error);
  void Stop();
  std::string Origin() const { return server_.BaseUrl(); }
  LabHttpsServer& Https() { return server_; }

  void AddAccount(Account account);
  // The page goes on to this account by itself (by script), as a person's click would.
  void ChooseAutomatically(std::optional<size_t> account);
  void SetPageScript(PageScript script, std::string offListUrl = {});
  void SetTokenScript(TokenScript script);
  // The provider access token of the last exchange.
  std::string LastAccessToken() const;
  size_t TokensIssued() const;
  // The address of the account a provider access token was issued for; none for a token it did
  // not issue. The lab's auth service asks it, as the real one asks the provider's profile.
  std::optional<std::string> EmailForToken(const std::string& token) const;

private:
  HttpsReply Authorize(const HttpsRequest& request);
  HttpsReply Pick(const HttpsRequest& request);
  HttpsReply Token(const HttpsRequest& request);
  HttpsReply Me(const HttpsRequest& request);
  std::string RedirectUri() const { return Origin() + "/common/oauth2/nativeclient"; }

  struct Grant {
    size_t account = 0;
    std::string challenge, redirectUri;
  };
  Options options_;
  LabHttpsServer server_;
  mutable Platform::Mutex mutex_; // guards the fields below; leaf lock
  std::vector<Account> accounts_ QV_GUARDED_BY(mutex_);
  std::optional<size_t> autoChoose_ QV_GUARDED_BY(mutex_);
  PageScript page_ QV_GUARDED_BY(mutex_) = PageScript::list;
  std::string offListUrl_ QV_GUARDED_BY(mutex_);
  TokenScript token_ QV_GUARDED_BY(mutex_) = TokenScript::normal;
  std::map<std::string, std::pair<std::string, std::string>>
      pending_ QV_GUARDED_BY(mutex_);                          // session -> (state, chal)
  std::map<std::string, Grant> codes_ QV_GUARDED_BY(mutex_);   // one-time codes
  std::map<std::string, size_t> tokens_ QV_GUARDED_BY(mutex_); // access token -> account
  std::string lastToken_ QV_GUARDED_BY(mutex_);
  uint64_t counter_ QV_GUARDED_BY(mutex_) = 0;
};

// Query or form text into decoded name/value pairs (a repeated name keeps its first value).
std::map<std::string, std::string> LabFormItems(const std::string& text);

} // namespace Quorvane::Lab
