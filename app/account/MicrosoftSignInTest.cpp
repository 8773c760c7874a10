/*
 * Drives the Microsoft sign-in from start to result without a browser, network or threads, and
 * checks the proof-key helpers and the URL parser on their own. The fixture gives MicrosoftSignIn
 * a fake window, a fake HTTP client and hand-run queues. A test starts a sign-in, calls the
 * captured window events as the page would, then drains the worker and the main executor so the
 * token and profile requests run at a known point. The outcome lands in one shared optional, which
 * the next start clears, so it has to be read before then.
 */
#include "app/account/MicrosoftSignIn.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <regex>

namespace Quorvane::Account {
namespace {

using Kind = MicrosoftAuthError::Kind;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

// No trailing slash, because SignInEndpoints appends paths that begin with one. The redirect
// address below must stay equal to what RedirectUri() builds from this origin, or the redirect
// rows stop matching.
const char* kLogin = "https://login.test";
const char* kRedirect = "https://login.test/common/oauth2/nativeclient";

// The host of graphOrigin is not among fixedHosts because the profile is read through the HTTP
// client and never loads in the window. The hosts are lower case, as the parsed host they are
// compared with is.
SignInEndpoints TestEndpoints() {
  SignInEndpoints e;
  e.loginOrigin = kLogin;
  e.graphOrigin = "https://graph.test";
  e.clientId = "client-1";
  e.fixedHosts = {"login.test", "login2.test", "personal.test"};
  return e;
}

TEST(Pkce, MatchesTheWorkedExampleOfTheStandard) {
  // RFC 7636, Appendix B.
  const uint8_t octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                            125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The 32 octets are 256 bits, which at 6 bits a character take 43 characters without padding.
  // The challenge further down is computed from this text, not from the octets themselves.
  EXPECT_EQ(Base64UrlNoPad(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  auto pkce = Pkce::FromVerifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(pkce.method, "S256");
}

TEST(Pkce, FreshValuesHaveTheirLengthsAndAlphabet) {
  std::regex urlSafe("[A-Za-z0-9_-]+");
  auto a = Pkce::Make(), b = Pkce::Make();
  // 86 characters is the unpadded length of 64 bytes (512 / 6, rounded up), and 43 that of a
  // 32-byte SHA-256 digest.
  EXPECT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_TRUE(std::regex_match(a.verifier, urlSafe));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_EQ(a.challenge, PkceChallenge(a.verifier));
  auto state = RandomUrlSafe(24);
  // 24 bytes are 192 bits, which split into exactly 32 characters, so nothing is left over to pad.
  EXPECT_EQ(state.size(), 32u);
  EXPECT_TRUE(std::regex_match(state, urlSafe));
  const uint8_t one[] = {0xff}, two[] = {0xff, 0xfe};
  // 0xff splits into 111111 and 11 filled up to 110000, that is 63 and 48, giving "_" and "w". The
  // value 63 is where the URL alphabet differs from plain base64, which has "/" there; random
  // values might not hit it.
  EXPECT_EQ(Base64UrlNoPad(one), "_w");
  EXPECT_EQ(Base64UrlNoPad(two), "__4");
}

// Stands in for the window and keeps the callbacks so that a test can fire them itself. Close does
// not call events.closed, as the interface requires, and leaves the events in place, so they can
// still be called after the window is gone.
class FakePresenter final : public SignInPresenter {
public:
  void Open(const std::string& url, Events e) override {
    opened.push_back(url);
    events = std::move(e);
    open = true;
  }
  void Load(const std::string& url) override { loads.push_back(url); }
  void Close() override {
    open = false;
    ++closes;
  }
  void ClearWebsiteData() override { ++clears; }

  Events events;
  bool open = false;
  int closes = 0, clears = 0;
  std::vector<std::string> opened, loads;
};

class SignInTest : public ::testing::Test {
protected:
  void SetUp() override {
    main.RunPending();
    // The log sink copies each line into a string, since a string_view gives no claim on the text
    // once the call returns.
    MicrosoftSignIn::Environment env{
        .main = &main,
        .worker = &worker,
        .http = &http,
        .presenter = &presenter,
        .endpoints = TestEndpoints(),
        .log = [this](std::string_view line) { lines.emplace_back(line); }};
    signIn = std::make_unique<MicrosoftSignIn>(std::move(env));
  }
  // A pending sign-in is settled as cancelled by the next one; its result is dropped here.
  void Start() {
    signIn->SignIn([this](MicrosoftSignIn::Result r) { result = std::move(r); });
    // Has to come after SignIn: that call runs the previous attempt's callback, which writes to
    // this same member. Cleared earlier, the old cancelled result would pass for the new
    // attempt's.
    result.reset();
  }
  // The worker goes first because its requests produce the answer that is then delivered on the
  // main executor. One call covers both the token and the profile request.
  void Drain() {
    worker.RunPending();
    main.RunPending();
  }
  std::string State() const { return signIn->ExpectedState(); }
  // Empty both when nothing has arrived and when the sign-in succeeded, so a test that must tell
  // these apart looks at result itself.
  std::optional<Kind> ErrorKind() const {
    if (!result || !std::holds_alternative<MicrosoftAuthError>(*result))
      return std::nullopt;
    return std::get<MicrosoftAuthError>(*result).kind;
  }
  // The handlers capture by value because they run long after these parameters are gone. The
  // failure table calls this once per row on the same client, so it relies on a later route
  // replacing the earlier one for the same method and address.
  void ServeTokenAndProfile(int tokenStatus, std::string tokenBody, int meStatus,
                            std::string meBody) {
    http.Route("POST", "https://login.test/common/oauth2/v2.0/token",
               [=](const HttpRequest&) { return FakeHttpClient::Reply(tokenStatus, tokenBody); });
    http.Route("GET", "https://graph.test/v1.0/me",
               [=](const HttpRequest&) { return FakeHttpClient::Reply(meStatus, meBody); });
  }

  Platform::ManualExecutor main;
  Platform::ManualSerialQueue worker;
  FakeHttpClient http;
  FakePresenter presenter;
  std::vector<std::string> lines;
  // Declared after the executor, queue, client, presenter and log lines so that it is destroyed
  // before them: it holds pointers to the first four, and its log sink writes to the last.
  std::unique_ptr<MicrosoftSignIn> signIn;
  std::optional<MicrosoftSignIn::Result> result;
};

TEST_F(SignInTest, AuthorizationUrlCarriesEveryItemInOrder) {
  Start();
  ASSERT_EQ(presenter.opened.size(), 1u);
  auto parts = UrlParts::Parse(presenter.opened[0]);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->path, "/common/oauth2/v2.0/authorize");
  std::string q = parts->query;
  // Matched against the query as sent, not the decoded items, so order and escaping count too: a
  // space must be %20, not a plus sign. regex_match covers the whole text, so an additional item
  // would fail the test.
  std::regex shape("client_id=client-1&response_type=code&redirect_uri=https%3A%2F%2Flogin\\.test"
                   "%2Fcommon%2Foauth2%2Fnativeclient&scope=openid%20profile%20email%20User\\."
                   "Read&state=[A-Za-z0-9_-]{32}&prompt=select_account&response_mode=query&"
                   "code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256");
  EXPECT_TRUE(std::regex_match(q, shape)) << q;
  EXPECT_EQ(parts->QueryItems()["state"], State());
  EXPECT_EQ(lines.back(), "[Auth] Microsoft sign-in window opened");
}

TEST_F(SignInTest, RedirectsTable) {
  struct Case {
    const char* name;
    std::string url; // "{state}" stands for the expected state
    // True when the URL settles the attempt; decideNavigation then returns false, because the
    // redirect page itself must not load.
    bool consumed;
    std::optional<Kind> error;
    std::string text; // the code, or the error's text
  };
  // The rows with an error carry no state and still expect authorizationFailed, so the error is
  // looked at before the state, and its description wins over the bare error word. An empty code
  // settles nothing. In the userinfo row the host is what follows the "@", not login.test. Rows
  // that are not consumed count as ordinary navigations and are let through, as no kiosk list is
  // set.
  std::vector<Case> cases = {
      {"exact, code and state",
       std::string(kRedirect) + "?code=abc&state={state}",
       true,
       {},
       "abc"},
      {"default port spelled out",
       "https://LOGIN.test:443/common/oauth2/nativeclient?code=abc&state={state}",
       true,
       {},
       "abc"},
      {"repeated code keeps the first",
       std::string(kRedirect) + "?code=one&code=two&state={state}",
       true,
       {},
       "one"},
      {"wrong state", std::string(kRedirect) + "?code=abc&state=other", true, Kind::stateMismatch,
       ""},
      {"no state", std::string(kRedirect) + "?code=abc", true, Kind::stateMismatch, ""},
      {"error before code",
       std::string(kRedirect) + "?code=abc&error=access_denied&error_description=No%20way", true,
       Kind::authorizationFailed, "No way"},
      {"error alone", std::string(kRedirect) + "?error=access_denied", true,
       Kind::authorizationFailed, "access_denied"},
      {"empty code", std::string(kRedirect) + "?code=&state={state}", false, {}, ""},
      {"lookalike path prefix",
       std::string(kRedirect) + ".evil.example/?code=abc&state={state}",
       false,
       {},
       ""},
      {"longer path", std::string(kRedirect) + "/more?code=abc&state={state}", false, {}, ""},
      {"lookalike host",
       "https://login.test.evil.example/common/oauth2/nativeclient?code=abc&state={state}",
       false,
       {},
       ""},
      {"other port",
       "https://login.test:8443/common/oauth2/nativeclient?code=abc&state={state}",
       false,
       {},
       ""},
      {"plain http",
       "http://login.test/common/oauth2/nativeclient?code=abc&state={state}",
       false,
       {},
       ""},
      {"userinfo trick",
       "https://login.test@evil.example/common/oauth2/nativeclient?code=abc&state={state}",
       false,
       {},
       ""},
  };
  // Refusing the code ends each successful row after its token request, so the last recorded
  // request is the one that carried that row's code.
  ServeTokenAndProfile(400, R"({"error":"stop here"})", 500, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // Filled in after Start, when the expected state is the one in the authorization URL just
    // opened. The state's alphabet has no "$", which regex_replace would treat specially in the
    // replacement text.
    std::string url = std::regex_replace(c.url, std::regex("\\{state\\}"), State());
    bool allowed = presenter.events.decideNavigation(url, SignInPresenter::Frame::main);
    EXPECT_EQ(allowed, !c.consumed);
    if (!c.consumed) {
      EXPECT_TRUE(presenter.open);
      EXPECT_FALSE(result);
      continue;
    }
    EXPECT_FALSE(presenter.open);
    if (c.error) {
      // An error in the redirect is reported during decideNavigation itself, so no queue has to
      // run first.
      ASSERT_EQ(ErrorKind(), c.error);
      EXPECT_EQ(std::get<MicrosoftAuthError>(*result).text, c.text);
      continue;
    }
    // The window is gone at once; the code goes to the token endpoint.
    EXPECT_FALSE(result);
    Drain();
    auto sent = http.Requests().back();
    // The ampersands on both sides pin the whole value: for the repeated code, "&code=one&" would
    // not match a value that merely starts with "one".
    ASSERT_NE(sent.body.find("&code=" + c.text + "&"), std::string::npos) << sent.body;
    EXPECT_EQ(ErrorKind(), Kind::tokenExchangeFailed);
  }
}

TEST_F(SignInTest, ResponseToTheRedirectIsConsumedToo) {
  Start();
  ServeTokenAndProfile(200, R"({"access_token":"ms-token"})", 200,
                       R"({"id":"42","mail":"ann@example.org","userPrincipalName":"ann@upn"})");
  // Redirects can also show up only at the response stage, so this path must settle the attempt
  // just as a navigation does.
  EXPECT_FALSE(
      presenter.events.decideResponse(std::string(kRedirect) + "?code=c&state=" + State()));
  Drain();
  ASSERT_TRUE(result && std::holds_alternative<MicrosoftIdentity>(*result));
  auto id = std::get<MicrosoftIdentity>(*result);
  EXPECT_EQ(id.id, "42");
  EXPECT_EQ(id.email, "ann@example.org");
  // The served profile has no name, so the mail address is shown instead; mail is also preferred
  // to userPrincipalName for the email.
  EXPECT_EQ(id.displayName, "ann@example.org");
  EXPECT_EQ(id.accessToken, "ms-token");
  auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  std::regex body("client_id=client-1&grant_type=authorization_code&code=c&redirect_uri=https%3A%2F"
                  "%2Flogin\\.test%2Fcommon%2Foauth2%2Fnativeclient&scope=openid%20profile%20email"
                  "%20User\\.Read&code_verifier=[A-Za-z0-9_-]{86}");
  EXPECT_TRUE(std::regex_match(requests[0].body, body)) << requests[0].body;
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer ms-token");
}

TEST_F(SignInTest, TokenAndProfileFailures) {
  struct Case {
    const char* name;
    int tokenStatus;
    std::string tokenBody;
    int meStatus;
    std::string meBody;
    Kind kind;
    std::string description;
  };
  // The error text is taken from error_description, then error, then the HTTP status. Status 200
  // alone is not success: an empty token fails the exchange, and a profile that is an array fails
  // the profile step, where the text reads "HTTP 200".
  std::vector<Case> cases = {
      {"invalid grant", 400, R"({"error":"invalid_grant"})", 200, "{}", Kind::tokenExchangeFailed,
       "Microsoft did not complete sign-in: invalid_grant"},
      {"description first", 400, R"({"error":"e","error_description":"Bad code"})", 200, "{}",
       Kind::tokenExchangeFailed, "Microsoft did not complete sign-in: Bad code"},
      {"no words", 503, "oops", 200, "{}", Kind::tokenExchangeFailed,
       "Microsoft did not complete sign-in: HTTP 503"},
      {"empty token", 200, R"({"access_token":""})", 200, "{}", Kind::tokenExchangeFailed,
       "Microsoft did not complete sign-in: the answer held no access token"},
      {"profile refused", 200, R"({"access_token":"t"})", 401, "{}", Kind::graphFailed,
       "Could not read your Microsoft profile: HTTP 401"},
      {"profile not an object", 200, R"({"access_token":"t"})", 200, "[]", Kind::graphFailed,
       "Could not read your Microsoft profile: HTTP 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeTokenAndProfile(c.tokenStatus, c.tokenBody, c.meStatus, c.meBody);
    Start();
    presenter.events.decideNavigation(std::string(kRedirect) + "?code=c&state=" + State(),
                                      SignInPresenter::Frame::main);
    Drain();
    ASSERT_EQ(ErrorKind(), c.kind);
    EXPECT_EQ(std::get<MicrosoftAuthError>(*result).Description(), c.description);
  }
  // Without an answer at all the transfer's own error is given.
  FakeHttpClient none;
  // ExchangeCode is static and blocking, so it needs neither a started sign-in nor a queue run.
  // The client has no routes, so there is no HTTP status to report.
  auto r = MicrosoftSignIn::ExchangeCode(none, TestEndpoints(), "c", "v", [](std::string_view) {});
  ASSERT_TRUE(std::holds_alternative<MicrosoftAuthError>(r));
  EXPECT_EQ(std::get<MicrosoftAuthError>(r).kind, Kind::transfer);
}

TEST_F(SignInTest, WindowClosedLoadFailuresAndASecondSignIn) {
  Start();
  presenter.events.loadFailed(true, 302, "cancelled"); // a stopped navigation is no failure
  EXPECT_FALSE(result);
  presenter.events.closed();
  EXPECT_EQ(ErrorKind(), Kind::cancelled);
  EXPECT_EQ(std::get<MicrosoftAuthError>(*result).Description(), "Sign-in was cancelled.");

  Start();
  presenter.events.loadFailed(false, 2, "Could not resolve host");
  EXPECT_EQ(ErrorKind(), Kind::authorizationFailed);
  EXPECT_EQ(std::get<MicrosoftAuthError>(*result).Description(), "Could not resolve host");
  // The log gets the numeric code only, while the caller gets the description.
  EXPECT_EQ(lines.back(), "[Auth] sign-in page failed to load: 2");

  std::vector<MicrosoftSignIn::Result> first;
  // Uses its own callback, because Start would write both attempts' results to the same member and
  // the first one's would be lost.
  signIn->SignIn([&](MicrosoftSignIn::Result r) { first.push_back(std::move(r)); });
  // Copied before the next Start, whose Open overwrites the presenter's events.
  auto firstEvents = presenter.events;
  Start(); // the first caller hears back, cancelled
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(std::get<MicrosoftAuthError>(first[0]).kind, Kind::cancelled);
  // Late events of the first window change nothing.
  firstEvents.closed();
  firstEvents.loadFailed(false, 1, "late");
  // Had the late events reached the second attempt, it would now be settled as cancelled or failed
  // and its window closed.
  EXPECT_FALSE(result);
  EXPECT_TRUE(presenter.open);
}

TEST_F(SignInTest, NewWindowsLoadInTheSignInView) {
  Start();
  presenter.events.newWindow("https://login.test/help");
  // No kiosk list is set, so this covers only the hand-over to Load, not a refusal.
  EXPECT_EQ(presenter.loads, std::vector<std::string>{"https://login.test/help"});
}

TEST_F(SignInTest, KioskAllowList) {
  struct Case {
    const char* name;
    std::string url;
    SignInPresenter::Frame frame;
    bool allowed;
  };
  using F = SignInPresenter::Frame;
  // Entries are trimmed and lower-cased before use, so " Corp.Example " admits corp.example, and
  // the blank one is ignored.
  signIn->SetKioskExtraHosts(std::vector<std::string>{" Corp.Example ", "", "sso.partner.test"});
  // An extra host admits itself and names ending in a dot plus the entry: idp.corp.example passes,
  // evilcorp.example does not. A blank entry kept in the list would reduce that ending to a single
  // dot and let "x." through. Sub-frames follow the same list as the main frame.
  std::vector<Case> cases = {
      {"a fixed host", "https://login.test/common", F::main, true},
      {"a fixed host in capitals", "https://LOGIN2.TEST/x", F::main, true},
      {"an extra host typed with capitals", "https://corp.example/", F::main, true},
      {"a sub-domain", "https://idp.corp.example/saml", F::main, true},
      {"no dot before the entry", "https://evilcorp.example/", F::main, false},
      {"entry as a suffix of a longer name", "https://corp.example.evil.test/", F::main, false},
      {"plain http", "http://corp.example/", F::main, false},
      {"about", "about:blank", F::main, true},
      {"not listed", "https://example.org/", F::main, false},
      {"a sub-frame elsewhere", "https://ads.example.org/frame", F::sub, false},
      {"a sub-frame of a listed host", "https://sso.partner.test/frame", F::sub, true},
      {"the empty entry matches nothing", "https://x./", F::main, false},
      {"no host", "https:///path", F::main, false},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(presenter.events.decideNavigation(c.url, c.frame), c.allowed);
  }
  // Reads the last log line, so the row without a host must stay at the end of the table.
  EXPECT_EQ(lines.back(), "[Auth] kiosk: sign-in window refused https"); // no host: the scheme
  EXPECT_FALSE(result); // a refusal keeps the sign-in pending

  // Takes effect on the window already open, since the list is consulted at each navigation rather
  // than fixed when the sign-in starts.
  signIn->SetKioskExtraHosts(std::nullopt); // outside a kiosk session nothing is refused
  EXPECT_TRUE(presenter.events.decideNavigation("http://anything.test/", F::sub));
}

TEST(UrlParts, QueryItems) {
  // One malformed escape in the query rejects the whole URL, not just that item.
  EXPECT_FALSE(UrlParts::Parse("https://h.test/p?bad=%zz")); // not a URL at all
  auto p = UrlParts::Parse("https://h.test/p?a=1&b=x%20y&a=2&c&=v&nul=%00");
  ASSERT_TRUE(p);
  auto items = p->QueryItems();
  EXPECT_EQ(items["a"], "1");
  EXPECT_EQ(items["b"], "x y");
  // Checked with count, because operator[] would insert the missing name and hide the difference.
  // A name without "=" is kept, whereas a value that decodes to a NUL character drops its item
  // although the URL parses.
  EXPECT_EQ(items.count("c"), 1u);
  EXPECT_EQ(items.count("nul"), 0u);
  EXPECT_FALSE(UrlParts::Parse("not a url"));
}

} // namespace
} // namespace Quorvane::Account
