// The lab account service checks what it receives as the real one would.
#include "lab/accounts/LabAccounts.h"
#include "lab/accounts/LabIdentityProvider.h"
#include "lab/accounts/LabSignIn.h"

#include "lab/pki/LabPki.h"
#include "platform/http/HttpClient.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Quorvane;
using Lab::LabAccounts;
using Platform::HttpRequest;

namespace {
// The tests run the lab account service on a real loopback HTTPS port and talk to it through the
// platform's own HTTP client, so TLS, headers and connection reuse take part. The fixture starts a
// new service for each test with one user, "ann", one machine, "m1", and a bearer that Request
// puts on every call it builds. Tests change the service directly or through its control routes,
// then compare statuses and exact bodies. The last two add sign-in routes to the same service, and
// the last one also runs an identity provider as a second server.
const std::string kTrace = "0123456789abcdef0123456789abcdef";

class LabAccountsChecks : public ::testing::Test {
protected:
  // The certificate files have to exist before the service starts, because the options name them
  // by path, and the client is given the matching CA. If the start fails, the ASSERT makes gtest
  // skip the test body, but TearDown still runs.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-labacc-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
    const auto& files = files_;
    LabAccounts::Options options;
    options.certFile = files.serverPem;
    options.keyFile = files.serverKeyPem;
    options.tenantId = "t1";
    service_ = std::make_unique<LabAccounts>(options);
    std::string error;
    ASSERT_TRUE(service_->Start(&error)) << error;
    http_ = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files.caPem.string()});
    service_->AddUser("ann", "ann@lab");
    service_->AddMachine("ann", {{"machineUuid", "m1"}});
    token_ = service_->IssueAccessToken("ann");
  }
  // The service is destroyed before the folder that holds its certificate and key.
  void TearDown() override {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The order of the headers matters: the refusal cases reach the bearer as headers[1] and the
  // trace id as headers[2]. Content-Type is left out on purpose of the broker check, which needs a
  // request without it. `token_` is read at call time, so a test that replaces it changes later
  // requests.
  HttpRequest Request(const std::string& method, const std::string& path) {
    HttpRequest r;
    r.method = method;
    r.url = service_->Origin() + path;
    r.headers = {{"Accept", "application/json"},
                 {"Authorization", "Bearer " + token_},
                 {"X-Quorvane-Trace-Id", kTrace}};
    return r;
  }
  // The name is compared exactly, case included; a name that is not there removes nothing.
  static void Drop(HttpRequest& r, const char* header) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == header; });
  }

  std::filesystem::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<LabAccounts> service_;
  std::unique_ptr<Platform::SoupHttpClient> http_;
  std::string token_;
};
} // namespace

TEST_F(LabAccountsChecks, RefusesWhatTheServiceWouldRefuse) {
  // The unspoiled request goes first and passes, so each refusal below can be put down to the one
  // header its case changes.
  auto ok = http_->Send(Request("GET", LabAccounts::kMachinesPath));
  ASSERT_TRUE(ok.answered) << ok.error;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"([{"machineUuid":"m1"}])");

  // Each case spoils one header of a good request. The upper-case trace id has the right 32
  // digits, so its case alone is at fault, and "a.b.c" has a token's three parts but was not
  // issued here.
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> spoil;
    int status;
    std::string code;
  } cases[] = {
      {"no bearer", [](HttpRequest& r) { Drop(r, "Authorization"); }, 401, "token_invalid"},
      {"a bearer it did not issue", [](HttpRequest& r) { r.headers[1].second = "Bearer a.b.c"; },
       401, "token_invalid"},
      {"no Accept", [](HttpRequest& r) { Drop(r, "Accept"); }, 406, "internal"},
      {"upper-case trace id",
       [](HttpRequest& r) { r.headers[2].second = "ABCDEF0123456789ABCDEF0123456789"; }, 400,
       "internal"},
      {"short trace id", [](HttpRequest& r) { r.headers[2].second = "abc"; }, 400, "internal"},
      {"no trace id", [](HttpRequest& r) { Drop(r, "X-Quorvane-Trace-Id"); }, 400, "internal"},
  };
  for (const auto& c : cases) {
    HttpRequest r = Request("GET", LabAccounts::kMachinesPath);
    c.spoil(r);
    auto got = http_->Send(r);
    EXPECT_EQ(got.status, c.status) << c.name;
    auto body = nlohmann::json::parse(got.body, nullptr, false);
    EXPECT_EQ(body.value("code", ""), c.code) << c.name;
    EXPECT_TRUE(body.contains("message")) << c.name;
  }

  // The same request is mended and spoiled step by step: 415 without a Content-Type, 200 with it,
  // 400 once the body has an extra field, and 405 for a GET.
  HttpRequest post = Request("POST", LabAccounts::kBrokerPath);
  post.body = R"({"machineUuid":"m1"})";
  EXPECT_EQ(http_->Send(post).status, 415); // no Content-Type
  post.headers.emplace_back("Content-Type", "application/json");
  EXPECT_EQ(http_->Send(post).status, 200);
  post.body = R"({"machineUuid":"m1","extra":1})";
  EXPECT_EQ(http_->Send(post).status, 400);
  EXPECT_EQ(http_->Send(Request("GET", LabAccounts::kBrokerPath)).status, 405);
  // Four broker calls were sent and one was granted; a refused call must not count as a session.
  EXPECT_EQ(service_->SessionsMinted(), 1u);
}

TEST_F(LabAccountsChecks, ValidatesTokensAndServesPhotos) {
  // This POST has neither a body nor a Content-Type and is still accepted, unlike the broker
  // route.
  auto valid = http_->Send(Request("POST", LabAccounts::kValidatePath));
  ASSERT_EQ(valid.status, 200);
  auto body = nlohmann::json::parse(valid.body);
  EXPECT_EQ(body["user"]["id"], "ann");
  EXPECT_EQ(body["tenant"]["id"], "t1");

  // The digest is made up and does not match the bytes, so the photo is found by the name it was
  // added under.
  const std::string digest(64, 'a');
  // The length is given because these are raw bytes: ff, d8 and four letters make 6. The "j" is no
  // hex digit, so it ends the second escape.
  service_->AddPhoto(digest, std::string("\xff\xd8jpeg", 6));
  // No bearer, Accept or trace id is set here, and the photo is served all the same.
  HttpRequest photo;
  photo.url = service_->Origin() + "/api/branding/t1/photos/" + digest;
  auto got = http_->Send(photo);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, std::string("\xff\xd8jpeg", 6));
  // The digest exists, but under tenant "t1"; asking for it through another tenant gives 404, as
  // an unknown digest does below.
  photo.url = service_->Origin() + "/api/branding/t2/photos/" + digest;
  EXPECT_EQ(http_->Send(photo).status, 404);
  photo.url = service_->Origin() + "/api/branding/t1/photos/" + std::string(64, 'b');
  EXPECT_EQ(http_->Send(photo).status, 404);

  // The singular route answers with the bare record, not an array, and with 404 once the user has
  // no machine.
  auto single = http_->Send(Request("GET", LabAccounts::kMachinePath));
  EXPECT_EQ(single.body, R"({"machineUuid":"m1"})");
  service_->ClearMachines("ann");
  EXPECT_EQ(http_->Send(Request("GET", LabAccounts::kMachinePath)).status, 404);
}

TEST_F(LabAccountsChecks, TheControlRoutesIssueTokensScriptAndList) {
  HttpRequest issue;
  issue.method = "POST";
  issue.url = service_->Origin() + "/lab/access-tokens";
  issue.body = R"({"userId":"ann","lifetimeSeconds":60})";
  auto issued = http_->Send(issue);
  ASSERT_EQ(issued.status, 200) << issued.body;
  // Later requests carry this token, so the 200 for the machine list below also shows that a token
  // from the control route is accepted.
  token_ = nlohmann::json::parse(issued.body)["accessToken"];

  // A copy keeps the POST method; the address and the body are replaced.
  HttpRequest add = issue;
  add.url = service_->Origin() + "/lab/machines";
  add.body = R"({"userId":"ann","machine":{"machineUuid":"m2"}})";
  EXPECT_EQ(http_->Send(add).status, 200);

  HttpRequest script = issue;
  script.url = service_->Origin() + "/lab/script";
  // Three replies are queued for one route and used up in order, one per request. The fourth
  // request gets the route's real answer, with "m2" in it.
  script.body = R"({"path":"/api/user/assignments/my-machines",)"
                R"("replies":[{"status":502},{"kind":"html"},{"kind":"drop"}]})";
  EXPECT_EQ(http_->Send(script).status, 200);
  EXPECT_EQ(http_->Send(Request("GET", LabAccounts::kMachinesPath)).status, 502);
  auto portal = http_->Send(Request("GET", LabAccounts::kMachinesPath));
  EXPECT_EQ(portal.status, 200);
  EXPECT_NE(portal.body.find("<html>"), std::string::npos);
  // On a connection of its own: a request that rode a kept connection is sent again when that
  // connection closes under it, and the one scripted drop would then be answered by the next reply.
  http_->ForgetConnections();
  // A dropped connection shows as no answer at all, not as an error status.
  EXPECT_FALSE(http_->Send(Request("GET", LabAccounts::kMachinesPath)).answered);
  auto list = http_->Send(Request("GET", LabAccounts::kMachinesPath));
  EXPECT_EQ(list.body, R"([{"machineUuid":"m1"},{"machineUuid":"m2"}])");

  HttpRequest requests;
  requests.url = service_->Origin() + "/lab/requests";
  auto listed = nlohmann::json::parse(http_->Send(requests).body);
  // Four machine-list requests were sent: the 502, the page, the drop and the real list. The
  // control calls made in between are left out.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["status"], 502);
  // The dropped request is recorded with status 0, since no reply went out.
  EXPECT_EQ(listed[2]["status"], 0);
  EXPECT_EQ(listed[3]["traceId"], kTrace);
  EXPECT_EQ(listed[3]["bearer"], true);
  // The listing tells that a bearer was there but must not contain its text.
  EXPECT_EQ(http_->Send(requests).body.find(token_), std::string::npos);

  // Each body fails at a different point: a missing "userId", text that is not JSON, a machine
  // that is a number, a path outside "/api/", and a reply kind that does not exist.
  struct Case {
    const char* path;
    const char* body;
  } bad[] = {
      {"/lab/access-tokens", "{}"},
      {"/lab/access-tokens", "not json"},
      {"/lab/machines", R"({"userId":"ann","machine":3})"},
      {"/lab/script", R"({"path":"/lab/requests","replies":[]})"},
      {"/lab/script", R"({"path":"/api/x","replies":[{"kind":"teleport"}]})"},
  };
  for (const auto& c : bad) {
    HttpRequest r = issue;
    r.url = service_->Origin() + c.path;
    r.body = c.body;
    EXPECT_EQ(http_->Send(r).status, 400) << c.path << " " << c.body;
  }
}

// The journey's stand-ins for a mailbox and a booting machine: the mailbox opens only the newest
// pending link of the address it is given, and a power state set on the service is what the list
// answers from then on.
TEST_F(LabAccountsChecks, TheMailboxOpensTheNewestLinkAndThePowerStateShows) {
  // It works on the fixture's service and is local to the test, so it is gone before TearDown
  // destroys that service.
  Lab::LabSignIn signIn(*service_);
  // Registered in mixed case, while the calls below spell the address in other ways; they must all
  // reach the same mailbox.
  signIn.AddUser("Ann@Lab", "ann");
  auto post = [&](const std::string& path, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = service_->Origin() + path;
    r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    r.body = body;
    return http_->Send(r);
  };
  // Returns the token to poll with, or an empty string when the answer holds none.
  auto link = [&](const char* email) {
    auto answer = post(Lab::LabSignIn::kRequestPath, std::string(R"({"email":")") + email + "\"}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    return nlohmann::json::parse(answer.body, nullptr, false).value("requestToken", "");
  };
  // The status tells the state of the link: 202 while it waits, 200 once it has been opened.
  auto poll = [&](const std::string& token) {
    HttpRequest r;
    r.url = service_->Origin() + Lab::LabSignIn::kTokenPrefix + token;
    return http_->Send(r).status;
  };
  // The declarators run from left to right, so `older` really is requested before `newer`.
  // "bob@lab" was not registered, yet its request is answered with 200 like the others.
  const std::string older = link("ann@lab"), newer = link("ANN@lab"), other = link("bob@lab");
  EXPECT_EQ(post(Lab::LabSignIn::kMailboxOpenPath, R"({"email":"nobody@lab"})").status, 404);
  EXPECT_EQ(post(Lab::LabSignIn::kMailboxOpenPath, R"({})").status, 400);
  // One call opens one link. The two polls that still give 202 show that neither the older link
  // nor another address's link was touched.
  EXPECT_EQ(post(Lab::LabSignIn::kMailboxOpenPath, R"({"email":"ann@Lab"})").status, 200);
  EXPECT_EQ(poll(newer), 200);
  EXPECT_EQ(poll(older), 202);
  EXPECT_EQ(poll(other), 202);
  // The next one down is opened next; then nothing is waiting.
  EXPECT_EQ(post(Lab::LabSignIn::kMailboxOpenPath, R"({"email":"ann@lab"})").status, 200);
  EXPECT_EQ(poll(older), 200);
  // Both of ann's links are opened by now, so the mailbox has nothing left, though bob's link
  // still waits.
  EXPECT_EQ(post(Lab::LabSignIn::kMailboxOpenPath, R"({"email":"ann@lab"})").status, 404);

  service_->SetPowerState("m1", "running");
  // An unknown machine id is ignored: no record is created and "m1" keeps its state, as the exact
  // list below shows.
  service_->SetPowerState("m-unknown", "stopped");
  auto list = http_->Send(Request("GET", LabAccounts::kMachinesPath));
  EXPECT_EQ(list.body, R"([{"machineUuid":"m1","powerState":"running"}])");
}

// A person types an address into the provider's form: the code it gives is for that account (the
// address in any case), an unknown address gets no code and is shown back, and the auth service
// trades the token the provider issued for a session of that account only.
TEST_F(LabAccountsChecks, TheProvidersFormSignsInTheTypedAccountAndItsTokenOnlyForIt) {
  // A server with its own origin, but with the fixture's certificate, so the same client can
  // connect to both.
  Lab::LabIdentityProvider idp({files_.serverPem, files_.serverKeyPem, "lab-client"});
  std::string error;
  ASSERT_TRUE(idp.Start(&error)) << error;
  idp.AddAccount({"ms-ann", "ann@lab", "Ann"});
  idp.AddAccount({"ms-bob", "bob@lab", "Bob"});
  Lab::LabSignIn signIn(*service_);
  signIn.AddUser("bob@lab", "bob");
  // The sign-in routes ask the provider which address a token belongs to. The callback holds a
  // reference to `idp`, which is declared first and so outlives `signIn`.
  signIn.SetIdentityProvider([&idp](const std::string& t) { return idp.EmailForToken(t); });
  auto send = [&](const char* method, const std::string& url, const std::string& type,
                  const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.url = url;
    if (!type.empty())
      r.headers = {{"Content-Type", type}};
    r.body = body;
    return http_->Send(r);
  };
  const std::string redirect = idp.Origin() + "/common/oauth2/nativeclient";
  // A proof key: the verifier sent at the exchange is the one whose S256 digest is here.
  auto page = send("GET",
                   idp.Origin() +
                       "/common/oauth2/v2.0/authorize?client_id=lab-client"
                       "&response_type=code&redirect_uri=" +
                       redirect +
                       "&scope=openid%20profile%20email%20User.Read&state=st1"
                       "&code_challenge=2uKpQlOv7gWycKDZfFQX__OCgVLchY7TuLbDtxCEMgs"
                       "&code_challenge_method=S256",
                   "", "");
  ASSERT_EQ(page.status, 200) << page.body;
  // The form carries the sign-in's id in this field. The closing quote is searched for from behind
  // the marker, so the marker's own quotes are not found.
  const std::string marker = "name=\"session\" value=\"";
  auto at = page.body.find(marker);
  ASSERT_NE(at, std::string::npos) << page.body;
  at += marker.size();
  const std::string session = page.body.substr(at, page.body.find('"', at) - at);
  const std::string pick = idp.Origin() + "/common/oauth2/pick";
  const std::string form = "application/x-www-form-urlencoded";
  // The refusal names the address as it arrived (escaped), so a run's screenshot tells a mistyped
  // address from an unknown one.
  auto unknown = send("POST", pick, form, "session=" + session + "&email=carol%3Cb%3E%40lab");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("carol&lt;b&gt;@lab"), std::string::npos) << unknown.body;
  // "BOB%40Lab" decodes to "BOB@Lab" and must match the account "bob@lab".
  auto chosen = send("POST", pick, form, "session=" + session + "&email=BOB%40Lab");
  ASSERT_EQ(chosen.status, 302) << chosen.body;
  auto location = chosen.Header("Location").value_or("");
  // The code must go to the redirect address from the first request, and the state "st1" must come
  // back with it.
  ASSERT_EQ(location.rfind(redirect + "?code=", 0), 0u) << location;
  EXPECT_NE(location.find("&state=st1"), std::string::npos) << location;
  // The sign-in is used up.
  EXPECT_EQ(send("POST", pick, form, "session=" + session + "&email=bob%40lab").status, 400);

  // The prefix check above guarantees that "code=" is there, and 5 is its length. Without a
  // following "&" the count would be huge and substr would stop at the end of the string.
  auto codeStart = location.find("code=") + 5;
  const std::string code = location.substr(codeStart, location.find('&', codeStart) - codeStart);
  // The exchange repeats the client id and redirect address of the first request and adds the
  // verifier for its challenge.
  auto token = send("POST", idp.Origin() + "/common/oauth2/v2.0/token", form,
                    "client_id=lab-client&grant_type=authorization_code&code=" + code +
                        "&redirect_uri=" + redirect +
                        "&code_verifier=dBjftJeZ4CVP-mJ92heQd8kXiSyFD0fh-FjtYA0sZnI");
  ASSERT_EQ(token.status, 200) << token.body;
  const std::string accessToken =
      nlohmann::json::parse(token.body, nullptr, false).value("access_token", "");
  // An empty token would make the trades below fail for the wrong reason.
  ASSERT_FALSE(accessToken.empty());

  // The id and name stay bob's in every trade, so only the address and the token vary.
  auto trade = [&](const std::string& email, const std::string& msToken) {
    nlohmann::json body = {
        {"email", email}, {"msId", "ms-bob"}, {"name", "Bob"}, {"msAccessToken", msToken}};
    return send("POST", service_->Origin() + Lab::LabSignIn::kMicrosoftPath, "application/json",
                body.dump());
  };
  EXPECT_EQ(trade("ann@lab", accessToken).status, 401); // not whom it was issued for
  // Here the address is right and the token is one the provider did not issue.
  EXPECT_EQ(trade("bob@lab", "idp-forged").status, 401);
  // The token still works after the refused trade for ann, and the address again matches in any
  // case.
  auto session2 = trade("Bob@lab", accessToken);
  EXPECT_EQ(session2.status, 200) << session2.body;
  idp.Stop();
}
