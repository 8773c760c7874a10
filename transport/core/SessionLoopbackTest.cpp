// End to end through the flat interface: a client session against the lab host, its paths
// carried by lab relays, with a small host-side relay end in front of the host.
#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "lab/host/LabHost.h"
#include "lab/relay/RelayServer.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/core/FlatHandles.h"
#include "transport/core/QuicSessionConnection.h"
#include "transport/core/Session.h"
#include "transport/core/SessionTestApp.h"
#include "transport/ice/QuicAttempt.h"

namespace Quorvane::Transport {
namespace SessionLoopbackTestLocal {
namespace {

constexpr std::array<uint8_t, 16> kSid = {0x51, 0x0f, 7, 1};
const uint8_t kSecretA[32] = {0xA1, 2, 3};
const uint8_t kBindingKey[32] = {0x42, 0x42};

Net::Address Loopback(uint16_t port) {
  Net::Address a;
  a.Parse("127.0.0.1", port);
  return a;
}

// The host's end of one relay: announces itself with hellos, unseals what the relay forwards to
// the lab host and seals the host's answers back.
class HostRelayEnd {
public:
  HostRelayEnd(const Lab::RelayServer& relay, const uint8_t secret[32], Net::Address host)
      : relayAddress_(relay.ListenAddress()), host_(host),
        path_(kSid.data(), secret, 1, "127.0.0.1", relay.Port(), "", "") {
    EXPECT_TRUE(socket_.Open(false).IsOk());
    EXPECT_TRUE(socket_.BindTo(Loopback(0)).IsOk());
    thread_ = std::thread([this] { Run(); });
  }
  ~HostRelayEnd() {
    stop_ = true;
    thread_.join();
  }

private:
  void Run() {
    std::vector<uint8_t> buf(2048), out(2048);
    uint64_t lastHello = 0;
    while (!stop_) {
      const uint64_t now = SteadyNowMs();
      if (now - lastHello > 200) {
        lastHello = now;
        std::vector<uint8_t> hello;
        if (path_.SealHello(hello, now))
          socket_.SendTo(hello.data(), hello.size(), relayAddress_);
      }
      Net::Address from;
      ptrdiff_t n = socket_.RecvFrom(buf.data(), buf.size(), from, 5);
      if (n <= 0)
        continue;
      if (from == relayAddress_) {
        const uint8_t* payload;
        size_t length;
        Ice::RelayPacketType type;
        if (path_.Open(buf.data(), static_cast<size_t>(n), payload, length, type, now) &&
            type == Ice::RelayPacketType::data) {
          socket_.SendTo(payload, length, host_);
        }
      } else if (from == host_) {
        size_t sealed = 0;
        if (path_.SealData(buf.data(), static_cast<size_t>(n), out.data(), out.size(), sealed, now))
          socket_.SendTo(out.data(), sealed, relayAddress_);
      }
    }
  }

  Net::Address relayAddress_, host_;
  Ice::RelayPath path_;
  Net::UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using SessionTestApp::Frame;

// What the application sees: whole frames by sequence number, datagrams, events, threads.
struct App {
  std::mutex m;
  std::condition_variable cv;
  std::set<uint32_t> frames;
  bool broken = false; // a delivery that was not a run of whole frames
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<std::pair<std::string, std::string>> events;
  std::thread::id callbackThread;

  static void OnRecv(void* ctx, const uint8_t* b, size_t n) {
    auto* app = static_cast<App*>(ctx);
    std::lock_guard<std::mutex> l(app->m);
    app->callbackThread = std::this_thread::get_id();
    if (!SessionTestApp::TakeFrames(b, n, app->frames))
      app->broken = true;
    app->cv.notify_all();
  }
  static void OnDatagram(void* ctx, const uint8_t* b, size_t n) {
    auto* app = static_cast<App*>(ctx);
    std::lock_guard<std::mutex> l(app->m);
    app->datagrams.emplace_back(b, b + n);
    app->cv.notify_all();
  }
  static void OnEvent(void* ctx, const char* name, const char* detail) {
    auto* app = static_cast<App*>(ctx);
    std::lock_guard<std::mutex> l(app->m);
    app->events.emplace_back(name, detail);
    app->cv.notify_all();
  }
  template <typename F> bool Wait(F done, int seconds = 10) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return done(); });
  }
  bool HasEvent(const std::string& name, std::string* detail = nullptr) {
    return SessionTestApp::HasEvent(events, name, detail);
  }
};

// In place of the host's echo: counts the stream bytes the machine took in, and sends nothing.
class CountingService : public Lab::LabPeerService {
public:
  explicit CountingService(std::atomic<uint64_t>& count) : count_(count) {}
  void Feed(const uint8_t*, size_t length) override { count_ += length; }
  void Rebind() override {}
  void Service(QuicConnection& conn, uint64_t) override {
    for (uint8_t channel : conn.ReadableChannels()) {
      bytes_.clear();
      if (conn.RecvStream(channel).Read(bytes_) > 0)
        count_ += bytes_.size();
    }
  }
  uint64_t NextWakeMs(uint64_t nowMs) const override { return nowMs + 5; }

private:
  std::atomic<uint64_t>& count_;
  std::vector<uint8_t> bytes_;
};

// The parts a race would hand over: one client socket and a connection through a relay, past the
// handshake and the binding proof. (Failover, renewal and the host's refusal are tested on the
// simulated network, SessionSimTest, where the seconds of silence they need pass in simulated
// time.)
struct Rig {
  // With countOnly the host counts what it takes in (hostBytes) instead of echoing it.
  explicit Rig(bool countOnly = false) : counting(countOnly) {}
  const bool counting;
  std::atomic<uint64_t> hostBytes{0};
  std::shared_ptr<Bind::SessionBinding> binding =
      std::make_shared<Bind::SessionBinding>(kSid.data(), kBindingKey);
  Lab::LabHost host{[this] {
    Lab::LabHostConfig c;
    c.binding = binding;
    if (counting)
      c.makeService = [this] { return std::make_unique<CountingService>(hostBytes); };
    return c;
  }()};
  Lab::RelayServer relayA;
  std::unique_ptr<HostRelayEnd> endA;
  QuicContext context;

  void SetUp() {
    ASSERT_TRUE(host.Start().IsOk());
    ASSERT_TRUE(relayA.Start("127.0.0.1").IsOk());
    relayA.AddSession(kSid.data(), kSecretA);
    endA = std::make_unique<HostRelayEnd>(relayA, kSecretA, host.Address());
    ASSERT_TRUE(context.Init(QuicSettings{}).IsOk());
  }

  struct Leg {
    std::unique_ptr<Ice::RelayPath> relay;
    std::unique_ptr<QuicConnection> quic;
    std::unique_ptr<Ice::RelayPathWrapper> wrapper;
    Bind::BindingProof proof;
  };

  Leg MakeLeg(Net::UdpSocket& socket, const Lab::RelayServer& relay, const uint8_t secret[32],
              const char* name, std::shared_ptr<Bind::SessionBinding> proofBinding) {
    Leg leg;
    leg.relay = std::make_unique<Ice::RelayPath>(kSid.data(), secret, 0, "127.0.0.1", relay.Port(),
                                                 name, "lab");
    leg.wrapper = std::make_unique<Ice::RelayPathWrapper>(*leg.relay);
    QuicConnectionParams p;
    p.context = &context;
    p.socket = &socket;
    p.peer = relay.ListenAddress();
    p.serverName = "localhost";
    auto leaf = host.LeafDer();
    p.verifier = std::make_shared<QuicVerifyHook>([leaf](const PeerCertChain& chain) {
      return !chain.empty() && chain.front() == leaf ? ErrorCode::ok : ErrorCode::cert_untrusted;
    });
    p.relay = leg.wrapper.get();
    p.pathKind = static_cast<uint8_t>(PathKind::relay_udp);
    leg.quic = std::make_unique<QuicConnection>(std::move(p));
    leg.proof.role = Role::client;
    leg.proof.binding = std::move(proofBinding);
    std::vector<uint8_t> hello;
    leg.relay->SealHello(hello, SteadyNowMs());
    socket.SendTo(hello.data(), hello.size(), relay.ListenAddress());
    return leg;
  }

  // Drives the legs until both have passed the proof (or, with stopAtHandshake, are established).
  static bool Pump(Net::UdpSocket& socket, std::vector<Leg*> legs, bool stopAtHandshake) {
    const uint64_t deadline = SteadyNowMs() + 8000;
    uint8_t buf[2048];
    for (;;) {
      bool done = true;
      for (Leg* leg : legs) {
        const uint64_t now = SteadyNowMs();
        if (leg->quic->TimeoutMs() == 0)
          leg->quic->OnTimeout();
        if (!stopAtHandshake && leg->quic->IsEstablished())
          Bind::BindingProof::Step(leg->proof, *leg->quic, now);
        (void)leg->quic->Flush(now);
        done = done && (stopAtHandshake ? leg->quic->IsEstablished()
                                        : leg->proof.status == Bind::BindingProof::verified);
      }
      if (done)
        return true;
      if (SteadyNowMs() > deadline)
        return false;
      Net::Address from;
      ptrdiff_t n = socket.RecvFrom(buf, sizeof buf, from, 2);
      while (n > 0) {
        for (Leg* leg : legs)
          if (leg->quic->AcceptsSource(from))
            leg->quic->Receive(buf, n, from, SteadyNowMs());
        n = socket.RecvFrom(buf, sizeof buf, from, 0);
      }
    }
  }

  // A started session on relay A.
  std::shared_ptr<Session> StartSession() {
    auto socket = std::make_unique<Net::UdpSocket>();
    EXPECT_TRUE(socket->Open(false).IsOk());
    EXPECT_TRUE(socket->BindTo(Loopback(0)).IsOk());
    Leg a = MakeLeg(*socket, relayA, kSecretA, "relay-a", binding);
    EXPECT_TRUE(a.quic->Start().IsOk());
    if (!Pump(*socket, {&a}, false))
      return nullptr;
    SessionPaths paths;
    paths.pathKind = PathKind::relay_udp;
    std::vector<uint8_t> leftover = std::move(a.proof.buffer);
    paths.quic = std::make_unique<QuicSessionConnection>(std::move(a.wrapper), std::move(a.quic));
    paths.relay = std::move(a.relay);
    paths.socket = std::move(socket);
    auto session = std::make_shared<Session>(kSid, "e2e", std::move(paths), SessionOptions{});
    if (!session->Start(std::move(leftover)).IsOk())
      return nullptr;
    return session;
  }
};

using SessionTestApp::Attach;
using SessionTestApp::Handle;

TEST(SessionLoopbackTest, FramesAndDatagramsBothWaysOnTheIoThread) {
  Rig rig;
  rig.SetUp();
  auto session = rig.StartSession();
  ASSERT_TRUE(session);
  App app;
  Handle h = Attach(session, app);
  EXPECT_STREQ(ct_session_path_kind(h.get()), "relay-udp");
  EXPECT_STREQ(ct_session_relay_name(h.get()), "relay-a (lab)");
  EXPECT_EQ(std::string(ct_session_endpoint(h.get())),
            "127.0.0.1:" + std::to_string(rig.relayA.Port()));
  for (uint32_t seq = 1; seq <= 50; ++seq) {
    auto f = Frame(seq, seq * 37);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  std::vector<uint8_t> d(300, 0x5D);
  ASSERT_TRUE(session->SendOn(0, true, d.data(), d.size()).IsOk());
  ASSERT_TRUE(app.Wait([&] { return app.frames.size() == 50 && !app.datagrams.empty(); }));
  std::lock_guard<std::mutex> l(app.m);
  EXPECT_FALSE(app.broken);
  EXPECT_EQ(app.datagrams.front(), d);
  EXPECT_NE(app.callbackThread, std::this_thread::get_id());
}

std::mutex gLogMutex;
std::vector<std::string> gLog;
void CaptureLog(const char*, const char* message) {
  std::lock_guard<std::mutex> l(gLogMutex);
  gLog.emplace_back(message);
}

// A peer that stops acknowledging makes sends fail with the backlog code instead of growing.
TEST(SessionLoopbackTest, DeadPeerMakesSendReturnBacklogFull) {
  Rig rig;
  rig.SetUp();
  auto session = rig.StartSession();
  ASSERT_TRUE(session);
  App app;
  Handle h = Attach(session, app);
  rig.endA.reset(); // nothing reaches the host any more
  std::vector<uint8_t> chunk(256 * 1024, 1);
  ct_result r = CT_OK;
  size_t sent = 0;
  for (int i = 0; i < 1000 && r == CT_OK; ++i) {
    r = ct_session_send(h.get(), chunk.data(), chunk.size());
    if (r == CT_OK)
      sent += chunk.size();
  }
  EXPECT_EQ(r, CT_SEND_BACKLOG_FULL);
  EXPECT_LE(sent, 0x2000000u);
  EXPECT_LE(session->HeldForPeer(), 0x2000000u);
}

TEST(SessionLoopbackTest, CloseLingersAndSendsItsCloseThreeTimes) {
  Rig rig;
  rig.SetUp();
  auto session = rig.StartSession();
  ASSERT_TRUE(session);
  App app;
  Handle h = Attach(session, app);
  {
    std::lock_guard<std::mutex> l(gLogMutex);
    gLog.clear();
  }
  Log::SetSink(&CaptureLog);
  ASSERT_EQ(ct_session_close(h.get()), CT_OK);
  Log::SetSink(nullptr);
  uint8_t b = 1;
  EXPECT_EQ(ct_session_send(h.get(), &b, 1), CT_CLOSED);
  std::lock_guard<std::mutex> l(gLogMutex);
  bool found = false;
  for (const auto& line : gLog)
    found |= line.find("session closed code=client_left path=relay-udp active=1 standby=0") == 0 &&
             line.find("sends=3") != std::string::npos;
  EXPECT_TRUE(found);
}

// Over real sockets: half a megabyte handed to the session just before the close reaches the
// machine whole, and the close says it did. (The close used to send what one pump sends and
// drop the rest.)
TEST(SessionLoopbackTest, WhatWasSentJustBeforeTheCloseReachesTheMachine) {
  Rig rig(true);
  rig.SetUp();
  auto session = rig.StartSession();
  ASSERT_TRUE(session);
  App app;
  Handle h = Attach(session, app);
  uint64_t sent = 0;
  auto send = [&](uint32_t first, uint32_t count, size_t size) {
    for (uint32_t seq = first; seq < first + count; ++seq) {
      const auto f = Frame(seq, size);
      ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
      sent += f.size();
    }
  };
  // Acknowledged means the machine's connection holds it; its service reads it on its next pass.
  // Within a bound generous for a loaded machine under the sanitizers (the wait ends once it has).
  auto machineHasAll = [&] {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         rig.hostBytes.load() < sent && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return rig.hostBytes.load() == sent;
  };
  // The path's window opened first: the close waits a bounded second for its bytes to be
  // acknowledged, and a fresh window on a loaded machine can take longer than that to grow.
  send(0, 8, 64 * 1024);
  ASSERT_TRUE(machineHasAll());
  // Then a burst sent just before the close, likely still queued for the I/O thread.
  send(8, 8, 16 * 1024);
  ASSERT_EQ(ct_session_close(h.get()), CT_OK);
  EXPECT_TRUE(machineHasAll()) << rig.hostBytes.load() << " of " << sent << " bytes";
}

} // namespace
} // namespace SessionLoopbackTestLocal
} // namespace Quorvane::Transport
