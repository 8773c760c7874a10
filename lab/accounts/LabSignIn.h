#pragma once
// The auth service's sign-in routes, on the account service's server: the e-mailed link
// (POST /api/auth/request, GET /api/auth/token/<request token>) and the identity-provider
// exchange (POST /api/auth/microsoft). A link stays pending (202) until the test opens it; the
// test may deny (403) or expire (410) it instead. The exchange takes only identity tokens the
// test registered, and may hold a tenant as pending approval. Successful answers carry an access
// token LabAccounts issued for the user, so the account routes accept it.
//
// Threads: route handlers run on the server's thread; the control methods may be called from
// any thread and take `mutex_` (a leaf lock).

#include "lab/accounts/LabAccounts.h"
#include "platform/core/Mutex.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Lab {

class LabSignIn {
public:
  static constexpr const char* kRequestPath = "/api/auth/request";
  static constexpr const char* kTokenPrefix = "/api/auth/token/";
  static constexpr const char* kMicrosoftPath = "/api/auth/microsoft";
  // The mailbox of the lab's users, for a person or a script driving `quorvane-lab up`:
  //   POST /lab/mailbox/open {"email"} -> {"opened": true} once the newest pending link of that
  //   address is opened, as clicking it in the mail would; 404 when none is pending.
  static constexpr const char* kMailboxOpenPath = "/lab/mailbox/open";

  // Registers the routes on the service's server.
  explicit LabSignIn(LabAccounts& accounts);

  // The person behind an e-mail address (the address is compared in lower case).
  void AddUser(const std::string& email, const std::string& userId);
  // The request token the next link request hands out (a random one when none).
  void SetNextRequestToken(const std::string& token);
  enum class LinkState { pending, opened, denied, expired };
  void SetLinkState(const std::string& requestToken, LinkState state);
  // Opens the newest pending link sent to the address; false when none is pending.
  bool OpenNewestLink(const std::string& email);
  // An opened link answers 200 with an empty "access_token" (a faulty service).
  void SetAnswerEmptyToken(bool on);
  // How long the access tokens of the sign-ins answered from now on last (an hour unless set).
  void SetTokenLifetime(double seconds);
  // An identity token the exchange accepts for the address; `pendingApproval` holds its tenant.
  void AddIdentityToken(const std::string& msAccessToken, const std::string& email);
  void SetPendingApproval(bool on);
  // Identity tokens a provider issued are accepted for the address it answers; set before
  // requests arrive. Called without this object's lock held.
  void SetIdentityProvider(std::function<std::optional<std::string>(const std::string&)> email);

private:
  HttpsReply Request(const HttpsRequest& request);
  HttpsReply Token(const HttpsRequest& request);
  HttpsReply Microsoft(const HttpsRequest& request);
  HttpsReply MailboxOpen(const HttpsRequest& request);
  nlohmann::json SessionAnswer(const std::string& userId, const std::string& email)
      QV_REQUIRES(mutex_);

  LabAccounts& accounts_;
  mutable Platform::Mutex mutex_; // guards the fields below; leaf lock
  std::map<std::string, std::string> users_ QV_GUARDED_BY(mutex_); // email -> user id
  std::map<std::string, std::pair<LinkState, std::string>>
      links_ QV_GUARDED_BY(mutex_); // token -> (state, email)
  std::vector<std::string>
      sent_ QV_GUARDED_BY(mutex_); // request tokens in the order they were handed out
  std::map<std::string, std::string> identities_ QV_GUARDED_BY(mutex_); // identity token -> email
  std::function<std::optional<std::string>(const std::string&)> providerEmail_;
  std::string nextToken_ QV_GUARDED_BY(mutex_);
  bool emptyToken_ QV_GUARDED_BY(mutex_) = false;
  double tokenLifetime_ QV_GUARDED_BY(mutex_) = 3600;
  bool pendingApproval_ QV_GUARDED_BY(mutex_) = false;
  uint64_t issued_ QV_GUARDED_BY(mutex_) = 0;
};

} // namespace Quorvane::Lab
