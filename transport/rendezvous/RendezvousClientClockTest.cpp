// The rendezvous client's time-outs, counted on a simulated clock that only the test moves.
#include "transport/rendezvous/testing/RendezvousClientRig.h"

#include <sys/syscall.h>

#include <charconv>

namespace Quorvane::Transport::Rendezvous {
namespace {

using namespace ClientTest;

// A late reply carries the id of a request that gave up; it must not complete the next one.
TEST_F(RendezvousClientTest, LateReplyDoesNotCompleteAnotherRequest) {
  LabScript script;
  script.holdReplies = true;
  lab_->SetScript(script);
  RendezvousClient client(SimConfig({lab_->Url()}, 1500));
  ASSERT_TRUE(client.Connect().IsOk());

  Pending<Result<ClientHelloOk>> first(clock_, client, [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 1, 5000));
  clock_.AdvanceMs(1500);
  client.WakeWaiters();
  const auto gaveUp = first.Get();
  EXPECT_EQ(gaveUp.Code(), ErrorCode::timeout);
  EXPECT_EQ(gaveUp.Detail(), "no reply to client.hello");

  // The second waits (a millisecond short of its time-out) when the first one's reply comes.
  Pending<Result<ClientHelloOk>> second(clock_, client,
                                        [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 2, 5000));
  clock_.AdvanceMs(1499);
  client.WakeWaiters();
  ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->HeldReplies() == 2; }, 5000));
  ASSERT_TRUE(lab_->ReleaseHeldReply());
  EXPECT_TRUE(WaitLogged("rendezvous reply dropped type=client.hello.ok"));
  ASSERT_TRUE(lab_->ReleaseHeldReply());
  const auto answered = second.Get();
  ASSERT_TRUE(answered.Ok()) << answered.Detail();
  ASSERT_EQ(lab_->Sessions().size(), 2u);
  EXPECT_EQ(answered->sessionId, lab_->Sessions()[1]);
}

// Dial and request time-outs of a millisecond, on a clock that stands still: the handshake, the
// upgrade and the request are all answered well after a millisecond of real time, and none of
// them times out until the clock moves.
TEST_F(RendezvousClientTest, TimeOutsCountOnTheClientsClock) {
  LabScript script;
  script.holdReplies = true;
  lab_->SetScript(script);
  RendezvousClient client(SimConfig({lab_->Url()}, 1));
  const Status connected = client.Connect();
  ASSERT_TRUE(connected.IsOk()) << connected.detail;

  Pending<Result<ClientHelloOk>> answered(clock_, client,
                                          [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->HeldReplies() == 1; }, 5000));
  client.WakeWaiters(); // nothing moved: the request keeps waiting
  ASSERT_TRUE(lab_->ReleaseHeldReply());
  const auto hello = answered.Get();
  EXPECT_TRUE(hello.Ok()) << hello.Detail();

  Pending<Result<ClientHelloOk>> unanswered(clock_, client,
                                            [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 2, 5000));
  clock_.AdvanceMs(1);
  client.WakeWaiters();
  EXPECT_EQ(unanswered.Get().Code(), ErrorCode::timeout);
}

// Whether a thread of this process waits in poll (the system call the kernel shows it in).
bool WaitsInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  long number = -1;
  std::from_chars(first.data(), first.data() + first.size(), number);
#ifdef SYS_poll
  if (number == SYS_poll)
    return true;
#endif
  return number == SYS_ppoll;
}

// A service that stops reading: once the socket has no room, a send waits for it on the client's
// clock, without holding up the connection, and gives up when that clock passes the request
// time-out (which ends the connection) or at once when the connection closes.
TEST_F(RendezvousClientTest, SendThatFindsNoRoom) {
  enum class End { clock, disconnect };
  for (const End end : {End::clock, End::disconnect}) {
    SCOPED_TRACE(end == End::clock ? "clock" : "disconnect");
    RendezvousClient client(SimConfig({lab_->Url()}, 20000));
    Inbox<bool> ended;
    client.SetDisconnectedHandler([&] { ended.Put(true); });
    ASSERT_TRUE(client.Connect().IsOk());
    Pending<Result<ClientHelloOk>> hello(clock_, client,
                                         [&] { return client.ClientHello(Hello()); });
    const auto session = hello.Get();
    ASSERT_TRUE(session.Ok()) << session.Detail();
    candidatesGate_.Close();
    const size_t held = hostGot_.Items().size();
    ASSERT_TRUE(client.SendCandidates(CandidatesMessage{session->sessionId, {}}).IsOk());
    ASSERT_TRUE(hostGot_.WaitFor(held + 1)); // the lab reads no more

    // Far more than the socket buffers of both ends hold.
    SessionResult result;
    result.sessionId = session->sessionId;
    result.prefReason = std::string(60000, 'x');
    std::atomic<pid_t> sender{0};
    Pending<Status> flood(clock_, client, [&] {
      sender = static_cast<pid_t>(::syscall(SYS_gettid));
      for (int i = 0; i < 2000; ++i) {
        Status sent = client.SendSessionResult(result);
        if (!sent.IsOk())
          return sent;
      }
      return Status::Ok();
    });
    Status status;
    if (end == End::clock) {
      status = flood.RunOutTheClock(1000);
    } else {
      // The clock stands still: only the close can end the wait. A flood that never came to wait
      // fails the test, but the close and the flood's end still come before the return: the
      // flood's thread uses this frame's result and client.
      EXPECT_TRUE(lab_->WaitUntil([&] { return sender != 0 && WaitsInPoll(sender); }, 120000))
          << "the flood never came to wait in poll";
      client.Disconnect();
      status = flood.Get();
    }
    EXPECT_EQ(status.code, ErrorCode::network);
    EXPECT_EQ(status.detail, "control frame write failed");
    candidatesGate_.Open();
    EXPECT_TRUE(ended.WaitFor(1));
    EXPECT_FALSE(client.IsConnected());
  }
}

// A loopback listener whose accept queue is full: the kernel drops every further SYN, so a dial
// to it never completes.
TEST_F(RendezvousClientTest, UnansweredConnectTimesOutOnTheClock) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(filler, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  ::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd p{filler, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1); // the one connection the queue holds

  RendezvousConfig config =
      SimConfig({"wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"}, 60000);
  config.connectTimeoutMs = 60000; // a minute, as in DialFailuresAreToldApart
  RendezvousClient client(std::move(config));
  Pending<Status> connect(clock_, client, [&] { return client.Connect(); });
  const Status status = connect.RunOutTheClock(1000);
  EXPECT_EQ(status.code, ErrorCode::network);
  EXPECT_EQ(status.detail, "tcp connect failed to 127.0.0.1");
  ::close(filler);
  ::close(listener);
}

// A service that trickles its first handshake record a byte at a time keeps the socket readable,
// but the handshake has one deadline: each byte buys it no more time.
TEST_F(RendezvousClientTest, TrickledHandshakeEndsAtItsDeadline) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size), 0);

  RendezvousClient client(
      SimConfig({"wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"}, 1000));
  Pending<Status> connect(clock_, client, [&] { return client.Connect(); });
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // Its ClientHello says the handshake, and with it its deadline, has begun.
  pollfd hello{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&hello, 1, 5000), 1);
  uint8_t discard[4096];
  EXPECT_GT(::recv(peer, discard, sizeof discard, 0), 0);
  // A handshake record announcing 16 KiB; its body then comes a byte per 400 ms.
  const uint8_t header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
  EXPECT_EQ(::send(peer, header, sizeof header, MSG_NOSIGNAL), 5);
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(400);
    const uint8_t byte = 0x02;
    EXPECT_EQ(::send(peer, &byte, 1, MSG_NOSIGNAL), 1);
    client.WakeWaiters();
  }
  // 1.2 s have passed on the clock, which now stands still.
  const Status status = connect.Get();
  EXPECT_EQ(status.code, ErrorCode::network);
  EXPECT_EQ(status.detail, "tls handshake timed out to 127.0.0.1");
  ::close(peer);
  ::close(listener);
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
