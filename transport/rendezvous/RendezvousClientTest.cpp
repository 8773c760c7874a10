#include "transport/rendezvous/RendezvousClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "lab/pki/LabPki.h"
#include "lab/rendezvous/LabRendezvous.h"
#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/base/Ulid.h"
#include "transport/net/testing/SimNetwork.h"
#include "transport/rendezvous/Cbor.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

using Lab::LabMachine;
using Lab::LabRendezvous;
using Lab::LabScript;

constexpr const char* kTrace = "0123456789abcdefABCDEF";
constexpr const char* kTenantUuid = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Records what handlers receive and lets the test wait for it.
template <typename T> class Inbox {
public:
  void Put(const T& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(item);
    cv_.notify_all();
  }
  bool WaitFor(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return items_.size() >= count; });
  }
  std::vector<T> Items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<T> items_; // guarded by mutex_
};

std::mutex g_logMutex;
std::condition_variable g_logged;
std::vector<std::string> g_log; // guarded by g_logMutex

void CaptureLog(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.push_back(std::string(tag) + " " + message);
  g_logged.notify_all();
}

bool LoggedLocked(const std::string& text) {
  for (const auto& line : g_log) {
    if (line.find(text) != std::string::npos)
      return true;
  }
  return false;
}

bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  return LoggedLocked(text);
}

bool WaitLogged(const std::string& text) {
  std::unique_lock<std::mutex> lock(g_logMutex);
  return g_logged.wait_for(lock, std::chrono::seconds(10), [&] { return LoggedLocked(text); });
}

// A blocking call of the client on a thread of its own, while the test moves the client's clock.
template <typename T> class Pending {
public:
  Pending(Testing::SimClock& clock, RendezvousClient& client, std::function<T()> call)
      : clock_(clock), client_(client), result_(std::async(std::launch::async, std::move(call))) {}
  // A test that stopped early does not hang on a call that waits for a clock nobody moves.
  ~Pending() {
    if (result_.valid())
      static_cast<void>(RunOutTheClock());
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The result, once the call returns of its own accord. A call still waiting after 10 s of
  // real time fails the test and is then ended by running out the clock.
  T Get() {
    if (result_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call was still waiting";
      return RunOutTheClock();
    }
    return result_.get();
  }

  // Moves the clock on in steps until the call returns: for calls that can only end in a
  // time-out, once the client waits in the step the test is about. A call that outlasts 10 s of
  // real time waits on something other than this clock.
  T RunOutTheClock(uint64_t stepMs = 100) {
    const auto start = std::chrono::steady_clock::now();
    bool late = false;
    while (result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (!late && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
        ADD_FAILURE() << "the call did not end with the clock";
        late = true;
      }
      clock_.AdvanceMs(stepMs);
      client_.WakeWaiters();
    }
    return result_.get();
  }

private:
  Testing::SimClock& clock_;
  RendezvousClient& client_;
  std::future<T> result_;
};

// Holds whoever passes it while closed: the lab's connection thread, so that the lab stops
// reading.
class Gate {
public:
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return !closed_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

// A loopback port that refuses connections.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class RendezvousClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/qv-rdv-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::filesystem::path(pattern);
    pki_ = new Lab::LoopbackPki(Lab::MakeLoopbackPki("Rendezvous Test"));
    otherPki_ = new Lab::LoopbackPki(Lab::MakeLoopbackPki("Someone Else"));
    files_ = new Lab::LoopbackPki::Files(pki_->WriteFiles(*dir_ / "lab"));
    otherFiles_ = new Lab::LoopbackPki::Files(otherPki_->WriteFiles(*dir_ / "other"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete files_;
    delete otherFiles_;
    delete pki_;
    delete otherPki_;
    delete dir_;
  }

  void SetUp() override {
    // The system trust store of this process is the lab CA.
    setenv("SSL_CERT_FILE", files_->caPem.c_str(), 1);
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      g_log.clear();
    }
    Log::SetSink(CaptureLog);
    lab_ = StartLab("127.0.0.1");
    ASSERT_TRUE(lab_);
  }
  void TearDown() override {
    candidatesGate_.Open();
    lab_.reset();
    if (HasFailure()) {
      std::lock_guard<std::mutex> lock(g_logMutex);
      for (const auto& line : g_log)
        std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    Log::SetSink(nullptr);
  }

  std::unique_ptr<LabRendezvous> StartLab(const std::string& bind) {
    Lab::LabRendezvousOptions options;
    options.bindAddress = bind;
    options.certPem = pki_->server.Pem();
    options.keyPem = pki_->serverKey.PrivatePem();
    auto lab = std::make_unique<LabRendezvous>(options);
    LabMachine machine;
    machine.machineId = MachineId();
    machine.certSpki.fill(0xC5);
    machine.stunHost = "127.0.0.1";
    machine.stunPort = 3478;
    RelayInfo relay;
    relay.host = "127.0.0.1";
    relay.port = 4433;
    relay.name = "lab-relay";
    relay.secret.fill(0x42);
    machine.relays = {relay};
    machine.hostCandidates = {{CandidateKind::reflexive, "203.0.113.7", 4000, 100}};
    machine.revoked = {"serial-1"};
    machine.trust.present = 1;
    machine.trust.slice = {{1, 2, 3}, {4, 5}};
    machine.trust.anchors = {{{6}, {7, 8}}};
    machine.onClientCandidates = [this](const CandidatesMessage& m) {
      hostGot_.Put(m);
      candidatesGate_.Pass();
    };
    lab->AddMachine(machine);
    if (!lab->Start().ok())
      return nullptr;
    return lab;
  }

  static Encoding::Uuid MachineId() {
    Encoding::Uuid id{};
    Encoding::ParseUuid("11111111-2222-4333-8444-555555555555", id);
    return id;
  }

  RendezvousConfig Config(std::vector<std::string> urls, uint32_t timeoutMs = 5000) {
    RendezvousConfig config;
    config.urls = std::move(urls);
    config.traceId = kTrace;
    config.requestTimeoutMs = timeoutMs;
    return config;
  }
  // On the test's clock, which moves only when the test moves it.
  RendezvousConfig SimConfig(std::vector<std::string> urls, uint32_t timeoutMs) {
    RendezvousConfig config = Config(std::move(urls), timeoutMs);
    config.clock = &clock_;
    return config;
  }

  static ClientHello Hello() {
    ClientHello hello;
    hello.token = Lab::MakeLabSessionToken(std::string("acme:v2-") + kTenantUuid);
    hello.target = MachineId();
    hello.caps = 0x10 | 0x046F;
    hello.ver = kClientProtocolVersion;
    return hello;
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline Lab::LoopbackPki* pki_ = nullptr;
  static inline Lab::LoopbackPki* otherPki_ = nullptr;
  static inline Lab::LoopbackPki::Files* files_ = nullptr;
  static inline Lab::LoopbackPki::Files* otherFiles_ = nullptr;
  std::unique_ptr<LabRendezvous> lab_;
  Inbox<CandidatesMessage> hostGot_;
  Gate candidatesGate_;
  Testing::SimClock clock_;
};

TEST_F(RendezvousClientTest, HelloCandidatesResultAndCloseOverTls) {
  RendezvousClient client(Config({lab_->Url()}));
  Inbox<CandidatesMessage> peerCandidates;
  Inbox<SessionCloseMessage> closes;
  client.SetCandidatesHandler([&](const CandidatesMessage& m) { peerCandidates.Put(m); });
  client.SetSessionCloseHandler([&](const SessionCloseMessage& m) { closes.Put(m); });

  ASSERT_TRUE(client.Connect().ok());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.ConnectedEndpoint(), lab_->Url());
  ASSERT_EQ(lab_->Upgrades().size(), 1u);
  const auto upgrade = lab_->Upgrades()[0];
  EXPECT_EQ(upgrade.path, "/");
  EXPECT_EQ(upgrade.host, "127.0.0.1:" + std::to_string(lab_->port()));
  EXPECT_EQ(upgrade.trace, kTrace);
  EXPECT_EQ(upgrade.protocol, "qsb.v1");

  auto ok = client.ClientHello(Hello());
  ASSERT_TRUE(ok.ok()) << ok.detail();
  ASSERT_EQ(lab_->Sessions().size(), 1u);
  EXPECT_EQ(ok->sessionId, lab_->Sessions()[0]);
  EXPECT_EQ(ok->expectCN, Encoding::UuidText(MachineId()));
  EXPECT_EQ(ok->expectTenant, std::string("v2-") + kTenantUuid);
  EXPECT_TRUE(ok->hasCertSpki);
  EXPECT_EQ(ok->certSpki[0], 0xC5);
  ASSERT_TRUE(ok->relay.present);
  EXPECT_EQ(ok->relay.name, "lab-relay");
  EXPECT_EQ(ok->relay.secret[31], 0x42);
  EXPECT_EQ(ok->relays.size(), 1u);
  EXPECT_EQ(ok->stunHost, "127.0.0.1");
  EXPECT_FALSE(ok->resumeTicket.empty());
  EXPECT_EQ(ok->revoked, (std::vector<std::string>{"serial-1"}));
  ASSERT_TRUE(ok->trust.present);
  EXPECT_FALSE(ok->trust.malformed);
  EXPECT_EQ(ok->trust.slice.rec, (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(ok->trust.anchors.size(), 1u);
  EXPECT_EQ(ok->trust.anchors[0].sig, (std::vector<uint8_t>{7, 8}));

  const auto hello = lab_->Received().at(0);
  EXPECT_EQ(hello.type, RendezvousMessageType::client_hello);
  EXPECT_EQ(hello.trace, kTrace);
  EXPECT_EQ(hello.id.size(), 26u);
  std::string token;
  ASSERT_TRUE(CborFindText(hello.payload, "token", token));
  EXPECT_EQ(token, Hello().token);

  CandidatesMessage mine;
  mine.sessionId = ok->sessionId;
  mine.cands = {{CandidateKind::lan, "192.168.1.2", 5000, 1},
                {CandidateKind::reflexive, "198.51.100.2", 5001, 90}};
  ASSERT_TRUE(client.SendCandidates(mine).ok());
  ASSERT_TRUE(hostGot_.WaitFor(1));
  EXPECT_EQ(hostGot_.Items()[0].cands,
            (std::vector<Candidate>{{CandidateKind::reflexive, "198.51.100.2", 5001, 90}}));
  ASSERT_TRUE(peerCandidates.WaitFor(1));
  EXPECT_EQ(peerCandidates.Items()[0].sessionId, ok->sessionId);
  EXPECT_EQ(peerCandidates.Items()[0].cands,
            (std::vector<Candidate>{{CandidateKind::reflexive, "203.0.113.7", 4000, 100}}));

  SessionResult result;
  result.sessionId = ok->sessionId;
  result.winMode = 1;
  ASSERT_TRUE(client.SendSessionResult(result).ok());
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::session_result, 1, 5000));

  lab_->SendSessionClose(ok->sessionId, "host_left");
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(closes.Items()[0].sessionId, ok->sessionId);
  EXPECT_EQ(closes.Items()[0].reason, "host_left");
  EXPECT_TRUE(Logged("TransportRdv session.close session=" + SessionIdText(ok->sessionId) +
                     " reason=host_left tr=lab"));

  // The same connection serves attach and resume.
  SessionAttachRequest attach;
  attach.parent = ok->sessionId;
  attach.head = 1;
  auto attached = client.AttachSession(attach);
  ASSERT_TRUE(attached.ok()) << attached.detail();
  EXPECT_TRUE(attached->attach);
  auto resumed = client.Resume(ResumeRequest{ok->resumeTicket, 0x10, 0});
  ASSERT_TRUE(resumed.ok()) << resumed.detail();
  EXPECT_EQ(lab_->Sessions().size(), 3u);
  auto refused = client.Resume(ResumeRequest{"no-such-ticket", 0x10, 0});
  EXPECT_EQ(refused.code(), ErrorCode::token_invalid);

  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(lab_->ProtocolErrors().empty());
}

// A late reply carries the id of a request that gave up; it must not complete the next one.
TEST_F(RendezvousClientTest, LateReplyDoesNotCompleteAnotherRequest) {
  LabScript script;
  script.holdReplies = true;
  lab_->SetScript(script);
  RendezvousClient client(SimConfig({lab_->Url()}, 1500));
  ASSERT_TRUE(client.Connect().ok());

  Pending<Result<ClientHelloOk>> first(clock_, client, [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 1, 5000));
  clock_.AdvanceMs(1500);
  client.WakeWaiters();
  const auto gaveUp = first.Get();
  EXPECT_EQ(gaveUp.code(), ErrorCode::timeout);
  EXPECT_EQ(gaveUp.detail(), "no reply to client.hello");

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
  ASSERT_TRUE(answered.ok()) << answered.detail();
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
  ASSERT_TRUE(connected.ok()) << connected.detail;

  Pending<Result<ClientHelloOk>> answered(clock_, client,
                                          [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->HeldReplies() == 1; }, 5000));
  client.WakeWaiters(); // nothing moved: the request keeps waiting
  ASSERT_TRUE(lab_->ReleaseHeldReply());
  const auto hello = answered.Get();
  EXPECT_TRUE(hello.ok()) << hello.detail();

  Pending<Result<ClientHelloOk>> unanswered(clock_, client,
                                            [&] { return client.ClientHello(Hello()); });
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 2, 5000));
  clock_.AdvanceMs(1);
  client.WakeWaiters();
  EXPECT_EQ(unanswered.Get().code(), ErrorCode::timeout);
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
    ASSERT_TRUE(client.Connect().ok());
    Pending<Result<ClientHelloOk>> hello(clock_, client,
                                         [&] { return client.ClientHello(Hello()); });
    const auto session = hello.Get();
    ASSERT_TRUE(session.ok()) << session.detail();
    candidatesGate_.Close();
    const size_t held = hostGot_.Items().size();
    ASSERT_TRUE(client.SendCandidates(CandidatesMessage{session->sessionId, {}}).ok());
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
        if (!sent.ok())
          return sent;
      }
      return Status::Ok();
    });
    Status status;
    if (end == End::clock) {
      status = flood.RunOutTheClock(1000);
    } else {
      // The clock stands still: only the close can end the wait.
      ASSERT_TRUE(lab_->WaitUntil([&] { return sender != 0 && WaitsInPoll(sender); }, 10000));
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

TEST_F(RendezvousClientTest, ReplyRoutingVariants) {
  const struct {
    const char* name;
    LabScript::ReplyId replyId;
    bool fragment;
    std::vector<uint8_t> ping;
    std::string errorCode;
    ErrorCode expected;
    const char* detail;
  } cases[] = {
      // Without an id the reply is matched by its type; split frames and a ping come first.
      {"no id", LabScript::ReplyId::none, true, {'a', 'b', 'c'}, "", ErrorCode::ok, ""},
      {"error by id",
       LabScript::ReplyId::echo,
       false,
       {},
       "rate_limited",
       ErrorCode::rate_limited,
       "slow down"},
      {"error without id",
       LabScript::ReplyId::none,
       false,
       {},
       "cert_revoked",
       ErrorCode::cert_revoked,
       "slow down"},
      {"unknown error code",
       LabScript::ReplyId::echo,
       false,
       {},
       "Draining",
       ErrorCode::internal,
       "slow down"},
      // A service that answers with ids of its own: an id this client never sent is matched by
      // type, for replies and errors alike (a late answer to a request that gave up is dropped:
      // LateReplyDoesNotCompleteAnotherRequest).
      {"reply with a fresh id", LabScript::ReplyId::fresh, false, {}, "", ErrorCode::ok, ""},
      {"error with a fresh id",
       LabScript::ReplyId::fresh,
       false,
       {},
       "rate_limited",
       ErrorCode::rate_limited,
       "slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabScript script;
    script.replyId = c.replyId;
    script.fragmentReplies = c.fragment;
    script.pingBeforeReply = c.ping;
    script.errorCode = c.errorCode;
    script.errorDetail = "slow down";
    lab_->SetScript(script);
    // The clock stands still: only the routed answer can end the wait, however slow the machine.
    RendezvousClient client(SimConfig({lab_->Url()}, 800));
    Inbox<RendezvousError> errors;
    client.SetErrorHandler([&](const RendezvousError& e) { errors.Put(e); });
    ASSERT_TRUE(client.Connect().ok());
    Pending<Result<ClientHelloOk>> pending(clock_, client,
                                           [&] { return client.ClientHello(Hello()); });
    auto result = pending.Get();
    EXPECT_EQ(result.code(), c.expected);
    if (!result.ok()) {
      EXPECT_EQ(result.detail(), c.detail);
    }
    if (!c.errorCode.empty()) {
      ASSERT_TRUE(errors.WaitFor(1));
      EXPECT_EQ(errors.Items()[0].code, c.errorCode);
    }
    if (!c.ping.empty()) {
      ASSERT_TRUE(lab_->WaitUntil([&] { return !lab_->PongsReceived().empty(); }, 5000));
      EXPECT_EQ(lab_->PongsReceived()[0], c.ping);
    }
  }
  EXPECT_TRUE(lab_->ProtocolErrors().empty()); // every pong was masked and well formed
}

TEST_F(RendezvousClientTest, FrameInTheSameReadAsThe101IsKept) {
  std::vector<uint8_t> payload = {0xA2};
  CborWriteText(payload, "sessionId");
  const uint8_t id[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  CborWriteBytes16(payload, id);
  CborWriteText(payload, "reason");
  CborWriteText(payload, "early");
  LabScript script;
  script.bytesWith101 = LabRendezvous::EnvelopeFrame(RendezvousMessageType::session_close, payload);
  lab_->SetScript(script);

  RendezvousClient client(Config({lab_->Url()}));
  Inbox<SessionCloseMessage> closes;
  client.SetSessionCloseHandler([&](const SessionCloseMessage& m) { closes.Put(m); });
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_EQ(closes.Items()[0].reason, "early");
  EXPECT_TRUE(client.ClientHello(Hello()).ok());
}

TEST_F(RendezvousClientTest, ReaderEndFailsPendingRequests) {
  enum class End { oversize, closeFrame, drop };
  const struct {
    const char* name;
    End end;
  } cases[] = {
      {"oversize frame", End::oversize}, {"close frame", End::closeFrame}, {"dropped", End::drop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LabScript script;
    script.oversizeReplyBytes = c.end == End::oversize ? 70000 : 0;
    script.dropReplies = c.end == End::closeFrame;
    script.dropOnRequest = c.end == End::drop;
    lab_->SetScript(script);
    // The clock stands still: only the reader's end can end the wait.
    RendezvousClient client(SimConfig({lab_->Url()}, 10000));
    std::atomic<int> disconnects{0};
    client.SetDisconnectedHandler([&] { ++disconnects; });
    ASSERT_TRUE(client.Connect().ok());
    Pending<Result<ClientHelloOk>> pending(clock_, client,
                                           [&] { return client.ClientHello(Hello()); });
    if (c.end == End::closeFrame) {
      EXPECT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 1, 5000));
      lab_->CloseClients();
    }
    auto result = pending.Get();
    EXPECT_EQ(result.code(), ErrorCode::closed);
    EXPECT_EQ(result.detail(), "rendezvous connection lost");
    EXPECT_FALSE(client.IsConnected());
    client.Disconnect();
    EXPECT_EQ(disconnects.load(), 1);
    auto after = client.ClientHello(Hello());
    EXPECT_EQ(after.detail(), "rendezvous not connected");
    lab_ = StartLab("127.0.0.1"); // a fresh lab, so each case counts its own hello
    ASSERT_TRUE(lab_);
  }
  EXPECT_TRUE(Logged("control frame rejected reason=frame_too_large"));
}

TEST_F(RendezvousClientTest, DisconnectAndTimeoutEndWaits) {
  LabScript script;
  script.dropReplies = true;
  lab_->SetScript(script);
  {
    // The clock stands still: only the disconnect can end the wait.
    RendezvousClient client(SimConfig({lab_->Url()}, 10000));
    ASSERT_TRUE(client.Connect().ok());
    Pending<Result<ClientHelloOk>> pending(clock_, client,
                                           [&] { return client.ClientHello(Hello()); });
    EXPECT_TRUE(lab_->WaitForReceived(RendezvousMessageType::client_hello, 1, 5000));
    client.Disconnect();
    // The reader's end or the disconnect itself fails it, whichever gets there first.
    EXPECT_EQ(pending.Get().code(), ErrorCode::closed);
  }
  RendezvousClient client(SimConfig({lab_->Url()}, 300));
  ASSERT_TRUE(client.Connect().ok());
  Pending<Result<ClientHelloOk>> attach(
      clock_, client, [&] { return client.AttachSession(SessionAttachRequest{}); });
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::session_attach, 1, 5000));
  clock_.AdvanceMs(300);
  client.WakeWaiters();
  const auto attached = attach.Get();
  EXPECT_EQ(attached.code(), ErrorCode::timeout);
  EXPECT_EQ(attached.detail(), "no reply to session.attach");
  Pending<Result<ClientHelloOk>> resume(clock_, client, [&] {
    return client.Resume(ResumeRequest{"t", 0, 0});
  });
  EXPECT_EQ(resume.RunOutTheClock().detail(), "no reply to resume");
}

TEST_F(RendezvousClientTest, DialFailuresAreToldApart) {
  const std::string port = std::to_string(lab_->port());
  const struct {
    const char* name;
    std::string url;
    std::string caPem;
    std::string certFile;
    LabScript::Tcp tcp;
    LabScript::Upgrade upgrade;
    ErrorCode code;
    std::string detail;
  } cases[] = {
      {"system store without the lab CA", lab_->Url(), "", otherFiles_->caPem.string(),
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::cert_untrusted,
       "tls handshake failed to 127.0.0.1"},
      {"configured CA of someone else", lab_->Url(), otherPki_->ca.Pem(), "", LabScript::Tcp::serve,
       LabScript::Upgrade::accept, ErrorCode::cert_untrusted, "tls handshake failed to 127.0.0.1"},
      {"configured CA replaces the store", lab_->Url(), pki_->ca.Pem(), otherFiles_->caPem.string(),
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::ok, ""},
      {"configured CA text without a certificate", lab_->Url(), "not a pem", "",
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::cert_untrusted,
       "rendezvous CA pem contained no certificate"},
      {"name not in the certificate", "wss://rv.lab.test|dial=127.0.0.1:" + port, "", "",
       LabScript::Tcp::serve, LabScript::Upgrade::accept, ErrorCode::cert_untrusted,
       "tls handshake failed to rv.lab.test"},
      {"localhost by name", "wss://localhost:" + port + "/rdv", "", "", LabScript::Tcp::serve,
       LabScript::Upgrade::accept, ErrorCode::ok, ""},
      {"closed before TLS", lab_->Url(), "", "", LabScript::Tcp::closeAtOnce,
       LabScript::Upgrade::accept, ErrorCode::network, "tls handshake failed to 127.0.0.1"},
      {"silent before TLS", lab_->Url(), "", "", LabScript::Tcp::silent, LabScript::Upgrade::accept,
       ErrorCode::network, "tls handshake timed out to 127.0.0.1"},
      {"upgrade refused", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::refuse,
       ErrorCode::network, "websocket upgrade refused"},
      {"wrong accept", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::wrongAccept,
       ErrorCode::network, "websocket accept token mismatch"},
      {"no upgrade answer", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::silent,
       ErrorCode::timeout, "websocket upgrade timed out"},
      {"huge upgrade answer", lab_->Url(), "", "", LabScript::Tcp::serve, LabScript::Upgrade::huge,
       ErrorCode::internal, "websocket upgrade response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", (c.certFile.empty() ? files_->caPem.string() : c.certFile).c_str(), 1);
    LabScript script;
    script.tcp = c.tcp;
    script.upgrade = c.upgrade;
    lab_->SetScript(script);
    // A minute: a client that waited it out in real time would outlast RunOutTheClock's patience.
    RendezvousConfig config = SimConfig({c.url}, 60000);
    config.caPem = c.caPem;
    RendezvousClient client(std::move(config));
    // A silent service is waited out on the clock, once the client waits for its answer (the
    // TLS handshake or the upgrade); the clock stands still for every other case.
    const size_t accepted = lab_->ConnectionsAccepted();
    const size_t upgrades = lab_->Upgrades().size();
    Pending<Status> connect(clock_, client, [&] { return client.Connect(); });
    Status status;
    if (c.tcp == LabScript::Tcp::silent) {
      ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->ConnectionsAccepted() > accepted; }, 5000));
      status = connect.RunOutTheClock(1000);
    } else if (c.upgrade == LabScript::Upgrade::silent) {
      ASSERT_TRUE(lab_->WaitUntil([&] { return lab_->Upgrades().size() > upgrades; }, 5000));
      status = connect.RunOutTheClock(1000);
    } else {
      status = connect.Get();
    }
    EXPECT_EQ(status.code, c.code) << status.detail;
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(client.IsConnected(), c.code == ErrorCode::ok);
  }
  EXPECT_TRUE(Logged("rendezvous cert rejected host=127.0.0.1 status="));
  EXPECT_TRUE(Logged("rendezvous cert rejected host=rv.lab.test status="));
  const auto upgrades = lab_->Upgrades();
  bool sawPath = false;
  for (const auto& u : upgrades) {
    // Host and path name the endpoint, never the dial address.
    if (u.path == "/rdv")
      sawPath = u.host == "localhost:" + port;
  }
  EXPECT_TRUE(sawPath);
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

TEST_F(RendezvousClientTest, DialOrderDrainingAndStickyEndpoint) {
  const std::string first = "wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const std::string last = "wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/|site=b";
  const std::vector<std::string> urls = {first, lab_->Url() + "|site=lab", last};
  RendezvousClient client(Config(urls));
  Inbox<RendezvousError> errors;
  client.SetErrorHandler([&](const RendezvousError& e) { errors.Put(e); });
  EXPECT_EQ(client.ConnectedEndpoint(), "");
  ASSERT_TRUE(client.Connect().ok());
  EXPECT_TRUE(Logged("TransportRdv rendezvous endpoint failed endpoint=" + first +
                     " index=0 site= reason=network"));
  EXPECT_TRUE(
      Logged("TransportRdv rendezvous connected endpoint=" + urls[1] + " index=1 site=lab"));
  EXPECT_EQ(client.DialOrder(), (std::vector<size_t>{1, 0, 2}));

  lab_->SendError("draining", "", true);
  ASSERT_TRUE(errors.WaitFor(1));
  EXPECT_TRUE(errors.Items()[0].close);
  EXPECT_EQ(client.DialOrder(), (std::vector<size_t>{0, 2, 1}));

  // Another client of the same list starts from the endpoint that worked.
  RendezvousClient second(Config(urls));
  EXPECT_EQ(second.ConnectedEndpoint(), urls[1]);
  EXPECT_EQ(second.DialOrder(), (std::vector<size_t>{1, 0, 2}));

  // When every endpoint fails, the last one tried gives the status.
  LabScript script;
  script.upgrade = LabScript::Upgrade::refuse;
  lab_->SetScript(script);
  RendezvousClient failing(Config({first, lab_->Url()}));
  const Status status = failing.Connect();
  EXPECT_EQ(status.detail, "websocket upgrade refused");
}

TEST_F(RendezvousClientTest, SendLimitsAndConfigurationErrors) {
  RendezvousClient client(Config({lab_->Url()}));
  EXPECT_EQ(client.ClientHello(Hello()).detail(), "rendezvous not connected");
  EXPECT_EQ(client.SendCandidates({}).code, ErrorCode::closed);
  ASSERT_TRUE(client.Connect().ok());

  CandidatesMessage huge;
  huge.cands.assign(3000, Candidate{CandidateKind::reflexive, "255.255.255.255", 65535, 1});
  const Status tooLarge = client.SendCandidates(huge);
  EXPECT_EQ(tooLarge.code, ErrorCode::frame_too_large);
  EXPECT_EQ(tooLarge.detail, "control frame over 64 KiB");
  CandidatesMessage small;
  small.cands = {{CandidateKind::relay, "127.0.0.1", 9, 1}};
  ASSERT_TRUE(client.SendCandidates(small).ok());
  ASSERT_TRUE(lab_->WaitForReceived(RendezvousMessageType::candidates, 1, 5000));
  size_t candidates = 0;
  for (const auto& r : lab_->Received()) {
    candidates += r.type == RendezvousMessageType::candidates ? 1 : 0;
  }
  EXPECT_EQ(candidates, 1u); // nothing of the oversized one went out

  const struct {
    std::vector<std::string> urls;
    const char* detail;
  } configs[] = {{{}, "no rendezvous endpoints configured"},
                 {{"ws://x", "  "}, "every rendezvous endpoint is malformed or not wss://"}};
  for (const auto& c : configs) {
    RendezvousClient bad(Config(c.urls));
    const Status status = bad.Connect();
    EXPECT_EQ(status.code, ErrorCode::invalid_arg);
    EXPECT_EQ(status.detail, c.detail);
  }
}

// The machine's side offers its certificate to a service that requires one; without it, or
// with only half of it configured, nothing is dialled.
TEST_F(RendezvousClientTest, ClientCertificateFromTheConfiguredPaths) {
  Lab::CertSpec spec;
  spec.commonName = "11111111-2222-4333-8444-555555555555";
  spec.serverAuth = false;
  spec.clientAuth = true;
  const Lab::KeyPair key = Lab::NewEcKey();
  const Lab::Cert cert = Lab::IssueCert(spec, key, &pki_->ca, pki_->caKey);
  const std::filesystem::path certPath = *dir_ / "machine.pem";
  const std::filesystem::path keyPath = *dir_ / "machine.key";
  std::ofstream(certPath) << cert.Pem();
  std::ofstream(keyPath) << key.PrivatePem();
  std::filesystem::permissions(keyPath, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);

  Lab::LabRendezvousOptions options;
  options.certPem = pki_->server.Pem();
  options.keyPem = pki_->serverKey.PrivatePem();
  options.clientCaPem = pki_->ca.Pem();
  LabRendezvous strict(options);
  ASSERT_TRUE(strict.Start().ok());

  RendezvousConfig with = Config({strict.Url()}, 2000);
  with.clientCertPath = certPath.string();
  with.clientKeyPath = keyPath.string();
  RendezvousClient client(with);
  const Status connected = client.Connect();
  ASSERT_TRUE(connected.ok()) << connected.detail;
  EXPECT_EQ(strict.Upgrades().size(), 1u);

  RendezvousClient without(Config({strict.Url()}, 2000));
  EXPECT_FALSE(without.Connect().ok());

  RendezvousConfig half = Config({strict.Url()}, 2000);
  half.clientCertPath = certPath.string();
  RendezvousClient halfClient(half);
  const Status refused = halfClient.Connect();
  EXPECT_EQ(refused.code, ErrorCode::invalid_arg);
  EXPECT_EQ(refused.detail,
            "rendezvous client certificate needs both a certificate and a key path");
  EXPECT_TRUE(Logged("rendezvous host certificate refused, not dialling"));
  EXPECT_EQ(strict.Upgrades().size(), 1u);
}

TEST_F(RendezvousClientTest, Ipv6Loopback) {
  auto lab6 = StartLab("::1");
  if (!lab6)
    GTEST_SKIP() << "no IPv6 loopback here";
  RendezvousClient client(Config({lab6->Url()}));
  ASSERT_TRUE(client.Connect().ok());
  EXPECT_EQ(lab6->Upgrades().at(0).host, "[::1]:" + std::to_string(lab6->port()));
  EXPECT_TRUE(client.ClientHello(Hello()).ok());
}

} // namespace
} // namespace Quorvane::Transport::Rendezvous
