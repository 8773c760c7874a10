// The lab's HTTPS server and the platform's HTTPS client, against each other over loopback.
#include "lab/https/LabHttpsServer.h"

#include "lab/pki/LabPki.h"
#include "platform/http/HttpClient.h"

#include <gtest/gtest.h>

#include <functional>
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
  std::thread caller([&] { hung = Get("/x", 3); });
  // The next script only once the server holds the hang, so that a slow machine cannot leave
  // the hang scripted for the next request.
  bool held = server_->WaitForRequests(2, std::chrono::seconds(10));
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

// Requests from one thread reuse one kept-alive connection, so a flow of several requests pays one
// TLS handshake. A connection that broke (dropped, timed out, answer over the cap) is never handed
// to the next request, and another client or thread has its own.
// No connection outlives its request (libsoup reusing kept-alive connections on the client's
// private contexts lost or mangled exchanges under load), whatever the method, the client or
// the thread, and a request that broke leaves nothing behind for the next one.
TEST_F(LabHttps, EveryRequestHasAConnectionOfItsOwn) {
  server_->Route("/r", [](const Lab::HttpsRequest&) { return HttpsReply::Json(200, "{}"); });
  server_->Route("/big", [](const Lab::HttpsRequest&) {
    return HttpsReply::Json(200, std::string(4096, 'x'));
  });
  auto port = [&](size_t index) { return server_->Requests()[index].remotePort; };
  std::set<int> ports;
  auto fresh = [&](size_t index) { return port(index) != 0 && ports.insert(port(index)).second; };
  ASSERT_EQ(Get("/r").status, 200);
  ASSERT_EQ(Get("/r").status, 200);
  HttpRequest post;
  post.method = "POST";
  post.url = server_->BaseUrl() + "/r";
  post.body = "{\"a\":1}";
  ASSERT_EQ(client_->Send(post).status, 200);
  post.repeatable = true;
  ASSERT_EQ(client_->Send(post).status, 200);
  ASSERT_EQ(server_->RequestCount(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_TRUE(fresh(i)) << "request " << i << " came on an earlier request's connection";

  struct Break {
    const char* what;
    std::function<void()> run;
  } breaks[] = {
      {"dropped",
       [&] {
         // A fresh connection that fails before an answer is not sent again.
         server_->Script("/r", {HttpsReply::Drop()});
         EXPECT_FALSE(Get("/r").answered);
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
    b.run();
    auto next = Get("/r");
    ASSERT_TRUE(next.answered) << next.error;
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(fresh(server_->RequestCount() - 1));
  }

  SoupHttpClient other(SoupHttpClient::Options{files_.caPem.string()});
  HttpRequest r;
  r.url = server_->BaseUrl() + "/r";
  ASSERT_EQ(other.Send(r).status, 200);
  EXPECT_TRUE(fresh(server_->RequestCount() - 1));
  std::thread([&] { ASSERT_EQ(client_->Send(r).status, 200); }).join();
  EXPECT_TRUE(fresh(server_->RequestCount() - 1));
  ASSERT_EQ(client_->Send(r).status, 200);
  EXPECT_TRUE(fresh(server_->RequestCount() - 1));
}
