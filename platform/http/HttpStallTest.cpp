// A request to a server that takes the connection and then stalls always ends: at its deadline
// as a time-out, or at the caller's cancel as cancelled, never as an answer. That holds too when
// libsoup loses the exchange and never calls back (SoupStall), and the client still serves the
// next request, with the lost exchange's late callback arriving during it on the client's session
// thread; so too when the client forgot its connections in between, and the late callback finds
// its session let go.
#include "platform/http/HttpClient.h"
#include "platform/http/testing/SoupStall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Quorvane::Platform {
namespace {
using Testing::SoupStallPoint;

// Takes every connection and reads each request; what it does next is its kind.
class StallingServer {
public:
  enum class Kind { silent, headersOnly, answers };
  explicit StallingServer(Kind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : connections_)
      ::close(c);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Requests() const { return requests_; }
  // Connections that sent something (a TLS client's hello, for one).
  int Heard() const { return heard_; }

private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      connections_.push_back(c);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0)
          break;
        if (request.empty())
          ++heard_;
        request.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string reply;
      if (kind_ == Kind::headersOnly)
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst bytes";
      else if (kind_ == Kind::answers)
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> heard_{0};
  std::vector<int> connections_; // server thread until it is joined
  std::thread thread_;
};

// Runs `work` on a thread of its own and waits for it; a wait that never ends fails the run
// rather than holding it (the bound is far past any deadline here: it detects hangs only).
template <typename F> auto OnThread(F work) {
  auto result = std::async(std::launch::async, std::move(work));
  if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    std::fprintf(stderr, "the request never returned\n");
    std::_Exit(1);
  }
  return result.get();
}

void WaitUntil(const std::function<bool()>& started) {
  while (!started())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(HttpStall, AStalledExchangeEndsAtItsDeadlineOrTheCallersCancel) {
  using Kind = StallingServer::Kind;
  enum class End { deadline, cancel };
  struct Case {
    const char* name;
    Kind server;
    SoupStallPoint lost; // where libsoup never calls back
    End end;
    bool forget = false; // the connections forgotten before the next request
  };
  const Case cases[] = {
      {"no answer", Kind::silent, SoupStallPoint::none, End::deadline},
      {"no answer, cancelled", Kind::silent, SoupStallPoint::none, End::cancel},
      {"body stalls", Kind::headersOnly, SoupStallPoint::none, End::deadline},
      {"body stalls, cancelled", Kind::headersOnly, SoupStallPoint::none, End::cancel},
      {"send lost", Kind::silent, SoupStallPoint::send, End::deadline},
      {"send lost, cancelled", Kind::silent, SoupStallPoint::send, End::cancel},
      {"send lost, forgotten", Kind::silent, SoupStallPoint::send, End::deadline, true},
      {"read lost", Kind::headersOnly, SoupStallPoint::read, End::deadline},
      {"read lost, cancelled", Kind::headersOnly, SoupStallPoint::read, End::cancel},
      {"read lost, forgotten", Kind::headersOnly, SoupStallPoint::read, End::cancel, true},
  };
  StallingServer answering(Kind::answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(c.server);
    const size_t heldBefore = Testing::SoupCallsHeld();
    auto cancellation = std::make_shared<HttpCancellation>();
    HttpRequest request;
    request.url = server.Url();
    // A cancel comes long before this deadline would. A read lost must be reached before the
    // deadline passes, which takes the answer's headers first: a starved machine may take longer
    // than 0.3 s over them, and the deadline would then end an exchange the fault never met.
    request.totalTimeoutSeconds =
        c.end == End::cancel ? 600 : (c.lost == SoupStallPoint::read ? 3 : 0.3);
    request.cancellation = cancellation;
    std::promise<void> ended;
    auto client = std::make_unique<SoupHttpClient>();
    // Held calls start for real on the thread that made them (the client's session thread)
    // when it next makes one with nothing stalled: during the next request.
    auto sent = std::async(std::launch::async, [&] {
      Testing::StallSoup(c.lost);
      HttpResponse stalled = client->Send(request);
      Testing::StallSoup(SoupStallPoint::none);
      if (c.forget)
        client->ForgetConnections();
      HttpRequest next;
      next.url = answering.Url();
      HttpResponse after = client->Send(next);
      client.reset();
      return std::make_pair(stalled, after);
    });
    if (c.end == End::cancel) {
      WaitUntil([&] {
        return c.lost == SoupStallPoint::send ? Testing::SoupCallsHeld() > heldBefore
                                              : server.Requests() > 0;
      });
      if (c.lost == SoupStallPoint::read)
        WaitUntil([&] { return Testing::SoupCallsHeld() > heldBefore; });
      cancellation->Cancel();
    }
    auto [stalled, after] = OnThread([&] { return sent.get(); });
    EXPECT_FALSE(stalled.answered);
    EXPECT_EQ(stalled.error, c.end == End::deadline ? "timed out" : "cancelled");
    EXPECT_EQ(stalled.timedOut, c.end == End::deadline);
    EXPECT_TRUE(after.answered) << after.error;
    EXPECT_EQ(after.body, "ok");
    if (c.lost != SoupStallPoint::none) {
      EXPECT_GT(Testing::SoupCallsHeld(), heldBefore) << "the fault was not injected";
    }
  }
}

// A client let go while a request of its own is in its TLS handshake, cut off by the caller's
// cancel, ends that request before its thread goes, and its connection with it. The handshake
// runs on a GLib worker thread whose report comes a while after the cancel: a client that went
// without it left the exchange, its session and its connection behind for good.
TEST(HttpStall, AClientLetGoMidHandshakeClosesItsConnection) {
  StallingServer server(StallingServer::Kind::silent); // takes the hello, never answers it
  auto client = std::make_unique<SoupHttpClient>();
  auto cancellation = std::make_shared<HttpCancellation>();
  HttpRequest request;
  request.url = "https" + server.Url().substr(4);
  request.cancellation = cancellation;
  auto sent = std::async(std::launch::async, [&] { return client->Send(request); });
  WaitUntil([&] { return server.Heard() > 0; });
  cancellation->Cancel();
  EXPECT_EQ(sent.get().error, "cancelled");
  client.reset();
  // The server counts a connection that closes before a whole request as one. One left open
  // holds the server's thread in its read for good, so the run ends here rather than hangs.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Requests() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (server.Requests() == 0) {
    std::fprintf(stderr, "the connection outlived its client\n");
    std::_Exit(1);
  }
}

} // namespace
} // namespace Quorvane::Platform
