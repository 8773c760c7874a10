// A client session through two relays to a host, all on a simulated network and clock: the
// session's I/O thread moves simulated time whenever it waits, so the seconds of silence a
// failover needs pass in the milliseconds the work takes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "lab/pki/LabPki.h"
#include "transport/api/quorvane_transport.h"
#include "transport/base/Log.h"
#include "transport/core/FlatHandles.h"
#include "transport/core/QuicSessionConnection.h"
#include "transport/core/Session.h"
#include "transport/core/SessionTestApp.h"
#include "transport/ice/QuicAttempt.h"
#include "transport/net/testing/SimNetwork.h"
#include "transport/quic/testing/SimQuicPair.h"

namespace Quorvane::Transport {
namespace SessionSimTestLocal {
namespace {

using Testing::SimClock;
using Testing::SimNetwork;
using Testing::SimSocket;

constexpr std::array<uint8_t, 16> kSid = {0x51, 0x0f, 7, 2};
const uint8_t kSecretA[32] = {0xA1, 2, 3};
const uint8_t kSecretB[32] = {0xB2, 4, 5};
const uint8_t kBindingKey[32] = {0x42, 0x42};
constexpr uint16_t kRelayPort = 3478;

// A relay for one session: learns each end from its hellos, answers them, and forwards data and
// close packets to the other end re-sealed under its own keys, as the lab relay does. A relay that
// dies stops forwarding (and answering) in both directions.
class SimRelay {
public:
  SimRelay(SimNetwork& network, const char* ip, const uint8_t secret[32])
      : socket_(network.Open(ip, kRelayPort)) {
    using Ice::RelayDirection;
    for (uint8_t role = 0; role < 2; ++role) {
      Ice::DeriveRelayKey(secret, kSid.data(),
                          role == 0 ? RelayDirection::client_to_relay
                                    : RelayDirection::host_to_relay,
                          ends_[role].inKey);
      Ice::DeriveRelayKey(secret, kSid.data(),
                          role == 0 ? RelayDirection::relay_to_client
                                    : RelayDirection::relay_to_host,
                          ends_[role].outKey);
    }
  }
  Net::Address Address() const { return socket_->Local(); }
  // From here on the relay forwards this many more packets of the client's, then dies.
  void DieAfterClientPackets(int packets) { clientPacketsLeft_ = packets; }

  void Service() {
    uint8_t buf[2048];
    Net::Address from;
    for (;;) {
      const ptrdiff_t n = socket_->RecvFrom(buf, sizeof buf, from, 0);
      if (n <= 0)
        return;
      Handle(buf, static_cast<size_t>(n), from);
    }
  }

private:
  struct End {
    Net::Address address;
    uint8_t inKey[Ice::kRelayKeySize] = {};
    uint8_t outKey[Ice::kRelayKeySize] = {};
    uint64_t outSequence = 0;
    Ice::ReplayWindow window;
  };

  void Handle(const uint8_t* datagram, size_t length, const Net::Address& from) {
    Ice::RelayHeader header;
    if (clientPacketsLeft_.load() == 0 || !Ice::ParseRelayHeader(datagram, length, header) ||
        std::memcmp(header.sessionId, kSid.data(), 16) != 0)
      return;
    End& sender = ends_[header.role];
    if (!Ice::CheckRelayTag(sender.inKey, datagram, length) ||
        !sender.window.Accept(header.sequence))
      return;
    if (header.type == Ice::RelayPacketType::hello) {
      sender.address = from;
      Send(sender, header.role, Ice::RelayPacketType::hello, nullptr, 0);
      return;
    }
    End& receiver = ends_[header.role ^ 1];
    if (sender.address != from || receiver.address.Empty())
      return;
    if (header.role == 0 && clientPacketsLeft_.load() > 0)
      --clientPacketsLeft_;
    Send(receiver, header.role ^ 1, header.type, datagram + Ice::kRelayHeaderSize,
         length - Ice::kRelayHeaderSize);
  }

  void Send(End& end, uint8_t role, Ice::RelayPacketType type, const uint8_t* payload,
            size_t length) {
    uint8_t out[2048];
    const size_t size = Ice::kRelayHeaderSize + length;
    if (Ice::WriteRelayPacket(end.outKey, role, type, kSid.data(), ++end.outSequence, payload,
                              length, out, sizeof out))
      socket_->SendTo(out, size, end.address);
  }

  std::unique_ptr<SimSocket> socket_;
  End ends_[2];
  std::atomic<int> clientPacketsLeft_{-1}; // -1: lives on
};

// The machine behind both relays: accepts a QUIC connection through each, checks the binding
// proof, then echoes every stream and datagram.
class SimHost {
public:
  SimHost(SimNetwork& network, const SimClock& clock, const Lab::LoopbackPki& pki,
          std::shared_ptr<const Bind::SessionBinding> binding)
      : clock_(clock), socket_(network.Open("10.0.0.2", 4433)), binding_(std::move(binding)) {
    EXPECT_TRUE(context_.Init(QuicSettings{}).IsOk());
    EXPECT_TRUE(context_.SetServerIdentity({pki.server.Pem(), pki.serverKey.PrivatePem()}).IsOk());
  }
  void AddRelay(const Net::Address& relay, const uint8_t secret[32]) {
    auto r = std::make_unique<Relay>();
    r->address = relay;
    r->path = std::make_unique<Ice::RelayPath>(kSid.data(), secret, 1, relay.IpText(), relay.Port(),
                                               "", "");
    r->wrapper = std::make_unique<Ice::RelayPathWrapper>(*r->path);
    relays_.push_back(std::move(r));
  }
  size_t BindingFailures() const { return bindingFailures_.load(); }
  // Stream bytes the host's application read, after the proof.
  size_t BytesRead() const { return bytesRead_.load(); }

  void Service() {
    const uint64_t now = clock_.NowMs();
    for (auto& r : relays_) {
      if (r->lastHelloMs == 0 || now - r->lastHelloMs >= 200) {
        std::vector<uint8_t> hello;
        if (r->path->SealHello(hello, now))
          socket_->SendTo(hello.data(), hello.size(), r->address);
        r->lastHelloMs = now;
      }
    }
    uint8_t buf[2048];
    Net::Address from;
    for (;;) {
      const ptrdiff_t n = socket_->RecvFrom(buf, sizeof buf, from, 0);
      if (n <= 0)
        break;
      OnDatagram(buf, static_cast<size_t>(n), from, now);
    }
    for (auto& r : relays_)
      if (r->peer)
        ServicePeer(*r->peer, now);
  }

private:
  struct Peer {
    std::unique_ptr<QuicConnection> conn;
    Bind::BindingProof proof;
    bool echoing = false;
    bool refused = false; // the proof failed: the connection is closed
  };
  struct Relay {
    Net::Address address;
    std::unique_ptr<Ice::RelayPath> path;
    std::unique_ptr<Ice::RelayPathWrapper> wrapper;
    std::unique_ptr<Peer> peer;
    uint64_t lastHelloMs = 0;
  };

  void OnDatagram(const uint8_t* data, size_t length, const Net::Address& from, uint64_t now) {
    for (auto& r : relays_) {
      if (r->address != from)
        continue;
      Ice::RelayHeader header;
      if (!Ice::ParseRelayHeader(data, length, header))
        return;
      if (header.type != Ice::RelayPacketType::data) {
        const uint8_t* payload = nullptr;
        size_t payloadLength = 0;
        Ice::RelayPacketType type;
        (void)r->path->Open(data, length, payload, payloadLength, type, now);
        return;
      }
      if (!r->peer)
        Accept(*r, data, length, now);
      else
        r->peer->conn->Receive(data, length, from, now);
      return;
    }
  }

  void Accept(Relay& relay, const uint8_t* data, size_t length, uint64_t now) {
    QuicConnectionParams params;
    params.context = &context_;
    params.socket = socket_.get();
    params.clock = &clock_;
    params.peer = relay.address;
    params.isServer = true;
    params.relay = relay.wrapper.get();
    params.pathKind = static_cast<uint8_t>(PathKind::relay_udp);
    auto peer = std::make_unique<Peer>();
    peer->conn = std::make_unique<QuicConnection>(std::move(params));
    peer->proof.role = Role::host;
    peer->proof.binding = binding_;
    if (peer->conn->Start().IsOk() && peer->conn->Receive(data, length, relay.address, now))
      relay.peer = std::move(peer);
  }

  void ServicePeer(Peer& peer, uint64_t now) {
    QuicConnection& conn = *peer.conn;
    if (!peer.echoing && !peer.refused && conn.IsEstablished()) {
      const uint8_t status = Bind::BindingProof::Step(peer.proof, conn, now);
      if (status == Bind::BindingProof::failed) {
        ++bindingFailures_;
        peer.refused = true;
        conn.CloseWithCode(Session::kCloseHostLeft, "binding failed", now);
      } else if (status == Bind::BindingProof::verified) {
        peer.echoing = true;
        if (!peer.proof.buffer.empty())
          conn.SendStream(0).Write(peer.proof.buffer.data(), peer.proof.buffer.size(), false);
        peer.proof.buffer.clear();
      }
    }
    if (peer.echoing && conn.IsEstablished()) {
      std::vector<uint8_t> bytes;
      for (uint8_t channel : conn.ReadableChannels()) {
        bytes.clear();
        if (conn.RecvStream(channel).Read(bytes) > 0) {
          bytesRead_ += bytes.size();
          conn.SendStream(channel).Write(bytes.data(), bytes.size(), false);
        }
      }
      conn.ReceiveDatagrams([&conn](const uint8_t* p, size_t n) { conn.SendDatagram(p, n); });
    }
    if (conn.TimeoutMs() == 0)
      conn.OnTimeout();
    (void)conn.Flush(now);
  }

  const SimClock& clock_;
  QuicContext context_;
  std::unique_ptr<SimSocket> socket_;
  std::shared_ptr<const Bind::SessionBinding> binding_;
  std::vector<std::unique_ptr<Relay>> relays_;
  std::atomic<size_t> bindingFailures_{0};
  std::atomic<size_t> bytesRead_{0};
};

using SessionTestApp::Frame;

// What the application sees: whole frames by sequence number and events.
struct App {
  explicit App(const SimClock& time) : clock(time) {}
  const SimClock& clock;
  std::mutex m;
  std::condition_variable cv;
  std::set<uint32_t> frames;
  bool broken = false; // a delivery that was not a run of whole frames
  std::vector<std::pair<std::string, std::string>> events;

  static void OnRecv(void* ctx, const uint8_t* b, size_t n) {
    auto* app = static_cast<App*>(ctx);
    std::lock_guard<std::mutex> l(app->m);
    if (!SessionTestApp::TakeFrames(b, n, app->frames))
      app->broken = true;
    app->cv.notify_all();
  }
  static void OnEvent(void* ctx, const char* name, const char* detail) {
    auto* app = static_cast<App*>(ctx);
    std::lock_guard<std::mutex> l(app->m);
    app->events.emplace_back(name, detail);
    app->cv.notify_all();
  }
  // Until done, or until half a minute of simulated time passed (the session's I/O thread moves
  // it as fast as the machine allows), or, as a last resort, two minutes of real time.
  template <typename F> bool Wait(F done) {
    const uint64_t limitMs = clock.NowMs() + 30000;
    const auto realLimit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::unique_lock<std::mutex> l(m);
    while (!done()) {
      if (clock.NowMs() > limitMs || std::chrono::steady_clock::now() > realLimit)
        return false;
      cv.wait_for(l, std::chrono::milliseconds(5));
    }
    return true;
  }
  bool HasEvent(const std::string& name, std::string* detail = nullptr) {
    return SessionTestApp::HasEvent(events, name, detail);
  }
};

// Client 10.0.0.1, host 10.0.0.2, relay A 10.0.1.1, relay B 10.0.1.2, 10 ms each way.
struct World {
  SimClock clock;
  SimNetwork network{clock};
  Lab::LoopbackPki pki = Lab::MakeLoopbackPki("Session Sim");
  std::shared_ptr<Bind::SessionBinding> binding =
      std::make_shared<Bind::SessionBinding>(kSid.data(), kBindingKey);
  SimRelay relayA{network, "10.0.1.1", kSecretA};
  SimRelay relayB{network, "10.0.1.2", kSecretB};
  SimHost host{network, clock, pki, binding};
  QuicContext context;

  World() {
    Testing::LinkConditions link;
    link.delayMs = 10;
    network.SetDefaultLink(link);
    host.AddRelay(relayA.Address(), kSecretA);
    host.AddRelay(relayB.Address(), kSecretB);
    EXPECT_TRUE(context.Init(QuicSettings{}).IsOk());
    // Whoever waits on a socket moves time and runs the far ends: the test thread while it sets
    // the paths up, then the session's I/O thread, then the closing thread.
    network.DriveTimeOnWait(clock, [this] {
      relayA.Service();
      relayB.Service();
      host.Service();
    });
  }

  struct Leg {
    std::unique_ptr<Ice::RelayPath> relay;
    std::unique_ptr<QuicConnection> quic;
    std::unique_ptr<Ice::RelayPathWrapper> wrapper;
    Bind::BindingProof proof;
  };

  Leg MakeLeg(SimSocket& socket, const SimRelay& relay, const uint8_t secret[32], const char* name,
              const Clock& time) {
    Leg leg;
    const Net::Address address = relay.Address();
    leg.relay = std::make_unique<Ice::RelayPath>(kSid.data(), secret, 0, address.IpText(),
                                                 address.Port(), name, "lab");
    leg.wrapper = std::make_unique<Ice::RelayPathWrapper>(*leg.relay);
    QuicConnectionParams p;
    p.context = &context;
    p.socket = &socket;
    p.clock = &time;
    p.peer = address;
    p.serverName = "localhost";
    const std::vector<uint8_t> leaf = pki.server.Der();
    p.verifier = std::make_shared<QuicVerifyHook>([leaf](const PeerCertChain& chain) {
      return !chain.empty() && chain.front() == leaf ? ErrorCode::ok : ErrorCode::cert_untrusted;
    });
    p.relay = leg.wrapper.get();
    p.pathKind = static_cast<uint8_t>(PathKind::relay_udp);
    leg.quic = std::make_unique<QuicConnection>(std::move(p));
    leg.proof.role = Role::client;
    leg.proof.binding = binding;
    std::vector<uint8_t> hello;
    leg.relay->SealHello(hello, time.NowMs());
    socket.SendTo(hello.data(), hello.size(), address);
    return leg;
  }

  // Drives a leg until it passed the proof (or, with stopAtHandshake, is established).
  static bool Pump(SimSocket& socket, Leg& leg, bool stopAtHandshake, const Clock& time) {
    const uint64_t deadline = time.NowMs() + 8000;
    uint8_t buf[2048];
    for (;;) {
      const uint64_t now = time.NowMs();
      if (leg.quic->TimeoutMs() == 0)
        leg.quic->OnTimeout();
      if (!stopAtHandshake && leg.quic->IsEstablished())
        Bind::BindingProof::Step(leg.proof, *leg.quic, now);
      (void)leg.quic->Flush(now);
      if (stopAtHandshake ? leg.quic->IsEstablished()
                          : leg.proof.status == Bind::BindingProof::verified)
        return true;
      if (now > deadline)
        return false;
      Net::Address from;
      ptrdiff_t n = socket.RecvFrom(buf, sizeof buf, from, 2);
      while (n > 0) {
        if (leg.quic->AcceptsSource(from))
          leg.quic->Receive(buf, static_cast<size_t>(n), from, time.NowMs());
        n = socket.RecvFrom(buf, sizeof buf, from, 0);
      }
    }
  }

  struct Setup {
    bool coordinated = false;
    bool standby = true;
    bool prove = true;
  };

  // A started session on relay A, with relay B as its standby (its proof left to the session, as
  // after a race). Without prove the active leg stops after its handshake, the proof undone.
  std::shared_ptr<Session> StartSession(Setup setup) {
    std::unique_ptr<SimSocket> socket = network.Open("10.0.0.1", 5000);
    Leg a = MakeLeg(*socket, relayA, kSecretA, "relay-a", clock);
    EXPECT_TRUE(a.quic->Start().IsOk());
    if (!Pump(*socket, a, !setup.prove, clock))
      return nullptr;
    SessionPaths paths;
    if (setup.standby) {
      Leg b = MakeLeg(*socket, relayB, kSecretB, "relay-b", clock);
      EXPECT_TRUE(b.quic->Start().IsOk());
      if (!Pump(*socket, b, true, clock))
        return nullptr;
      paths.standbyQuic = std::make_unique<QuicSessionConnection>(
          std::move(b.wrapper), std::move(b.quic), std::move(b.proof));
      paths.standbyRelay = std::move(b.relay);
    }
    paths.pathKind = PathKind::relay_udp;
    std::vector<uint8_t> leftover = std::move(a.proof.buffer);
    paths.quic = std::make_unique<QuicSessionConnection>(std::move(a.wrapper), std::move(a.quic));
    paths.relay = std::move(a.relay);
    paths.socket = std::move(socket);
    SessionOptions options;
    options.coordinated = setup.coordinated;
    options.clock = &clock;
    auto session = std::make_shared<Session>(kSid, "sim", std::move(paths), std::move(options));
    if (!session->Start(std::move(leftover)).IsOk())
      return nullptr;
    return session;
  }

  // What a renewal hands the session: a new socket and a proven path through relay B, set up on
  // the time it is given while it moves that time itself (on the session's I/O thread).
  Result<SessionPaths> RenewThroughRelayB(const Clock& time) {
    std::unique_ptr<SimSocket> socket = network.Open("10.0.0.1", 5001);
    if (!socket)
      return Status(ErrorCode::network, "socket taken");
    Leg b = MakeLeg(*socket, relayB, kSecretB, "relay-b", time);
    if (!b.quic->Start().IsOk() || !Pump(*socket, b, false, time))
      return Status(ErrorCode::timeout, "no path through relay B");
    SessionPaths paths;
    paths.pathKind = PathKind::relay_udp;
    paths.leftover = std::move(b.proof.buffer);
    paths.quic = std::make_unique<QuicSessionConnection>(std::move(b.wrapper), std::move(b.quic));
    paths.relay = std::move(b.relay);
    paths.socket = std::move(socket);
    return paths;
  }
};

using SessionTestApp::Attach;
using SessionTestApp::Handle;

std::mutex gLogMutex;
std::vector<std::string> gLog;
void CaptureLog(const char*, const char* message) {
  std::lock_guard<std::mutex> l(gLogMutex);
  gLog.emplace_back(message);
}
bool Logged(const std::string& fragment) {
  std::lock_guard<std::mutex> l(gLogMutex);
  for (const auto& line : gLog)
    if (line.find(fragment) != std::string::npos)
      return true;
  return false;
}
// Captures the session's log lines and prints them when the test failed.
struct CapturedLog {
  CapturedLog() {
    {
      std::lock_guard<std::mutex> l(gLogMutex);
      gLog.clear();
    }
    Log::SetSink(&CaptureLog);
  }
  ~CapturedLog() {
    Log::SetSink(nullptr);
    if (!::testing::Test::HasFailure())
      return;
    std::lock_guard<std::mutex> l(gLogMutex);
    for (const auto& line : gLog)
      std::fprintf(stderr, "log: %s\n", line.c_str());
  }
};

// The active relay dies with frames in flight on it: the session fails over to the standby, and
// every frame is either delivered whole or counted as lost.
// The binding proof is written on the main stream before the session writes there; until the
// peer acknowledges it, it is held for the peer and counts against the send limit.
TEST(SessionSimTest, ProofBytesOnTheMainStreamCountAsHeldForThePeer) {
  Testing::SimQuicPair pair;
  for (auto [from, to] : {std::pair{"10.0.0.1", "10.0.0.2"}, std::pair{"10.0.0.2", "10.0.0.1"}})
    pair.network.SetLink(from, to, {10, 0, 0, 0, 0, false});
  ASSERT_TRUE(pair.RunUntil([&] { return pair.client->IsEstablished(); }, 5000));
  const std::vector<uint8_t> proof(48, 0x5a);
  ASSERT_EQ(pair.client->SendStream(0).Write(proof.data(), proof.size(), false), 48);
  QuicSessionConnection connection(nullptr, std::move(pair.client));
  EXPECT_EQ(connection.UnackedBytes(0), 48u);
  EXPECT_EQ(connection.UnackedBytes(3), 0u); // never written: not opened by asking
}

TEST(SessionSimTest, KilledRelayFailsOverAndEveryFrameIsAccountedFor) {
  World world;
  auto session = world.StartSession({});
  ASSERT_TRUE(session);
  App app(world.clock);
  Handle h = Attach(session, app);
  uint32_t seq = 0;
  for (; seq < 20; ++seq) {
    auto f = Frame(seq);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  ASSERT_TRUE(app.Wait([&] { return app.frames.size() == 20; }));

  // The relay carries one more packet of the client's and dies: of the next frames, those not in
  // that packet go down with the path.
  world.relayA.DieAfterClientPackets(1);
  for (const uint32_t end = seq + 20; seq < end; ++seq) {
    auto f = Frame(seq);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  ASSERT_TRUE(app.Wait([&] { return app.HasEvent("failover"); }));
  const uint32_t afterFailover = seq;
  for (; seq < afterFailover + 20; ++seq) {
    auto f = Frame(seq);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  ASSERT_TRUE(app.Wait([&] { return app.frames.count(seq - 1) == 1; }));
  EXPECT_STREQ(ct_session_path_kind(h.get()), "relay-udp");
  EXPECT_STREQ(ct_session_relay_name(h.get()), "relay-b (lab)");

  ct_session_stats stats;
  ASSERT_EQ(ct_session_get_stats(h.get(), &stats), CT_OK);
  ct_session_extra_stats extra{};
  extra.size = sizeof extra;
  ASSERT_EQ(ct_session_get_extra_stats(h.get(), &extra), CT_OK);
  std::lock_guard<std::mutex> l(app.m);
  EXPECT_FALSE(app.broken);
  size_t missing = 0;
  for (uint32_t s = 0; s < seq; ++s)
    missing += app.frames.count(s) == 0;
  // Every frame that did not arrive is counted. The count may include frames the peer had
  // already received: the connection tells acknowledged bytes apart only in whole buffer chunks.
  EXPECT_GT(missing, 0u);
  EXPECT_GE(extra.lost_frames, missing);
  std::string detail;
  ASSERT_TRUE(app.HasEvent("failover", &detail));
  EXPECT_EQ(detail, "path_silent lost_frames=" + std::to_string(extra.lost_frames));
  EXPECT_TRUE(app.HasEvent("path_suspect"));
  EXPECT_EQ(stats.failovers, 1u);
}

// Coordinated: the client announces the switch with the notice on the standby path only. The host
// echoes it, so it comes back on the new main stream, where it is not taken for a frame.
TEST(SessionSimTest, CoordinatedFailoverSendsTheNoticeOnTheStandbyPath) {
  World world;
  auto session = world.StartSession({.coordinated = true});
  ASSERT_TRUE(session);
  App app(world.clock);
  Handle h = Attach(session, app);
  CapturedLog log;
  world.relayA.DieAfterClientPackets(0);
  std::string detail;
  ASSERT_TRUE(app.Wait([&] { return app.HasEvent("failover", &detail); }));
  EXPECT_EQ(detail.rfind("path_silent", 0), 0u);
  for (uint32_t seq = 100; seq < 110; ++seq) {
    auto f = Frame(seq);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  EXPECT_TRUE(app.Wait([&] { return app.frames.count(109) == 1; }));
  EXPECT_TRUE(Logged("coordinated=1"));
  // The echoed notice came back ahead of the frames and was not taken for one.
  EXPECT_TRUE(Logged("stream bytes dropped: not a frame or over 16777216 bytes len=8"));
  std::lock_guard<std::mutex> l(app.m);
  EXPECT_FALSE(app.broken);
}

// The active relay dies and no standby is left: the session is rebuilt. The renewal runs on the
// session's clock: the silence, the back-off, and the new path's handshake and proof on a new
// socket all pass in simulated time, and the media flows again through the other relay.
TEST(SessionSimTest, ASilentPathWithoutStandbyIsRenewedOnTheSessionsTime) {
  World world;
  auto session = world.StartSession({.standby = false});
  ASSERT_TRUE(session);
  std::atomic<const Clock*> renewalClock{nullptr};
  std::atomic<uint64_t> renewedAtMs{0};
  session->SetRenewal([&](std::array<uint8_t, 16>&, const Clock& time) -> Result<SessionPaths> {
    renewalClock = &time;
    renewedAtMs = time.NowMs();
    return world.RenewThroughRelayB(time);
  });
  App app(world.clock);
  Handle h = Attach(session, app);
  for (uint32_t seq = 0; seq < 5; ++seq) {
    auto f = Frame(seq);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  ASSERT_TRUE(app.Wait([&] { return app.frames.size() == 5; }));
  const uint64_t diedAtMs = world.clock.NowMs();
  world.relayA.DieAfterClientPackets(0);
  std::string detail;
  ASSERT_TRUE(app.Wait([&] { return app.HasEvent("restored", &detail); }));
  EXPECT_EQ(detail.rfind("media_flowing", 0), 0u) << detail;
  for (uint32_t seq = 100; seq < 105; ++seq) {
    auto f = Frame(seq);
    ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
  }
  ASSERT_TRUE(app.Wait([&] { return app.frames.count(104) == 1; }));
  EXPECT_EQ(renewalClock.load(), &world.clock);
  // Silent for at least the threshold of a short RTT, then the first back-off of half a second,
  // all on the session's time.
  EXPECT_GE(renewedAtMs.load(), diedAtMs + LivenessTracker::ThresholdMs(0) + 500);
  EXPECT_STREQ(ct_session_relay_name(h.get()), "relay-b (lab)");
  std::lock_guard<std::mutex> l(app.m);
  EXPECT_TRUE(app.HasEvent("silent_renewal", &detail));
  EXPECT_EQ(detail, "standby_none");
  EXPECT_FALSE(app.broken);
}

// A proof the host does not accept: it closes with host_left, which the session reports once
// before its loop ends for good.
TEST(SessionSimTest, HostCloseIsReportedOnce) {
  World world;
  auto session = world.StartSession({.standby = false, .prove = false});
  ASSERT_TRUE(session);
  App app(world.clock);
  Handle h = Attach(session, app);
  // Sixteen bytes that are not the proof the host expects.
  std::vector<uint8_t> wrong(16, 0xEE);
  ASSERT_EQ(ct_session_send(h.get(), wrong.data(), wrong.size()), CT_OK);
  ASSERT_TRUE(app.Wait([&] { return app.HasEvent("peer_closed"); }));
  for (int i = 0; i < 12000 && !session->LoopEnded(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(session->LoopEnded());
  std::lock_guard<std::mutex> l(app.m);
  size_t n = 0;
  for (auto& e : app.events)
    if (e.first == "peer_closed") {
      ++n;
      EXPECT_EQ(e.second, "host_left");
    }
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(world.host.BindingFailures(), 1u);
}

// A last message queued just before the close: the close keeps sending it, paced as any send,
// until the host acknowledged every byte, and says so, on a clean path and on one where every
// leg loses one packet in twenty both ways (the close resends what was lost). On a path that
// died it gives up at its deadline and reports the bytes as not delivered, and says so again when
// asked again; on a path the session already found silent it does not wait at all.
TEST(SessionSimTest, WhatWasQueuedBeforeACloseIsDeliveredOrReported) {
  const struct {
    const char* name;
    double loss;
    bool pathDies, silentFirst;
  } cases[] = {
      {"clean path", 0, false, false},
      {"5% loss", 0.05, false, false},
      {"dead path", 0, true, false},
      {"path found silent", 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    auto session = world.StartSession({.standby = false});
    ASSERT_TRUE(session);
    App app(world.clock);
    Handle h = Attach(session, app);
    CapturedLog log;
    for (uint32_t seq = 0; seq < 5; ++seq) {
      auto f = Frame(seq);
      ASSERT_EQ(ct_session_send(h.get(), f.data(), f.size()), CT_OK);
    }
    ASSERT_TRUE(app.Wait([&] { return app.frames.size() == 5; }));
    const size_t before = world.host.BytesRead();
    const uint64_t lostBefore = world.network.Figures().lost;
    world.network.SetDefaultLink({.delayMs = 10, .loss = c.loss});
    if (c.pathDies)
      world.relayA.DieAfterClientPackets(0);
    const auto last = Frame(1000, 100000);
    ASSERT_EQ(ct_session_send(h.get(), last.data(), last.size()), CT_OK);
    if (c.silentFirst) {
      ASSERT_TRUE(app.Wait([&] { return app.HasEvent("path_suspect"); }));
    }
    const uint64_t closedAtMs = world.clock.NowMs();
    const ct_result closed = ct_session_close(h.get());
    const uint64_t tookMs = world.clock.NowMs() - closedAtMs;
    if (c.pathDies) {
      EXPECT_EQ(closed, CT_TIMEOUT);
      EXPECT_TRUE(Logged("session close left bytes undelivered"));
      EXPECT_TRUE(Logged(c.silentFirst ? " silent=1 " : " silent=0 "));
      if (c.silentFirst) {
        EXPECT_LT(tookMs, Session::kCloseDeliveryMs);
      } else {
        EXPECT_GE(tookMs, Session::kCloseDeliveryMs);
        EXPECT_LE(tookMs, Session::kCloseDeliveryMs + 1000);
      }
      EXPECT_EQ(ct_session_close(h.get()), CT_TIMEOUT);
    } else {
      EXPECT_EQ(closed, CT_OK);
      EXPECT_EQ(world.host.BytesRead() - before, last.size());
      EXPECT_LT(tookMs, Session::kCloseDeliveryMs);
      EXPECT_FALSE(Logged("undelivered"));
      EXPECT_EQ(ct_session_close(h.get()), CT_OK);
      if (c.loss > 0) {
        EXPECT_GT(world.network.Figures().lost, lostBefore);
      }
    }
  }
}

} // namespace
} // namespace SessionSimTestLocal
} // namespace Quorvane::Transport
