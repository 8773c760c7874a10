// The auth service's sign-in routes: the e-mailed link and the identity exchange, against the lab.
#include "app/account/AuthSystemClient.h"
#include "app/account/testing/AccountsLab.h"
#include "lab/accounts/LabSignIn.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Account;
using Lab::HttpsReply;
using Lab::LabSignIn;
using State = MagicLinkStatus::State;

namespace {

class AuthLab : public ::testing::Test {
protected:
  void SetUp() override {
    lab.Service().AddUser("ann", "ann@lab");
    signIn.AddUser("Ann@Lab", "ann");
  }
  AuthSystemClient Client(const std::string& base = {}) {
    return AuthSystemClient(base.empty() ? lab.Service().Origin() : base, *lab.Environment().http,
                            lab.clock_, lab.log_.Sink());
  }
  Testing::AccountsLab lab;
  LabSignIn signIn{lab.Service()};
};

TEST_F(AuthLab, MagicLinkFromPendingToEachEnd) {
  auto client = Client();
  struct Case {
    const char* name;
    std::optional<LabSignIn::LinkState> then;
    State state;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"opened", LabSignIn::LinkState::opened, State::authenticated, ""},
           {"denied", LabSignIn::LinkState::denied, State::denied, ""},
           {"expired", LabSignIn::LinkState::expired, State::expired, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto requested = client.RequestMagicLink("ann@lab");
    ASSERT_TRUE(std::holds_alternative<std::string>(requested));
    std::string token = std::get<std::string>(requested);
    EXPECT_EQ(client.PollMagicLink(token).state, State::pending);
    signIn.SetLinkState(token, *c.then);
    auto status = client.PollMagicLink(token);
    EXPECT_EQ(status.state, c.state);
    if (c.state == State::authenticated) {
      ASSERT_TRUE(status.session);
      EXPECT_FALSE(status.session->accessToken.empty());
      EXPECT_EQ(status.session->provider, "magic-link");
      EXPECT_EQ(status.session->UserKey(), "ann");
      EXPECT_EQ(status.session->obtainedAt, lab.clock_.WallSeconds());
    }
  }
  for (const auto& r : lab.Https().Requests())
    EXPECT_FALSE(r.Header("Authorization") || r.Header("X-Quorvane-Trace-Id")) << r.path;
}

TEST_F(AuthLab, MagicLinkErrors) {
  auto client = Client();
  auto unknown = client.PollMagicLink("never-issued");
  EXPECT_EQ(unknown.state, State::error);
  EXPECT_EQ(unknown.error, "HTTP 404");

  // An opened link whose answer has an empty token is no sign-in.
  auto token = std::get<std::string>(client.RequestMagicLink("ann@lab"));
  signIn.SetAnswerEmptyToken(true);
  signIn.SetLinkState(token, LabSignIn::LinkState::opened);
  auto empty = client.PollMagicLink(token);
  EXPECT_EQ(empty.state, State::error);
  EXPECT_EQ(empty.error, "malformed token response");
  EXPECT_FALSE(empty.session);

  lab.Https().Script(std::string(LabSignIn::kTokenPrefix) + "plain",
                     {HttpsReply::Json(200, "[1,2]"), HttpsReply::Html()});
  for (int i = 0; i < 2; ++i) {
    auto bad = client.PollMagicLink("plain");
    EXPECT_EQ(bad.state, State::error);
    EXPECT_EQ(bad.error, "malformed token response");
  }

  auto unreachable = Client("https://127.0.0.1:1").PollMagicLink("x");
  EXPECT_EQ(unreachable.state, State::error);
  EXPECT_FALSE(unreachable.error.empty());
  EXPECT_EQ(Client("not a url").PollMagicLink("x").error, "bad magic-link URL");
}

TEST_F(AuthLab, RequestTokenIsOnePathSegmentWhateverItHolds) {
  auto client = Client();
  // Dot segments are the client-side table's (the lab server itself refuses them decoded).
  for (std::string token : {"a/b", "a?b=c", "a#b", "a%2Fb", "a b+c"}) {
    SCOPED_TRACE(token);
    signIn.SetNextRequestToken(token);
    ASSERT_EQ(std::get<std::string>(client.RequestMagicLink("ann@lab")), token);
    EXPECT_EQ(client.PollMagicLink(token).state, State::pending);
    auto sent = lab.Https().Requests().back();
    EXPECT_EQ(sent.path, LabSignIn::kTokenPrefix + token); // the server decodes the escapes
    EXPECT_TRUE(sent.query.empty());
  }
}

TEST_F(AuthLab, RequestMagicLinkRefusals) {
  auto client = Client();
  lab.Https().Script(LabSignIn::kRequestPath,
                     {HttpsReply::Json(200, R"({"message":"Check your inbox"})"),
                      HttpsReply::Json(429, R"({"message":"Slow down"})"),
                      HttpsReply::Json(500, "not json")});
  struct Case {
    int status;
    std::string description;
  };
  for (const auto& c : std::vector<Case>{{200, "Check your inbox"},
                                         {429, "Slow down"},
                                         {500, "Quorvane sign-in failed (HTTP 500)."}}) {
    auto r = client.RequestMagicLink("ann@lab");
    ASSERT_TRUE(std::holds_alternative<AuthSystemError>(r));
    auto e = std::get<AuthSystemError>(r);
    EXPECT_EQ(e.kind, AuthSystemError::Kind::http);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.Description(), c.description);
  }
  auto offline = Client("https://127.0.0.1:1").RequestMagicLink("ann@lab");
  ASSERT_TRUE(std::holds_alternative<AuthSystemError>(offline));
  EXPECT_EQ(std::get<AuthSystemError>(offline).kind, AuthSystemError::Kind::network);
  EXPECT_EQ(std::get<AuthSystemError>(offline).Description().rfind("Couldn't reach Quorvane: ", 0),
            0u);
}

TEST_F(AuthLab, IdentityExchange) {
  auto client = Client();
  signIn.AddIdentityToken("ms-token-1", "ann@lab");
  MicrosoftIdentity ann{"ms-id-1", "ann@lab", "Ann", WipedString("ms-token-1")};
  auto ok = client.SignInMicrosoft(ann);
  ASSERT_TRUE(std::holds_alternative<QuorvaneSession>(ok));
  EXPECT_EQ(std::get<QuorvaneSession>(ok).provider, "microsoft");
  auto sent = lab.Https().Requests(LabSignIn::kMicrosoftPath).back();
  EXPECT_EQ(sent.body,
            R"({"email":"ann@lab","msAccessToken":"ms-token-1","msId":"ms-id-1","name":"Ann"})");

  auto stranger = client.SignInMicrosoft({"x", "ann@lab", "Ann", WipedString("forged")});
  ASSERT_TRUE(std::holds_alternative<AuthSystemError>(stranger));
  EXPECT_EQ(std::get<AuthSystemError>(stranger).Description(), "The identity was not accepted.");

  signIn.SetPendingApproval(true);
  auto pending = std::get<AuthSystemError>(client.SignInMicrosoft(ann));
  EXPECT_EQ(pending.kind, AuthSystemError::Kind::pendingApproval);
  EXPECT_EQ(pending.Description(), "Your organisation awaits approval.");
  signIn.SetPendingApproval(false);

  struct Case {
    HttpsReply reply;
    AuthSystemError::Kind kind;
    std::string description;
  };
  std::vector<Case> cases = {
      {HttpsReply::Json(403, R"({"status":"pending_approval"})"),
       AuthSystemError::Kind::pendingApproval, "Your organisation is pending approval."},
      {HttpsReply::Json(200, R"({"access_token":""})"), AuthSystemError::Kind::http,
       "Quorvane sign-in failed (HTTP 200)."},
      {HttpsReply::Json(400, R"({"error":"x"})"), AuthSystemError::Kind::http, "x"},
  };
  for (const auto& c : cases) {
    lab.Https().Script(LabSignIn::kMicrosoftPath, {c.reply});
    auto r = client.SignInMicrosoft(ann);
    ASSERT_TRUE(std::holds_alternative<AuthSystemError>(r)) << c.description;
    EXPECT_EQ(std::get<AuthSystemError>(r).kind, c.kind);
    EXPECT_EQ(std::get<AuthSystemError>(r).Description(), c.description);
  }
}

TEST(AuthSystemText, PollUrlKeepsTheTokenOneSegment) {
  Platform::FakeHttpClient http;
  Platform::FakeClock clock;
  for (const char* url : {"https://auth.test/api/auth/token/a%2Fb%3Fc%23d..",
                          "https://auth.test/api/auth/token/%2E%2E"})
    http.Route("GET", url,
               [](const Platform::HttpRequest&) { return Platform::FakeHttpClient::Reply(202); });
  AuthSystemClient client("https://auth.test", http, clock, [](std::string_view) {});
  EXPECT_EQ(client.PollMagicLink("a/b?c#d..").state, State::pending);
  EXPECT_EQ(client.PollMagicLink("..").state, State::pending);
  ASSERT_EQ(http.RequestCount(), 2u);
  EXPECT_TRUE(http.Requests()[0].headers.empty());
}

TEST(AuthSystemText, PathSegmentEncoding) {
  EXPECT_EQ(AuthSystemClient::EncodePathSegment("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(AuthSystemClient::EncodePathSegment("a/b?c#d e%"), "a%2Fb%3Fc%23d%20e%25");
  EXPECT_EQ(AuthSystemClient::EncodePathSegment(".."), "%2E%2E");
  EXPECT_EQ(AuthSystemClient::EncodePathSegment("\xc3\xa9"), "%C3%A9");
}

} // namespace
