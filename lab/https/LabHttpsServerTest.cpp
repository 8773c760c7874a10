// The lab's HTTPS server and the platform's HTTPS client, against each other over loopback.
#include "lab/https/LabHttpsServer.h"

#include "lab/pki/LabPki.h"
#include "platform/http/HttpClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

using namespace Quorvane;
using Lab::HttpsReply;
using Lab::LabHttpsServer;
using Platform::HttpRequest;
using Platform::HttpResponse;
using Platform::SoupHttpClient;

namespace {
class LabHttps : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-https-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    files_ = Lab::MakeLoopbackPki().WriteFiles(dir_);
    server_ = std::make_unique<LabHttpsServer>(
        LabHttpsServer::Options{files_.serverPem, files_.serverKeyPem});
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_ = std::make_unique<SoupHttpClient>(SoupHttpClient::Options{files_.caPem.string()});
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  HttpResponse Get(const std::string& pathAndQuery, double timeout = 10) {
    HttpRequest r;
    r.url = server_->BaseUrl() + pathAndQuery;
    r.headers = {{"Accept", "application/json"}};
    r.totalTimeoutSeconds = timeout;
    return client_->Send(r);
  }

  std::filesystem::path dir_;
  Lab::LoopbackPki::Files files_;
  std::unique_ptr<LabHttpsServer> server_;
  std::unique_ptr<SoupHttpClient> client_;
};
} // namespace

TEST_F(LabHttps, RoutesByExactPathThenLongestPrefixAndRecordsRequests) {
  server_->Route("/a/b", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "exact"); });
  server_->RoutePrefix("/a/", [](const Lab::HttpsRequest&) { return HttpsReply::Json(201, "a"); });
  server_->RoutePrefix("/a/b/", [](const Lab::HttpsRequest& r) {
    return HttpsReply::Json(202, r.path + "?" + r.query);
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/a/b", 200, "exact"},
      {"/a/c", 201, "a"},
      {"/a/b/photo?x=1", 202, "/a/b/photo?x=1"},
      {"/other", 404, R"({"code":"not_found","message":"no such route"})"},
  };
  for (const auto& c : cases) {
    auto got = Get(c.path);
    ASSERT_TRUE(got.answered) << c.path << ": " << got.error;
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }

  HttpRequest post;
  post.method = "POST";
  post.url = server_->BaseUrl() + "/a/b";
  post.headers = {{"Content-Type", "application/json"}, {"X-Trace", "t1"}};
  post.body = std::string("{\"k\":\"\0v\"}", 10);
  ASSERT_TRUE(client_->Send(post).answered);
  auto recorded = server_->Requests("/a/b");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].method, "POST");
  EXPECT_EQ(recorded[1].body, post.body);
  EXPECT_EQ(recorded[1].Header("content-type"), "application/json");
  EXPECT_EQ(recorded[1].Header("x-trace"), "t1");
  EXPECT_EQ(recorded[1].status, 200);
  EXPECT_EQ(server_->RequestCount(), 5u);
}

TEST_F(LabHttps, ScriptedRepliesComeFirstThenTheHandlerAnswersAgain) {
  server_->Route("/svc", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "[]"); });
  server_->Script("/svc", {HttpsReply::Json(500, R"({"code":"boom"})"), HttpsReply::Html(),
                           HttpsReply::Status(204)});
  auto first = Get("/svc");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.body, R"({"code":"boom"})");
  auto portal = Get("/svc");
  EXPECT_EQ(portal.status, 200);
  EXPECT_NE(portal.body.find("<html>"), std::string::npos);
  EXPECT_EQ(portal.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get("/svc").status, 204);
  EXPECT_EQ(Get("/svc").body, "[]");

  // A script on an unrouted path answers from the script only.
  server_->Script("/only", {HttpsReply::Json(429, "{}")});
  EXPECT_EQ(Get("/only").status, 429);
  EXPECT_EQ(Get("/only").status, 404);
}

TEST_F(LabHttps, DroppedAndHangingRequestsGetNoAnswer) {
  server_->Script("/x", {HttpsReply::Drop(), HttpsReply::Hang(-1)});
  auto dropped = Get("/x");
  EXPECT_FALSE(dropped.answered);
  HttpResponse hung;
  // Its whole time includes a new connection's handshake, which on a loaded machine under the
  // sanitizers has taken seconds: it must outlast that for the server to hold it at all.
  std::thread caller([&] { hung = Get("/x", 8); });
  // The next script only once the server holds the hang, so that a slow machine cannot leave
  // the hang scripted for the next request.
  bool held = server_->WaitForRequests(2, std::chrono::seconds(30));
  caller.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(hung.answered);
  EXPECT_EQ(hung.error, "timed out");
  server_->Script("/x", {HttpsReply::Hang(50, 201)});
  auto late = Get("/x");
  ASSERT_TRUE(late.answered) << late.error;
  EXPECT_EQ(late.status, 201);
  auto recorded = server_->Requests("/x");
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].status, 0);
  EXPECT_EQ(recorded[1].status, 0);
  EXPECT_TRUE(server_->WaitForRequests(3, std::chrono::milliseconds(10)));
  server_->ClearRequests();
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(LabHttps, StopWithAHangingRequestReturns) {
  server_->Script("/x", {HttpsReply::Hang(-1)});
  std::thread caller([&] { Get("/x", 5); });
  bool held = server_->WaitForRequests(1, std::chrono::seconds(5));
  server_->Stop();
  caller.join();
  EXPECT_TRUE(held);
  server_->Stop();
}

// A paused service holds each request outside the lab's own routes. Lifting the pause refuses
// what it held at once (a caller that waits longer than the lab's test gave the pause is not kept
// to its end), and the next request is answered as usual. A request still held when the server
// stops is let go.
TEST_F(LabHttps, APauseHoldsRequestsAndLiftingItRefusesThemAtOnce) {
  using namespace std::chrono_literals;
  server_->Route("/api/x", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  server_->Route("/lab/y", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  server_->Pause(10min, "/lab/");
  EXPECT_EQ(Get("/lab/y").status, 200);
  HttpResponse held[2];
  std::vector<std::thread> callers;
  for (auto& response : held)
    callers.emplace_back([&response, this] { response = Get("/api/x", 120); });
  const bool both = server_->WaitForRequests(3, 30s);
  server_->Pause(0ms, "/lab/");
  for (auto& caller : callers)
    caller.join();
  ASSERT_TRUE(both);
  for (const auto& response : held) {
    ASSERT_TRUE(response.answered) << response.error;
    EXPECT_EQ(response.status, 503);
    EXPECT_NE(response.body.find("service_unavailable"), std::string::npos) << response.body;
  }
  EXPECT_EQ(Get("/api/x").status, 200);

  server_->Pause(10min, "/lab/");
  const size_t before = server_->RequestCount();
  std::thread caller([&] { Get("/api/x", 5); });
  const bool holding = server_->WaitForRequests(before + 1, 30s);
  server_->Stop();
  caller.join();
  EXPECT_TRUE(holding);
}

TEST_F(LabHttps, ACancelledRequestStopsWaitingAndALaterOneIsNeverSent) {
  server_->Script("/x", {HttpsReply::Hang(-1)});
  HttpRequest r;
  r.url = server_->BaseUrl() + "/x";
  r.totalTimeoutSeconds = 60;
  r.cancellation = std::make_shared<Platform::HttpCancellation>();
  HttpResponse got;
  std::thread caller([&] { got = client_->Send(r); });
  bool held = server_->WaitForRequests(1, std::chrono::seconds(5));
  r.cancellation->Cancel();
  caller.join();
  ASSERT_TRUE(held);
  EXPECT_FALSE(got.answered);
  EXPECT_EQ(got.error, "cancelled");

  auto again = client_->Send(r);
  EXPECT_FALSE(again.answered);
  EXPECT_EQ(again.error, "cancelled");
  EXPECT_EQ(server_->RequestCount(), 1u);
}

// Repeatable requests of one client ride one kept-alive connection, from whichever thread, so a
// flow of them pays one TLS handshake; a request that may not be sent twice gets a connection of
// its own. A connection that broke (dropped, timed out, answer over the cap) is never handed to
// the next request; another client has its own; and once the client forgets its connections
// (the account changed), no request goes on one made before.
TEST_F(LabHttps, RepeatableRequestsShareAKeptConnectionUntilItBreaksOrIsForgotten) {
  server_->Route("/r", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  server_->Route("/big", [](const Lab::HttpsRequest&) {
    return HttpsReply::Json(200, std::string(4096, 'x'));
  });
  auto last = [&] { return server_->Requests().back().remotePort; };
  std::set<int> seen;
  auto fresh = [&] { return last() != 0 && seen.insert(last()).second; };
  ASSERT_EQ(Get("/r").status, 200);
  ASSERT_TRUE(fresh());
  const int kept = last();
  ASSERT_EQ(Get("/r").status, 200);
  EXPECT_EQ(last(), kept) << "a GET did not reuse the kept connection";
  HttpRequest post;
  post.method = "POST";
  post.url = server_->BaseUrl() + "/r";
  post.body = "{\"a\":1}";
  ASSERT_EQ(client_->Send(post).status, 200);
  EXPECT_TRUE(fresh()) << "a POST that may not be sent twice rode a kept connection";
  post.repeatable = true;
  ASSERT_EQ(client_->Send(post).status, 200);
  EXPECT_TRUE(seen.count(last())) << "a repeatable POST did not reuse a kept connection";
  std::thread([&] { ASSERT_EQ(Get("/r").status, 200); }).join();
  EXPECT_TRUE(seen.count(last())) << "another thread's request did not reuse the client's";

  struct Break {
    const char* what;
    std::function<void()> run;
  } breaks[] = {
      {"dropped",
       [&] {
         // A request that may not be sent twice goes on a fresh connection, and is not sent again
         // when that fails before an answer.
         server_->Script("/r", {HttpsReply::Drop()});
         post.repeatable = false;
         EXPECT_FALSE(client_->Send(post).answered);
         server_->ClearScripts();
       }},
      {"timed out",
       [&] {
         server_->Script("/r", {HttpsReply::Hang(3000)});
         EXPECT_TRUE(Get("/r", 0.3).timedOut);
       }},
      {"over the cap",
       [&] {
         HttpRequest big;
         big.url = server_->BaseUrl() + "/big";
         big.maxBodyBytes = 100;
         EXPECT_FALSE(client_->Send(big).answered);
       }},
  };
  for (const Break& b : breaks) {
    SCOPED_TRACE(b.what);
    const size_t before = server_->RequestCount();
    b.run();
    // A dropped request is recorded once its connection is closed, which the client may see first.
    ASSERT_TRUE(server_->WaitForRequests(before + 1, std::chrono::seconds(10)));
    const int broken = server_->Requests()[before].remotePort;
    seen.insert(broken);
    auto next = Get("/r");
    ASSERT_TRUE(next.answered) << next.error;
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(last(), broken) << "the broken connection was handed on";
    seen.insert(last());
  }

  SoupHttpClient other(SoupHttpClient::Options{files_.caPem.string()});
  HttpRequest r;
  r.url = server_->BaseUrl() + "/r";
  ASSERT_EQ(other.Send(r).status, 200);
  EXPECT_TRUE(fresh()) << "another client rode this one's connection";

  client_->ForgetConnections();
  ASSERT_EQ(client_->Send(r).status, 200);
  EXPECT_TRUE(fresh()) << "a connection made before the forget carried a request after it";
  const int afterForget = last();
  ASSERT_EQ(client_->Send(r).status, 200);
  EXPECT_EQ(last(), afterForget) << "the new connection is not kept";
}

// The server numbers the connections its requests came on and sees each close: a kept connection
// keeps its number, the one a forget closed leaves the open ones without a request to tell, a
// connection it dropped itself leaves them too, and a new connection never gets an old number.
TEST_F(LabHttps, NumbersEachConnectionAndSeesItClose) {
  server_->Route("/r", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  auto closesAll = [&](const std::set<int>& numbers) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto open = server_->OpenConnections();
    auto stillOpen = [&] {
      return std::any_of(numbers.begin(), numbers.end(), [&](int n) { return open.count(n); });
    };
    while (stillOpen() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      open = server_->OpenConnections();
    }
    return !stillOpen();
  };
  ASSERT_EQ(Get("/r").status, 200);
  ASSERT_EQ(Get("/r").status, 200);
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const int kept = requests[0].connection;
  EXPECT_GT(kept, 0);
  EXPECT_EQ(requests[1].connection, kept) << "a kept connection was numbered again";
  EXPECT_EQ(server_->OpenConnections(), std::set<int>{kept});

  client_->ForgetConnections();
  EXPECT_TRUE(closesAll({kept})) << "the connection the client closed is still counted open";
  ASSERT_EQ(Get("/r").status, 200);
  const int next = server_->Requests().back().connection;
  EXPECT_GT(next, kept);
  EXPECT_EQ(server_->OpenConnections(), std::set<int>{next});

  server_->Script("/r", {HttpsReply::Drop()});
  HttpRequest post;
  post.method = "POST";
  post.url = server_->BaseUrl() + "/r";
  post.body = "{}";
  EXPECT_FALSE(client_->Send(post).answered);
  ASSERT_TRUE(server_->WaitForRequests(4, std::chrono::seconds(10)));
  const int dropped = server_->Requests().back().connection;
  EXPECT_GT(dropped, next);
  EXPECT_TRUE(closesAll({dropped})) << "the connection the server dropped is still counted open";
}

// Many threads send through one client at once while its connections are forgotten again and
// again (sign-outs and sign-ins): requests in flight on a forgotten session end normally, every
// request gets its own answer, and none made after a forget returned goes on a connection from
// before it. Under the sanitizers this is where a session used off its thread, or freed under a
// request still running on it, shows.
TEST_F(LabHttps, ConcurrentRequestsAcrossForgottenConnectionsAllGetTheirOwnAnswer) {
  server_->RoutePrefix(
      "/echo/", [](const Lab::HttpsRequest& r) { return HttpsReply::Json(200, r.path.substr(6)); });
  // Some answers are held a while, so that forgets find requests running on the session.
  server_->Script("/echo/", std::vector<HttpsReply>(40, HttpsReply::Hang(30, 200, "held")));
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> wrong{0}, unanswered{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if ((t + i) % 4 == 0)
          client_->ForgetConnections();
        HttpRequest r;
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        r.url = server_->BaseUrl() + "/echo/" + id;
        r.repeatable = i % 3 != 0;
        r.method = i % 3 == 0 ? "POST" : "GET";
        auto got = client_->Send(r);
        if (!got.answered || got.status != 200)
          ++unanswered;
        else if (got.body != id && got.body != "held")
          ++wrong;
      }
    });
  for (auto& s : senders)
    s.join();
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(wrong, 0);

  // A forget that returned: nothing from before it is reused, even by the next request at once.
  std::set<int> before;
  for (const auto& r : server_->Requests())
    before.insert(r.remotePort);
  client_->ForgetConnections();
  auto next = Get("/echo/last");
  ASSERT_TRUE(next.answered) << next.error;
  EXPECT_EQ(before.count(server_->Requests().back().remotePort), 0u);
  // The client goes with requests' connections still open; its thread ends them there.
  client_.reset();
}

// A kept session trusted what the trust file held when it was made: once the file is gone (a
// lab's, gone with it) the next request is not sent, as with no kept session, and once it is back
// the requests go out again.
TEST_F(LabHttps, AKeptSessionGoesWithItsTrustFile) {
  server_->Route("/r", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  ASSERT_EQ(Get("/r").status, 200);
  const std::string pem = [&] {
    std::ifstream in(files_.caPem);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::filesystem::remove(files_.caPem);
  auto gone = Get("/r");
  EXPECT_FALSE(gone.answered);
  EXPECT_TRUE(gone.notSent) << gone.error;
  EXPECT_EQ(server_->RequestCount(), 1u);
  std::ofstream(files_.caPem) << pem;
  auto back = Get("/r");
  EXPECT_TRUE(back.answered) << back.error;
}

// A kept-alive connection the server closes just as the next request goes out on it (its idle
// time-out crossing that request) costs a request that may be sent twice nothing, whatever its
// method: it is sent again on a new connection. On a connection made for the request, the same
// failure is the server's, and the request ends unanswered, sent once.
TEST_F(LabHttps, ARepeatableRequestWhoseKeptConnectionClosesUnderItIsSentAgain) {
  server_->Route("/w", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  server_->Route("/x", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "x"); });
  struct Case {
    const char* what;
    const char* method;
    bool kept; // a kept connection open when the request goes
  } cases[] = {
      {"GET on a kept connection", "GET", true},
      {"repeatable POST on a kept connection", "POST", true},
      {"repeatable POST on a new connection", "POST", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Get("/w").status, 200);
    if (!c.kept)
      client_->ForgetConnections();
    server_->ClearRequests();
    server_->Script("/x", {HttpsReply::Drop()});
    HttpRequest r;
    r.method = c.method;
    r.url = server_->BaseUrl() + "/x";
    r.body = r.method == "POST" ? "{}" : "";
    r.repeatable = true;
    HttpResponse got = client_->Send(r);
    server_->ClearScripts();
    if (!c.kept) {
      EXPECT_FALSE(got.answered) << "sent again after its own connection failed";
      continue;
    }
    ASSERT_TRUE(got.answered) << got.error;
    EXPECT_EQ(got.body, "x");
    // The dropped one is recorded once its connection is closed, which the client may see first.
    ASSERT_TRUE(server_->WaitForRequests(2, std::chrono::seconds(10)));
    auto sent = server_->Requests("/x");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].remotePort, sent[1].remotePort);
  }
}
