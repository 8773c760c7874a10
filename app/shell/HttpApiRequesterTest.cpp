// The power requests' HTTP form, on the platform's fake HTTP client: the request the services
// get, the answer (or none) back on the main thread, and each outcome told to network health.

#include "app/shell/HttpApiRequester.h"
#include "app/health/testing/TestNetworkHealth.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

using namespace Quorvane;
using namespace Quorvane::Shell;

TEST(HttpApiRequester, SendsJsonWithBearerAndTraceAndAnswersOnMain) {
  Platform::ManualExecutor main;
  main.RunPending();
  Platform::ThreadSerialQueue queue("test.api");
  Platform::FakeHttpClient http;
  http.Route("POST", "https://portal.test/api/machines/my-machine/power",
             [](const Platform::HttpRequest&) {
               return Platform::FakeHttpClient::Reply(404, R"({"error":"no"})");
             });
  Health::Testing::TestNetworkHealth health(main, main.Clock());
  HttpApiRequester api(
      {&http, &queue, &main, "https://portal.test", "https://mm.test", health.Get()});

  std::vector<ApiResponse> answers;
  api.Post(ApiHost::portal, "/api/machines/my-machine/power", Json{{"action", "start"}}, "tok",
           std::string("abc"), std::chrono::seconds(20),
           [&](ApiResponse r) { answers.push_back(r); });
  api.Post(ApiHost::machineManagement, "/api/machines/m%201/power", Json{{"action", "restart"}},
           "tok", std::nullopt, std::chrono::seconds(20),
           [&](ApiResponse r) { answers.push_back(r); });
  ASSERT_TRUE(queue.RunAndWait([] {}, std::chrono::seconds(10)));
  main.RunPending();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 404);
  EXPECT_EQ(answers[0].body, R"({"error":"no"})");
  EXPECT_EQ(answers[1].status, std::nullopt) << "no route: no answer";
  // An HTTP answer, whatever its status, shows the services reachable; no answer is a failure.
  const auto failures = health->Tracker().failures;
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].second, Health::HealthSource::api);

  auto requests = http.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].Header("X-Quorvane-Trace-Id"), "abc");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(Json::parse(requests[0].body), Json({{"action", "start"}}));
  EXPECT_EQ(requests[0].totalTimeoutSeconds, 20);
  EXPECT_EQ(requests[1].url, "https://mm.test/api/machines/m%201/power");
  EXPECT_EQ(requests[1].Header("X-Quorvane-Trace-Id"), std::nullopt);
}
