// The API client's guard against blocking the main thread, over the fake HTTP client.
#include "app/account/ApiClient.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/testing/StandIn.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quorvane;
using namespace Quorvane::Account;
using Quorvane::Platform::Testing::StandIn;

TEST(ApiClientDeathTest, ARequestOnTheMainThreadStopsADebugBuild) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is a debug assertion";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Platform::FakeHttpClient http;
  http.Route("GET", "https://a.example/x",
             [](const Platform::HttpRequest&) { return Platform::FakeHttpClient::Reply(200); });
  Platform::ManualExecutor main;
  main.RunPending(); // from now on this thread is the main thread
  const ApiClient::Origins origins{"https://a.example", "https://a.example", "https://a.example"};
  const LogSink log = [](std::string_view) {};
  // The main thread is known either way: on its own, or as where the health reports run.
  const struct {
    const char* name;
    ApiClient::Environment env;
  } cases[] = {
      {"main to stay off",
       {.http = &http,
        .clock = &main.Clock(),
        .log = log,
        .optionalMainToStayOff = &main,
        .origins = origins}},
      {"health reports' main",
       {.http = &http,
        .clock = &main.Clock(),
        .log = log,
        .healthIfEnabled =
            ApiClient::HealthReports{.health = StandIn<Health::NetworkHealth>(), .main = &main},
        .origins = origins}},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    ApiClient api(c.env);
    EXPECT_DEATH(api.Request("GET", ApiClient::Host::auth, "/x", std::nullopt, "", ""),
                 "on the main thread")
        << c.name;
    // Off the main thread it is sent; a health report waits for the main thread, which this
    // test never runs.
    std::thread([&] {
      EXPECT_TRUE(api.Request("GET", ApiClient::Host::auth, "/x", std::nullopt, "", "").answered)
          << c.name;
    }).join();
    EXPECT_EQ(http.RequestCount(), ++sent) << c.name;
  }
#endif
}
