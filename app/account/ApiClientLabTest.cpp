// The API client against the lab's HTTPS service: the headers the service receives, answers of
// every status counting as reachable, unreachable and cancelled requests, and a body that cannot
// be encoded.
#include "app/account/AccountTask.h"
#include "app/account/ApiClient.h"
#include "app/account/testing/AccountsLab.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

using namespace Quorvane;
using namespace Quorvane::Account;
using Health::HealthSource;
using Health::NetworkHealthState;
using Lab::HttpsReply;

namespace {
// Counts the recorded failures whose source is `api`; each comparison adds 0 or 1. Refusals are
// kept in a list of their own and are not counted here.
size_t ApiFailures(Health::Testing::TestNetworkHealth& health) {
  size_t n = 0;
  for (const auto& failure : health->Tracker().failures)
    n += failure.second == HealthSource::api;
  return n;
}
} // namespace

namespace {
const std::string kTrace = "0123456789abcdef0123456789abcdef";

// Finds a loopback port that refuses connections. The port in the address stays 0, so bind picks a
// free one, getsockname reads it back, and closing the socket leaves it without a listener.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd); // nothing listens there now
  return ntohs(a.sin_port);
}
} // namespace

// The first four cases are every pairing of slash and no slash at the join. The last two are the
// empty path, which still gains a slash, and the empty base, which leaves the path untouched.
TEST(ApiClient, JoinsBaseAndPathWithOneSlash) {
  struct Case {
    const char *base, *path, *url;
  } cases[] = {
      {"https://a.example/", "/api/x", "https://a.example/api/x"},
      {"https://a.example", "api/x", "https://a.example/api/x"},
      {"https://a.example", "/api/x", "https://a.example/api/x"},
      {"https://a.example/", "api/x", "https://a.example/api/x"},
      {"https://a.example", "", "https://a.example/"},
      {"", "/api/x", "/api/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ApiClient::JoinUrl(c.base, c.path), c.url) << c.base << " + " << c.path;
  std::string id = ApiClient::NewTraceId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Each optional header is tested both present and absent. The requests run directly on the test
// thread, which works because RunMain is called only after the last of them.
TEST(ApiClient, TheServiceReceivesTheHeaderTable) {
  Testing::AccountsLab lab;
  lab.Https().Route("/echo", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  struct Case {
    const char* name;
    const char* method;
    std::optional<nlohmann::json> body;
    std::string token, trace;
  } cases[] = {
      {"bare GET", "GET", std::nullopt, "", ""},
      {"token and trace", "GET", std::nullopt, "tok", kTrace},
      {"POST with a body", "POST", nlohmann::json{{"machineUuid", "m1"}}, "tok", kTrace},
  };
  for (const auto& c : cases) {
    // Forgets the previous case's request, so that exactly one is expected below.
    lab.Https().ClearRequests();
    auto result =
        lab.Api().Request(c.method, ApiClient::Host::auth, "/echo", c.body, c.token, c.trace);
    ASSERT_TRUE(result.answered) << c.name;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.data, "{}");
    auto got = lab.Https().Requests("/echo");
    ASSERT_EQ(got.size(), 1u) << c.name;
    const auto& r = got[0];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.Header("Accept"), "application/json") << c.name;
    // Expecting nullopt means the header must be missing altogether: an empty token must not
    // produce a bare "Bearer ".
    EXPECT_EQ(r.Header("Authorization"),
              c.token.empty() ? std::nullopt : std::optional<std::string>("Bearer " + c.token))
        << c.name;
    EXPECT_EQ(r.Header("X-Quorvane-Trace-Id"),
              c.trace.empty() ? std::nullopt : std::optional<std::string>(c.trace))
        << c.name;
    EXPECT_EQ(r.Header("Content-Type"),
              c.body ? std::optional<std::string>("application/json") : std::nullopt)
        << c.name;
    // Compares with the compact dump, so the client's encoder must add no spaces or line breaks.
    EXPECT_EQ(r.body, c.body ? c.body->dump() : "") << c.name;
  }
  // Reports wait as posted tasks until RunMain, whose result counts those it ran: three requests,
  // three reports.
  EXPECT_EQ(lab.RunMain(), 3u) << "each answered request reported";
  EXPECT_EQ(lab.health_->Tracker().failures.size(), 0u);
}

TEST(ApiClient, EveryStatusIsAnsweredAndCountsAsReachable) {
  Testing::AccountsLab lab;
  // The replies are used up in order: 500, then 404, then the HTML page with status 200, which
  // shows that the client hands on a body that is not JSON.
  lab.Https().Script("/status", {HttpsReply::Json(500, R"({"code":"internal"})"),
                                 HttpsReply::Status(404), HttpsReply::Html()});
  auto first = lab.Api().Request("GET", ApiClient::Host::portal, "/status", std::nullopt, "", "");
  EXPECT_TRUE(first.answered);
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.data, R"({"code":"internal"})");
  // The braces give an empty optional, so no body and no Content-Type are sent.
  EXPECT_EQ(lab.Api().Request("GET", ApiClient::Host::portal, "/status", {}, "", "").status, 404);
  auto portal = lab.Api().Request("GET", ApiClient::Host::portal, "/status", {}, "", "");
  EXPECT_EQ(portal.status, 200);
  EXPECT_NE(portal.data.find("<html>"), std::string::npos);
  EXPECT_EQ(lab.RunMain(), 3u);
  EXPECT_TRUE(lab.health_->Tracker().failures.empty());
  // Only unanswered requests write a log line; even the 500 leaves the log empty.
  EXPECT_TRUE(lab.log_.Lines().empty());
}

// Walks one lab through three kinds of failure: a refused connection, a dropped one and an address
// that does not parse. The order matters, since the health counts add up from step to step.
TEST(ApiClient, AnUnreachableServiceLogsAndAddsAnApiFailure) {
  Testing::AccountsLab lab;
  auto env = lab.Environment();
  // Only this copy of the environment is changed; lab.Api() keeps its own origins, which the
  // dropped request below relies on.
  env.origins.machineManagement = "https://127.0.0.1:" + std::to_string(ClosedPort());
  ApiClient api(env, 5);
  auto result = api.Request("POST", ApiClient::Host::machineManagement, "/api/power",
                            nlohmann::json::object(), "tok", kTrace);
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(result.status, 0);
  auto lines = lab.log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, because the rest is the HTTP library's own error text.
  EXPECT_EQ(lines[0].rfind("[Api] POST /api/power unreachable: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("tok"), std::string::npos);
  EXPECT_EQ(lab.health_->Tracker().refusals.size(), 0u); // reported on the main thread only
  EXPECT_EQ(lab.RunMain(), 1u);
  // Nothing listens on that port: the host refused, which tells against the service and not
  // against this device's network.
  EXPECT_EQ(ApiFailures(lab.health_), 0u);
  ASSERT_EQ(lab.health_->Tracker().refusals.size(), 1u);
  EXPECT_EQ(lab.health_->Tracker().refusals[0].second, HealthSource::api);

  // A dropped connection is no answer, and no refusal: a failure of the API source, and a
  // second source failing makes the health unstable.
  lab.Https().Script("/drop", {HttpsReply::Drop()});
  // From here on requests go through OffMain: RunMain has run on this thread, and Request asserts
  // that it is not called on the main thread.
  EXPECT_FALSE(lab.OffMain([&] {
                    return lab.Api().Request("GET", ApiClient::Host::auth, "/drop", {}, "", "");
                  })
                   .answered);
  lab.RunMain();
  EXPECT_EQ(ApiFailures(lab.health_), 1u);
  // One refusal and one failure from the same source still leave the state good.
  EXPECT_EQ(lab.health_->State(), NetworkHealthState::good);
  lab.health_->Record(HealthSource::udp, false);
  EXPECT_EQ(lab.health_->State(), NetworkHealthState::unstable);

  // An address that does not parse: nothing sent, logged or reported.
  env.origins.portal = "https://bad host";
  ApiClient bad(env);
  lab.log_.Clear();
  EXPECT_FALSE(
      lab.OffMain([&] { return bad.Request("GET", ApiClient::Host::portal, "/x", {}, "", ""); })
          .answered);
  // The space makes IsUrl fail, so Request returns before it sends and no task is posted.
  EXPECT_EQ(lab.RunMain(), 0u);
  EXPECT_TRUE(lab.log_.Lines().empty());
}

// Cancels a request while the service holds its answer back. Request logs before it looks at the
// cancellation, so one line is expected although nothing is reported.
TEST(ApiClient, ACancelledRequestLogsButAddsNoFailure) {
  Testing::AccountsLab lab;
  lab.Https().Script("/slow", {HttpsReply::Hang(-1)});
  Platform::ThreadSerialQueue worker("com.quorvane.test.api");
  std::optional<ApiClient::Result> delivered;
  CancelHandle cancel = RunAccountTask<ApiClient::Result>(
      worker, lab.main_,
      [&](const CancelHandle& c) {
        return lab.Api().Request("GET", ApiClient::Host::auth, "/slow", {}, "tok", kTrace, c);
      },
      [&](ApiClient::Result r) { delivered = std::move(r); });
  // Waits until the service has the request, so that the cancel hits one in flight and not one
  // still queued on the worker.
  ASSERT_TRUE(lab.Https().WaitForRequests(1, std::chrono::seconds(10)));
  cancel->Cancel();
  // The result is delivered by a task on the main executor, so the loop must keep running it. 1000
  // turns of 5 ms give it at least five seconds before the test fails.
  for (int i = 0; i < 1000 && !delivered; ++i) {
    lab.RunMain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(delivered->answered);
  EXPECT_EQ(lab.log_.Lines(), std::vector<std::string>{"[Api] GET /slow unreachable: cancelled"});
  // The delivery itself already ran in the loop, so a task found here would be a health report.
  EXPECT_EQ(lab.RunMain(), 0u) << "a cancelled request is not reported at all";
  EXPECT_TRUE(lab.health_->Tracker().failures.empty());
}

TEST(ApiClient, ABodyWithTextThatIsNotUtf8IsSentRepaired) {
  // A bug report whose log tail held such a byte was never sent, and the user was told the
  // network was at fault.
  Testing::AccountsLab lab;
  lab.Https().Route("/echo", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  // Three bytes are invalid: 0xff and 0xfe can never occur in UTF-8, and 0xc3 opens a two-byte
  // sequence that "z" does not complete. Each becomes U+FFFD (ef bf bd), while "a" and "z"
  // survive.
  auto result = lab.Api().Request("POST", ApiClient::Host::auth, "/echo",
                                  nlohmann::json{{"logTail", "a\xff\xfe\xc3z"}}, "tok", kTrace);
  EXPECT_TRUE(result.answered);
  ASSERT_EQ(lab.Https().RequestCount(), 1u);
  EXPECT_EQ(lab.Https().Requests()[0].body,
            "{\"logTail\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz\"}");
  lab.RunMain();
}
