// The flags of an unanswered request: timed out when a time-out passed, refused when nothing
// listens, never sent when it could not leave this device. Plain http on loopback is enough: no
// answer ever arrives.
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quorvane::Platform {
namespace {

// A listening socket that never accepts: connections complete in the kernel and stay silent.
struct SilentListener {
  int fd = -1;
  int port = 0;
  explicit SilentListener(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listen)
      ::listen(fd, 8);
  }
  ~SilentListener() { ::close(fd); }
};

TEST(HttpTimeout, FlagSetOnlyWhenATimeOutPassed) {
  SoupHttpClient client;
  SilentListener silent(true);
  HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(silent.port) + "/";
  request.totalTimeoutSeconds = 0.5;
  HttpResponse response = client.Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_TRUE(response.timedOut);

  SilentListener closed(false); // bound, not listening: refused
  request.url = "http://127.0.0.1:" + std::to_string(closed.port) + "/";
  // The refusal comes at once; a time-out as short as the first one's could pass first on a
  // starved machine, and the refused request would then be told as timed out.
  request.totalTimeoutSeconds = 60;
  response = client.Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_FALSE(response.timedOut);
  EXPECT_FALSE(response.error.empty());

  EXPECT_TRUE(FakeHttpClient::TimedOut().timedOut);
  EXPECT_FALSE(FakeHttpClient::NoAnswer().timedOut);
}

// A trust file that cannot be read (a lab's, gone with it) keeps the request on this device:
// it is no evidence that the far host refused or that the network failed.
TEST(HttpTimeout, NeverSentWhenTheTrustFileCannotBeRead) {
  SilentListener closed(false);
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(closed.port) + "/";
  HttpResponse response =
      SoupHttpClient(SoupHttpClient::Options{"/nonexistent/ca.pem"}).Send(request);
  EXPECT_FALSE(response.answered);
  EXPECT_TRUE(response.notSent);
  EXPECT_FALSE(response.refused);

  response = SoupHttpClient().Send(request);
  EXPECT_TRUE(response.refused);
  EXPECT_FALSE(response.notSent);
  EXPECT_TRUE(FakeHttpClient::NotSent().notSent);
}

} // namespace
} // namespace Quorvane::Platform
