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

namespace Quorvane::Lab {

using namespace Quorvane::Transport;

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
  Status s = context_.Init(QuicSettings{});
  if (s.ok())
    s = context_.SetServerIdentity(std::move(identity));
  if (!s.ok())
    return s;
  Net::Address local;
  if (!local.Parse(config_.bindAddress, config_.port)) {
    return Status(ErrorCode::invalid_arg, "bad bind address");
  }
  s = socket_.Open(local.IsV6());
  if (s.ok())
    s = socket_.BindTo(local);
  if (!s.ok())
    return s;
  port_ = socket_.LocalPort();
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return Status::Ok();
}

void LabHost::Stop() {
  if (!thread_.joinable())
    return;
  stop_ = true;
  wake_.Wake();
  thread_.join();
  peers_.clear();
  socket_.Close();
}

void LabHost::OnDatagram(const uint8_t* data, size_t length, const Net::Address& from) {
  uint64_t now = SteadyNowMs();
  for (auto& peer : peers_) {
    if (peer->conn->AcceptsSource(from) || peer->conn->OwnsPacket(data, length)) {
      peer->conn->Receive(data, length, from, now);
      return;
    }
  }
  // Only a long-header packet can open a connection.
  if (length < 1200 || (data[0] & 0x80) == 0)
    return;
  QuicConnectionParams params;
  params.context = &context_;
  params.socket = &socket_;
  params.peer = from;
  params.isServer = true;
  auto peer = std::make_unique<Peer>();
  peer->conn = std::make_unique<QuicConnection>(std::move(params));
  peer->proof.role = Role::host;
  peer->proof.binding = config_.binding;
  peer->echoing = !config_.binding;
  if (!peer->conn->Start().ok() || !peer->conn->Receive(data, length, from, now))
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
      auto& rest = peer.proof.buffer;
      if (!rest.empty())
        conn.SendStream(0).Write(rest.data(), rest.size(), false);
      rest.clear();
    }
  }
  if (peer.echoing && conn.IsEstablished()) {
    std::vector<uint8_t> bytes;
    for (uint8_t channel : conn.ReadableChannels()) {
      bytes.clear();
      if (conn.RecvStream(channel).Read(bytes) > 0) {
        conn.SendStream(channel).Write(bytes.data(), bytes.size(), false);
      }
    }
    conn.ReceiveDatagrams([&conn](const uint8_t* p, size_t n) { conn.SendDatagram(p, n); });
  }
  if (conn.TimeoutMs() == 0)
    conn.OnTimeout();
  (void)conn.Flush(nowMs);
}

void LabHost::Run() {
  std::vector<uint8_t> buffer(2048);
  while (!stop_) {
    int timeout = 50;
    for (auto& peer : peers_) {
      uint64_t t = peer->conn->TimeoutMs();
      if (t < static_cast<uint64_t>(timeout))
        timeout = static_cast<int>(t);
    }
    Net::PollReadable(&wake_, socket_.Fd(), timeout);
    if (stop_)
      break;
    for (int i = 0; i < 256; ++i) {
      Net::Address from;
      ptrdiff_t n = socket_.RecvFrom(buffer.data(), buffer.size(), from, 0);
      if (n <= 0)
        break;
      OnDatagram(buffer.data(), static_cast<size_t>(n), from);
    }
    uint64_t now = SteadyNowMs();
    for (auto& peer : peers_)
      Service(*peer, now);
    std::erase_if(peers_, [](const std::unique_ptr<Peer>& p) { return p->conn->IsClosed(); });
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
  if (!s.ok()) {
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
