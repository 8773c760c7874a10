// The API client's guard against blocking the main thread, over the fake HTTP client.
#include "app/account/ApiClient.h"

#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Quorvane;
using namespace Quorvane::Account;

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
  ApiClient::Environment env;
  env.http = &http;
  env.main = &main;
  env.clock = &main.Clock();
  env.log = [](std::string_view) {};
  env.origins = {"https://a.example", "https://a.example", "https://a.example"};
  ApiClient api(env);

  EXPECT_DEATH(api.Request("GET", ApiClient::Host::auth, "/x", std::nullopt, "", ""),
               "on the main thread");
  std::thread([&] {
    EXPECT_TRUE(api.Request("GET", ApiClient::Host::auth, "/x", std::nullopt, "", "").answered);
  }).join();
  EXPECT_EQ(http.RequestCount(), 1u);
#endif
}
