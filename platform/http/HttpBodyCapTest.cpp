// The answer size cap: an answer over the request's cap ends unanswered whether its length is
// announced up front or only shows as it streams in; one at the cap arrives whole.
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace Quorvane::Platform {
namespace {

// Answers one connection with a canned reply, then closes it.
class OneShotServer {
public:
  // `endless`: after the reply, keeps sending filler until the client hangs up.
  explicit OneShotServer(std::string reply, std::string endless = {})
      : reply_(std::move(reply)), endless_(std::move(endless)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 1);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
  void Serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      request.append(buf, static_cast<size_t>(n));
    }
    // The client may hang up part way once it has seen enough: that is the point.
    for (size_t sent = 0; sent < reply_.size();) {
      ssize_t n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      sent += static_cast<size_t>(n);
    }
    while (!endless_.empty() && ::send(c, endless_.data(), endless_.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(c);
  }

  std::string reply_, endless_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string WithLength(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 1000) {
    std::string piece = body.substr(at, 1000);
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpBodyCap, AnswersOverTheCapEndUnansweredAnswersAtItArriveWhole) {
  const size_t cap = 100000;
  const std::string atCap(cap, 'a');
  const std::string over(cap + 1, 'b');
  struct Case {
    const char* name;
    std::string reply;
    bool answered;
  } cases[] = {
      {"announced length at the cap", WithLength(atCap), true},
      {"streamed body at the cap", Chunked(atCap), true},
      {"announced length over the cap", WithLength(over), false},
      {"streamed body over the cap", Chunked(over), false},
      // Announces a huge length and then sends little: refused on the announcement alone.
      {"announced length only", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nxyz", false},
  };
  SoupHttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotServer server(c.reply);
    HttpRequest request;
    request.url = server.Url();
    request.maxBodyBytes = cap;
    request.totalTimeoutSeconds = 10;
    HttpResponse response = client.Send(request);
    EXPECT_EQ(response.answered, c.answered) << response.error;
    EXPECT_FALSE(response.timedOut);
    if (c.answered) {
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body, atCap);
    } else {
      EXPECT_EQ(response.error, "answer larger than 100000 bytes");
      EXPECT_TRUE(response.body.empty());
    }
  }
}

// A body that never ends is cut off at the cap: the client hangs up rather than reading on to drain
// the connection for reuse, and the next request still gets through.
TEST(HttpBodyCap, AnEndlessAnswerIsCutOffAtTheCap) {
  const std::string filler(4096, 'f');
  char chunk[16];
  snprintf(chunk, sizeof chunk, "%zx\r\n", filler.size());
  struct Case {
    const char* name;
    std::string head, endless;
  } cases[] = {
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", filler},
      {"streamed", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk + filler + "\r\n"},
  };
  SoupHttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      OneShotServer server(c.head, c.endless);
      HttpRequest request;
      request.url = server.Url();
      request.maxBodyBytes = 100000;
      HttpResponse response = client.Send(request);
      EXPECT_FALSE(response.answered);
      EXPECT_EQ(response.error, "answer larger than 100000 bytes");
    }
    OneShotServer next(WithLength("ok"));
    HttpRequest request;
    request.url = next.Url();
    EXPECT_EQ(client.Send(request).body, "ok");
  }
}

TEST(HttpBodyCap, TheDefaultCapLetsOrdinaryAnswersThrough) {
  OneShotServer server(WithLength(std::string(1 << 20, 'x')));
  HttpRequest request;
  request.url = server.Url();
  HttpResponse response = SoupHttpClient().Send(request);
  ASSERT_TRUE(response.answered) << response.error;
  EXPECT_EQ(response.body.size(), size_t{1} << 20);
}

TEST(HttpBodyCap, TheFakeKeepsTheSameCap) {
  FakeHttpClient fake;
  fake.Route("GET", "https://x/",
             [](const HttpRequest&) { return FakeHttpClient::Reply(200, "12345"); });
  HttpRequest request;
  request.url = "https://x/";
  request.maxBodyBytes = 5;
  EXPECT_TRUE(fake.Send(request).answered);
  request.maxBodyBytes = 4;
  HttpResponse response = fake.Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_EQ(response.error, "answer larger than 4 bytes");
}

} // namespace
} // namespace Quorvane::Platform
