#include "lab/host/LabHost.h"

#include <openssl/pem.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "lab/pki/LabPki.h"
#include "transport/base/Clock.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Lab {

using namespace Quorvane::Transport;

namespace {
// Until the relay answers, the host repeats its hello this often; afterwards at the relay path's
// keep-alive pace.
constexpr uint64_t kHelloRetryMs = 200;
} // namespace

LabHostRelay::~LabHostRelay() {
  Crypto::SecureZero(secret.data(), secret.size());
}

LabHost::LabHost(LabHostConfig config) : config_(std::move(config)) {}

LabHost::~LabHost() {
  Stop();
}

Net::Address LabHost::Address() const {
  Net::Address a;
  a.Parse(config_.bindAddress, port_);
  return a;
}

Status LabHost::Start() {
  if (thread_.joinable())
    return Status::Ok();
  if (config_.bindAddress != "127.0.0.1" && config_.bindAddress != "::1") {
    return Status(ErrorCode::invalid_arg, "lab host binds to loopback only");
  }
  Net::Address local;
  if (!local.Parse(config_.bindAddress, config_.port)) {
    return Status(ErrorCode::invalid_arg, "bad bind address");
  }
  QuicServerIdentity identity = config_.identity;
  if (identity.certChainPem.empty()) {
    LoopbackPki pki = MakeLoopbackPki("Quorvane Lab Host");
    identity = {pki.server.Pem(), pki.serverKey.PrivatePem()};
    leafDer_ = pki.server.Der();
    caPem_ = pki.ca.Pem();
  } else {
    // The first certificate of the chain is the leaf.
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(identity.certChainPem.data(),
                                             static_cast<int>(identity.certChainPem.size())));
    bssl::UniquePtr<X509> leaf(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (leaf) {
      Cert cert{std::move(leaf)};
      leafDer_ = cert.Der();
    }
  }
  if (config_.relay) {
    const LabHostRelay& relay = *config_.relay;
    const bool loopback = relay.address.IpText() == "127.0.0.1" || relay.address.IpText() == "::1";
    if (!loopback || relay.address.Port() == 0 || relay.address.IsV6() != local.IsV6())
      return Status(ErrorCode::invalid_arg, "lab host relay must be loopback of the host's family");
  }
  Status s = context_.Init(QuicSettings{});
  if (s.IsOk())
    s = context_.SetServerIdentity(std::move(identity));
  if (!s.IsOk())
    return s;
  s = socket_.OpenBound(local);
  if (!s.IsOk())
    return s;
  port_ = socket_.LocalPort();
  // Run reads the socket only through its CoalescedReceiver, which cuts runs apart again.
  socket_.EnableReceiveCoalescing();
  if (config_.binding)
    punchKeys_.Derive(config_.binding->SessionId(), config_.binding->Key(),
                      static_cast<uint8_t>(Role::host));
  if (config_.relay) {
    const LabHostRelay& relay = *config_.relay;
    relayPath_ = std::make_unique<Ice::RelayPath>(
        relay.sessionId.data(), relay.secret.data(), static_cast<uint8_t>(Role::host),
        relay.address.IpText(), relay.address.Port(), "lab", "");
    relayWrapper_ = std::make_unique<Ice::RelayPathWrapper>(*relayPath_);
    relayJoined_ = false;
    lastHelloMs_ = 0;
  }
  if (config_.resumedService)
    config_.resumedService->SetWake([this] { wake_.Wake(); });
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return Status::Ok();
}

void LabHost::Stop() {
  if (StopThread())
    Release();
}

bool LabHost::StopThread() {
  if (!thread_.joinable())
    return false;
  stop_ = true;
  wake_.Wake();
  thread_.join();
  return true;
}

void LabHost::Release() {
  servicePeer_ = nullptr;
  session_.reset();
  peers_.clear();
  relayWrapper_.reset();
  relayPath_.reset();
  socket_.Close();
}

std::shared_ptr<LabPeerService> LabHost::HandOverSession() {
  if (!StopThread())
    return nullptr;
  std::shared_ptr<LabPeerService> service = std::move(session_);
  for (auto& peer : peers_)
    if (peer->service == service)
      peer->service.reset(); // the session outlives these connections
  Release();
  if (service && service->Ended())
    return nullptr;
  return service;
}

void LabHost::CloseConnections() {
  closeAsked_.store(true);
  wake_.Wake();
}

void LabHost::OnDatagram(const uint8_t* data, size_t length, const Net::Address& from,
                         bool relayTagChecked) {
  uint64_t now = SteadyNowMs();
  if (AnswerPunch(data, length, from))
    return;
  if (Peer* peer = PeerFor(data, length, from)) {
    peer->conn->Receive(data, length, from, now, relayTagChecked);
    return;
  }
  if (relayPath_ && from == config_.relay->address) {
    OnRelayDatagram(data, length, now);
    return;
  }
  Accept(data, length, from, false, now);
}

LabHost::Peer* LabHost::PeerFor(const uint8_t* data, size_t length, const Net::Address& from) {
  const bool fromRelay = relayPath_ && from == config_.relay->address;
  if (!fromRelay) // relay packets carry the relay's header ahead of the QUIC one
    for (auto& peer : peers_)
      if (peer->conn->OwnsPacket(data, length))
        return peer.get();
  for (auto& peer : peers_)
    if (peer->conn->AcceptsSource(from))
      return peer.get();
  return nullptr;
}

void LabHost::ReportPathNews(Peer& peer) {
  for (const QuicPathEvent& event : peer.conn->TakePathEvents()) {
    if (event.kind != QuicPathEvent::migrated || !config_.onPeerMoved)
      continue;
    config_.onPeerMoved(event.peer, relayPath_ && event.peer == config_.relay->address);
  }
}

// A client punching a hole towards this host gets an answer, as a real machine's race would give.
bool LabHost::AnswerPunch(const uint8_t* data, size_t length, const Net::Address& from) {
  uint8_t kind = 0;
  const uint8_t* token = nullptr;
  if (!Ice::ParsePunchToken(data, length, kind, token))
    return false;
  if (punchKeys_.valid && kind == Ice::kPunchProbe && punchKeys_.CheckPeerToken(kind, token)) {
    uint8_t answer[Ice::kPunchTokenPacketSize];
    Ice::BuildPunchToken(Ice::kPunchAnswer, punchKeys_.OwnToken(Ice::kPunchAnswer), answer);
    socket_.SendTo(answer, sizeof answer, from);
  }
  return true;
}

void LabHost::OnRelayDatagram(const uint8_t* data, size_t length, uint64_t nowMs) {
  Ice::RelayHeader header;
  if (!Ice::ParseRelayHeader(data, length, header))
    return;
  if (header.type == Ice::RelayPacketType::data) {
    // The new connection opens (and so authenticates) the packet itself.
    Accept(data, length, config_.relay->address, true, nowMs);
    return;
  }
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  Ice::RelayPacketType type = Ice::RelayPacketType::data;
  if (relayPath_->Open(data, length, payload, payloadLength, type, nowMs) &&
      type == Ice::RelayPacketType::hello)
    relayJoined_ = true;
}

void LabHost::MaybeSendHello(uint64_t nowMs) {
  if (!relayPath_)
    return;
  const bool due = relayJoined_ ? relayPath_->KeepaliveDue(nowMs)
                                : lastHelloMs_ == 0 || nowMs - lastHelloMs_ >= kHelloRetryMs;
  if (!due)
    return;
  std::vector<uint8_t> hello;
  if (relayPath_->SealHello(hello, nowMs))
    socket_.SendTo(hello.data(), hello.size(), config_.relay->address);
  lastHelloMs_ = nowMs;
}

void LabHost::Accept(const uint8_t* data, size_t length, const Net::Address& from, bool relayed,
                     uint64_t now) {
  // Only a long-header packet can open a connection.
  const size_t offset = relayed ? Ice::kRelayHeaderSize : 0;
  if (length < offset + 1200 || (data[offset] & 0x80) == 0)
    return;
  QuicConnectionParams params;
  params.context = &context_;
  params.socket = &socket_;
  params.peer = from;
  params.isServer = true;
  if (relayed) {
    params.relay = relayWrapper_.get();
    params.pathKind = static_cast<uint8_t>(PathKind::relay_udp);
  }
  auto peer = std::make_unique<Peer>();
  peer->conn = std::make_unique<QuicConnection>(std::move(params));
  peer->proof.role = Role::host;
  peer->proof.binding = config_.binding;
  peer->echoing = !config_.binding;
  if (config_.makeService && !config_.binding)
    JoinSession(*peer);
  if (!peer->conn->Start().IsOk() || !peer->conn->Receive(data, length, from, now))
    return;
  accepted_.fetch_add(1);
  peers_.push_back(std::move(peer));
}

void LabHost::Service(Peer& peer, uint64_t nowMs) {
  QuicConnection& conn = *peer.conn;
  if (!peer.echoing && conn.IsEstablished()) {
    uint8_t status = Bind::BindingProof::Step(peer.proof, conn, nowMs);
    if (status == Bind::BindingProof::failed) {
      bindingFailures_.fetch_add(1);
      conn.CloseWithCode(kCloseHostLeft, "binding failed", nowMs);
    } else if (status == Bind::BindingProof::verified) {
      peer.echoing = true;
      bound_.fetch_add(1);
      if (config_.makeService)
        JoinSession(peer);
      auto& rest = peer.proof.buffer;
      if (!rest.empty() && peer.service) {
        if (config_.oneServicePerSession && servicePeer_ != &peer)
          CarrySession(peer);
        peer.carried = true;
        peer.service->Feed(rest.data(), rest.size());
      } else if (!rest.empty())
        conn.SendStream(0).Write(rest.data(), rest.size(), false);
      rest.clear();
    }
  }
  if (peer.echoing && conn.IsEstablished() && peer.service) {
    if (ServesSession(peer))
      peer.service->Service(conn, nowMs);
  } else if (peer.echoing && conn.IsEstablished()) {
    for (uint8_t channel : conn.ReadableChannels()) {
      // A machine's session loop takes no more than it can send on: past kEchoBacklog the bytes
      // wait unread, and so does the client's flow-control credit. An echo that fell behind and
      // kept taking grew its send buffer by megabytes into fresh memory, and the page faults of
      // that copy slowed the echo further.
      if (conn.SendStream(channel).Buffered() >= kEchoBacklog)
        continue;
      echoBytes_.clear();
      if (conn.RecvStream(channel).Read(echoBytes_) > 0) {
        conn.SendStream(channel).Write(echoBytes_.data(), echoBytes_.size(), false);
      }
    }
    conn.ReceiveDatagrams([this, &conn](const uint8_t* p, size_t n) {
      if (conn.SendDatagram(p, n) < 0)
        echoesRefused_.fetch_add(1, std::memory_order_relaxed);
    });
  }
  if (conn.TimeoutMs() == 0)
    conn.OnTimeout();
  (void)conn.Flush(nowMs);
}

std::shared_ptr<LabPeerService> LabHost::MakeService() {
  std::shared_ptr<LabPeerService> service = config_.makeService();
  // wake_ outlives every service: peers_ is destroyed before it.
  service->SetWake([this] { wake_.Wake(); });
  return service;
}

void LabHost::JoinSession(Peer& peer) {
  if (!config_.oneServicePerSession) {
    peer.service = MakeService();
    return;
  }
  if (session_) {
    peer.service = session_;
    return;
  }
  servicePeer_ = &peer;
  if (config_.resumedService) {
    // The renewed session's first connection: what was in flight on the old one is gone.
    peer.service = session_ = std::move(config_.resumedService);
    peer.service->Renewed();
    return;
  }
  peer.service = session_ = MakeService();
}

bool LabHost::ServesSession(Peer& peer) {
  if (!config_.oneServicePerSession)
    return true;
  bool talking = false;
  for (uint8_t channel : peer.conn->ReadableChannels())
    talking = talking || peer.conn->RecvStream(channel).Buffered() > 0;
  if (servicePeer_ == &peer) {
    peer.carried = peer.carried || talking;
    return true;
  }
  if (peer.retired) {
    // Retransmissions of what the client sent before it moved on.
    std::vector<uint8_t> late;
    for (uint8_t channel : peer.conn->ReadableChannels())
      peer.conn->RecvStream(channel).Read(late);
    return false;
  }
  if (!talking && servicePeer_ != nullptr)
    return false;
  CarrySession(peer);
  peer.carried = talking;
  return true;
}

// The session's service moves onto this connection.
void LabHost::CarrySession(Peer& peer) {
  const bool moved = servicePeer_ != nullptr && servicePeer_->carried;
  if (moved)
    servicePeer_->retired = true;
  servicePeer_ = &peer;
  peer.service->Rebind();
  if (moved && config_.onSessionCarried) {
    const Net::Address to = peer.conn->CurrentPeer();
    config_.onSessionCarried(to, relayPath_ && to == config_.relay->address);
  }
}

void LabHost::DropClosedPeers() {
  std::erase_if(peers_, [this](const std::unique_ptr<Peer>& p) {
    if (!p->conn->IsClosed())
      return false;
    if (servicePeer_ == p.get())
      servicePeer_ = nullptr;
    // The client's own close ends the session; a connection that went silent does not.
    Transport::QuicPeerError error;
    const bool peerClosed = p->conn->PeerError(&error);
    const bool clientLeft = peerClosed && error.isApplication && error.code == kCloseClientLeft;
    if (session_ && p->service == session_ && clientLeft)
      session_.reset();
    if (peerClosed && config_.onClientClosed)
      config_.onClientClosed(clientLeft            ? "client_left"
                             : error.isApplication ? "other"
                                                   : "transport_error");
    return true;
  });
  if (session_ && session_->Ended())
    session_.reset();
}

void LabHost::ServiceAll() {
  const uint64_t now = SteadyNowMs();
  for (auto& peer : peers_) {
    Service(*peer, now);
    ReportPathNews(*peer);
  }
}

void LabHost::Run() {
  // Up to kWakeBudget datagrams per wake-up, read by recvmmsg into memory set up once for the
  // thread's life (a coalesced run of a segmented send takes one slot). The peers are serviced
  // after every read, not once per wake-up: holding echoes and ACKs back for a whole budget let a
  // fast sender fill the connection's datagram send queue (1024) faster than the ACK clock
  // drained it, and the overflow was lost.
  constexpr int kWakeBudget = 256;
  Net::CoalescedReceiver reader(2048);
  std::vector<uint8_t> checked; // per datagram of the read in hand
  // The host's echo is paced too, as the machine's session loop is.
  Net::KeepTimedWaitsExact();
  while (!stop_) {
    MaybeSendHello(SteadyNowMs());
    // To the microsecond: a paced connection's next send is mostly a fraction of a millisecond
    // away, and a wait rounded up to whole milliseconds held the host's echo below its pacing
    // rate.
    uint64_t timeoutUs = 1000 * (relayPath_ && !relayJoined_ ? kHelloRetryMs : 50);
    uint64_t awakeUs = 0; // as the machine's session loop awaits an answer
    for (auto& peer : peers_) {
      timeoutUs = std::min(timeoutUs, peer->conn->TimeoutUs());
      awakeUs = std::max(awakeUs, peer->conn->AwakeUs());
      if (peer->service) {
        const uint64_t now = SteadyNowMs();
        const uint64_t due = peer->service->NextWakeMs(now);
        timeoutUs = std::min<uint64_t>(timeoutUs, due > now ? 1000 * (due - now) : 0);
      }
    }
    Net::PollReadableAwakeUs(&wake_, socket_.Fd(), static_cast<int64_t>(timeoutUs),
                             static_cast<int64_t>(awakeUs));
    if (stop_)
      break;
    for (int read = 0; read < kWakeBudget;) {
      const int n = reader.Receive(socket_);
      if (n <= 0)
        break;
      // Every relayed connection here frames through relayWrapper_, under its one key.
      if (relayWrapper_)
        Transport::CheckWrappedTags(*relayWrapper_, config_.relay->address, reader, checked);
      size_t index = 0;
      reader.ForEach([&](const uint8_t* data, size_t length, const Net::Address& from) {
        OnDatagram(data, length, from, index < checked.size() && checked[index] != 0);
        ++index;
      });
      read += n;
      if (!reader.Full())
        break; // the queue is drained
      ServiceAll();
    }
    ServiceAll();
    if (closeAsked_.exchange(false)) {
      const uint64_t now = SteadyNowMs();
      for (auto& peer : peers_) {
        peer->conn->CloseWithCode(kCloseHostLeft, "machine ended the session", now);
        (void)peer->conn->Flush(now);
      }
    }
    DropClosedPeers();
  }
}

namespace {
std::atomic<bool> gInterrupted{false};
void OnSignal(int) {
  gInterrupted = true;
}
} // namespace

int RunHostCommand(int argc, char** argv) {
  LabHostConfig config;
  std::string pkiDir;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "--port") {
      const char* v = value("--port");
      if (v == nullptr)
        return 2;
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", v);
        return 2;
      }
      config.port = static_cast<uint16_t>(port);
    } else if (arg == "--bind") {
      const char* v = value("--bind");
      if (v == nullptr)
        return 2;
      config.bindAddress = v;
    } else if (arg == "--pki-dir") {
      const char* v = value("--pki-dir");
      if (v == nullptr)
        return 2;
      pkiDir = v;
    } else if (arg == "host") {
      continue;
    } else {
      std::fprintf(stderr, "usage: host [--port N] [--bind 127.0.0.1|::1] [--pki-dir DIR]\n");
      return 2;
    }
  }
  if (!pkiDir.empty()) {
    LoopbackPki pki = MakeLoopbackPki("Quorvane Lab Host");
    std::error_code ec;
    std::filesystem::create_directories(pkiDir, ec);
    auto files = pki.WriteFiles(pkiDir);
    config.identity = {pki.server.Pem(), pki.serverKey.PrivatePem()};
    std::printf("lab host CA certificate: %s\n", files.caPem.c_str());
  }
  LabHost host(std::move(config));
  Status s = host.Start();
  if (!s.IsOk()) {
    std::fprintf(stderr, "lab host failed to start: %s\n", s.detail.c_str());
    return 1;
  }
  std::printf("lab host listening on %s\n", host.Address().ToString().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!gInterrupted) {
    struct timespec ts {
      0, 100 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
  host.Stop();
  return 0;
}

} // namespace Quorvane::Lab
