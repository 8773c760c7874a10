// The listening side of the lab rendezvous: TLS set-up, accepting, and each connection's
// upgrade and frame loop. Answers to envelopes are in LabRendezvousAnswers.cpp, what tests send
// and observe in LabRendezvousClients.cpp, session tokens in LabSessionToken.cpp.
#include "lab/rendezvous/LabRendezvous.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "lab/rendezvous/LabRendezvousConnection.h"
#include "transport/base/Clock.h"
#include "transport/crypto/Base64.h"
#include "transport/rendezvous/WebSocket.h"

namespace Quorvane::Lab {

using Rdv::RendezvousMessageType;
using RendezvousDetail::ErrorPayload;
using Transport::ErrorCode;
using Transport::Status;

namespace {

constexpr int kPollMs = 20;
constexpr int kHandshakeMs = 5000;

SSL_CTX* Ctx(void* p) {
  return static_cast<SSL_CTX*>(p);
}

} // namespace

LabRendezvous::LabRendezvous(LabRendezvousOptions options) : options_(std::move(options)) {}

LabRendezvous::~LabRendezvous() {
  Stop();
}

Status LabRendezvous::Start() {
  // Writes to a client that has gone must fail, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr)
    return Status(ErrorCode::internal, "SSL_CTX_new failed");
  tlsContext_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  {
    bssl::UniquePtr<BIO> bio(
        BIO_new_mem_buf(options_.certPem.data(), static_cast<int>(options_.certPem.size())));
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
      ERR_clear_error();
      return Status(ErrorCode::identity_invalid, "lab rendezvous certificate unreadable");
    }
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx, extra);
    }
    ERR_clear_error();
  }
  {
    bssl::UniquePtr<BIO> bio(
        BIO_new_mem_buf(options_.keyPem.data(), static_cast<int>(options_.keyPem.size())));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      ERR_clear_error();
      return Status(ErrorCode::identity_invalid, "lab rendezvous key unreadable");
    }
  }
  if (!options_.clientCaPem.empty()) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(options_.clientCaPem.data(),
                                             static_cast<int>(options_.clientCaPem.size())));
    bssl::UniquePtr<X509> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) != 1) {
      ERR_clear_error();
      return Status(ErrorCode::identity_invalid, "lab rendezvous client CA unreadable");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }

  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, options_.bindAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(options_.port);
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, options_.bindAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(options_.port);
    size = sizeof *v6;
  } else {
    return Status(ErrorCode::invalid_arg, "lab rendezvous needs an address literal");
  }
  const bool loopback = storage.ss_family == AF_INET ? (ntohl(v4->sin_addr.s_addr) >> 24) == 127
                                                     : IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  if (!loopback)
    return Status(ErrorCode::invalid_arg, "lab rendezvous binds loopback only");
  listenFd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    return Status(ErrorCode::network, "socket failed");
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return Status(ErrorCode::network, "lab rendezvous cannot listen");
  }
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  stopping_.store(false);
  acceptThread_ = std::thread(&LabRendezvous::AcceptLoop, this);
  return Status::Ok();
}

void LabRendezvous::Stop() {
  stopping_.store(true);
  if (acceptThread_.joinable())
    acceptThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& conn : connections) {
    conn->ending.store(true);
    ::shutdown(conn->fd, SHUT_RDWR);
    if (conn->thread.joinable())
      conn->thread.join();
    ::close(conn->fd);
  }
  if (tlsContext_ != nullptr) {
    SSL_CTX_free(Ctx(tlsContext_));
    tlsContext_ = nullptr;
  }
}

std::string LabRendezvous::Url() const {
  const bool v6 = options_.bindAddress.find(':') != std::string::npos;
  return "wss://" + (v6 ? "[" + options_.bindAddress + "]" : options_.bindAddress) + ":" +
         std::to_string(port_) + "/";
}

void LabRendezvous::AddMachine(LabMachine machine) {
  std::lock_guard<std::mutex> lock(mutex_);
  machines_.push_back(std::move(machine));
}

void LabRendezvous::SetScript(LabScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
  repliesSent_ = 0;
}

void LabRendezvous::Notify() {
  changed_.notify_all();
}

void LabRendezvous::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0)
      continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lock(mutex_);
    ++accepted_;
    connections_.push_back(conn);
    conn->thread = std::thread(&LabRendezvous::Serve, this, conn);
    Notify();
  }
}

void LabRendezvous::Serve(std::shared_ptr<Connection> conn) {
  LabScript::Tcp tcpMode;
  LabScript::Upgrade upgradeMode;
  std::vector<uint8_t> bytesWith101;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tcpMode = script_.tcp;
    upgradeMode = script_.upgrade;
    bytesWith101 = script_.bytesWith101;
  }
  auto protocolError = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    protocolErrors_.push_back(what);
    Notify();
  };
  auto waitUntilPeerGoes = [&] {
    uint8_t sink[256];
    while (!stopping_.load() && !conn->ending.load()) {
      pollfd p{conn->fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(conn->fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
        break;
    }
  };
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(conn->io);
      if (conn->ssl != nullptr) {
        SSL_shutdown(conn->ssl);
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
      }
    }
    ERR_clear_error();
    conn->ending.store(true);
    ::shutdown(conn->fd, SHUT_RDWR);
    // The descriptor is closed by the owner after the join, so DropClients never races a reuse.
  };

  if (tcpMode == LabScript::Tcp::closeAtOnce) {
    conn->ending.store(true);
    ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  if (tcpMode == LabScript::Tcp::silent) {
    waitUntilPeerGoes();
    finish();
    return;
  }

  // TLS, blocking with a time-out; then non-blocking for the frame loop.
  timeval tv{kHandshakeMs / 1000, 0};
  setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(Ctx(tlsContext_));
  if (ssl == nullptr)
    return finish();
  SSL_set_fd(ssl, conn->fd);
  {
    std::lock_guard<std::mutex> lock(conn->io);
    conn->ssl = ssl;
  }
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    protocolError("tls handshake failed");
    return finish();
  }
  fcntl(conn->fd, F_SETFL, fcntl(conn->fd, F_GETFL, 0) | O_NONBLOCK);

  auto readSome = [&](uint8_t* buffer, size_t capacity) -> int {
    {
      std::lock_guard<std::mutex> lock(conn->io);
      pollfd p{conn->fd, POLLIN, 0};
      if (SSL_pending(conn->ssl) > 0 || ::poll(&p, 1, 0) > 0) {
        const int n = SSL_read(conn->ssl, buffer, static_cast<int>(capacity));
        if (n > 0)
          return n;
        const int error = SSL_get_error(conn->ssl, n);
        ERR_clear_error();
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
      }
    }
    pollfd p{conn->fd, POLLIN, 0};
    ::poll(&p, 1, kPollMs);
    return 0;
  };

  // The upgrade request.
  std::vector<uint8_t> request;
  size_t headerEnd = 0;
  const uint64_t deadline = Transport::SteadyNowMs() + kHandshakeMs;
  while (headerEnd == 0) {
    if (stopping_.load() || conn->ending.load() || Transport::SteadyNowMs() > deadline ||
        request.size() > 8192) {
      return finish();
    }
    uint8_t chunk[1024];
    const int n = readSome(chunk, sizeof chunk);
    if (n < 0)
      return finish();
    request.insert(request.end(), chunk, chunk + n);
    headerEnd = Rdv::FindHeaderEnd(request.data(), request.size());
  }
  const std::string head(reinterpret_cast<const char*>(request.data()), headerEnd);
  LabUpgrade upgrade;
  std::string key, version, upgradeHeader, connection;
  {
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    if (line.rfind("GET ", 0) == 0 && line.size() > 13 &&
        line.compare(line.size() - 9, 9, " HTTP/1.1") == 0) {
      upgrade.path = line.substr(4, line.size() - 13);
    }
  }
  for (const auto& [name, value] : Rdv::ParseHeaderLines(head)) {
    if (name == "host")
      upgrade.host = value;
    if (name == "x-qsb-trace")
      upgrade.trace = value;
    if (name == "sec-websocket-protocol")
      upgrade.protocol = value;
    if (name == "sec-websocket-key")
      key = value;
    if (name == "sec-websocket-version")
      version = value;
    if (name == "upgrade")
      upgradeHeader = value;
    if (name == "connection")
      connection = value;
  }
  std::vector<uint8_t> keyBytes;
  const bool valid = !upgrade.path.empty() && upgrade.path[0] == '/' && !upgrade.host.empty() &&
                     version == "13" && upgradeHeader == "websocket" && connection == "Upgrade" &&
                     upgrade.protocol == Rdv::kWsSubprotocol &&
                     Transport::Encoding::Base64Decode(key, keyBytes) && keyBytes.size() == 16;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    upgrades_.push_back(upgrade);
    Notify();
  }
  if (!valid) {
    protocolError("bad upgrade request");
    conn->Write(std::vector<uint8_t>{'H', 'T', 'T', 'P', '/', '1', '.',  '1',  ' ',  '4',
                                     '0', '0', ' ', 'B', 'a', 'd', '\r', '\n', '\r', '\n'},
                stopping_);
    return finish();
  }
  std::string response;
  switch (upgradeMode) {
  case LabScript::Upgrade::silent:
    waitUntilPeerGoes();
    return finish();
  case LabScript::Upgrade::refuse:
    response = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    break;
  case LabScript::Upgrade::huge:
    response = "HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(9000, 'a') +
               "\r\nSec-WebSocket-Accept: " + Rdv::WsAcceptValue(key) + "\r\n\r\n";
    break;
  case LabScript::Upgrade::accept:
  case LabScript::Upgrade::wrongAccept:
    response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
               "Upgrade\r\nSec-WebSocket-Accept: " +
               Rdv::WsAcceptValue(upgradeMode == LabScript::Upgrade::accept ? key : key + "x") +
               "\r\nSec-WebSocket-Protocol: " + Rdv::kWsSubprotocol + "\r\n\r\n";
    break;
  }
  std::vector<uint8_t> out(response.begin(), response.end());
  out.insert(out.end(), bytesWith101.begin(), bytesWith101.end());
  const bool accepted = upgradeMode == LabScript::Upgrade::accept;
  if (!conn->Write(out, stopping_, accepted) || !accepted) {
    waitUntilPeerGoes();
    return finish();
  }

  // Frames from the client must be masked.
  Rdv::WsReader reader(true);
  reader.Append(request.data() + headerEnd, request.size() - headerEnd);
  std::vector<uint8_t> chunk(4096);
  while (!stopping_.load() && !conn->ending.load()) {
    Rdv::WsEvent event;
    bool closing = false;
    while (!closing && reader.Next(event)) {
      switch (event.kind) {
      case Rdv::WsEvent::Kind::message: {
        auto envelope = Rdv::DecodeEnvelope(event.payload.data(), event.payload.size());
        if (!envelope.ok()) {
          protocolError(std::string("bad envelope: ") + envelope.detail());
          conn->Write(EnvelopeFrame(RendezvousMessageType::error,
                                    ErrorPayload(Transport::ErrorCodeName(envelope.code()),
                                                 envelope.detail(), false)),
                      stopping_);
          break;
        }
        HandleEnvelope(*conn, envelope.value());
        break;
      }
      case Rdv::WsEvent::Kind::pong: {
        std::lock_guard<std::mutex> lock(mutex_);
        pongs_.push_back(event.payload);
        Notify();
        break;
      }
      case Rdv::WsEvent::Kind::ping: {
        std::vector<uint8_t> pong;
        Rdv::AppendWsFrame(pong, Rdv::kWsPong, event.payload.data(), event.payload.size(), nullptr);
        conn->Write(pong, stopping_);
        break;
      }
      case Rdv::WsEvent::Kind::close: {
        std::vector<uint8_t> close;
        Rdv::AppendWsFrame(close, Rdv::kWsClose, nullptr, 0, nullptr);
        conn->Write(close, stopping_);
        closing = true;
        break;
      }
      }
    }
    if (reader.failed()) {
      protocolError("frame refused: " + reader.failure().detail);
      closing = true;
    }
    if (closing)
      break;

    // Delayed sends that are due.
    std::vector<std::vector<uint8_t>> due;
    {
      std::lock_guard<std::mutex> lock(conn->io);
      const uint64_t now = Transport::SteadyNowMs();
      auto it = conn->delayed.begin();
      while (it != conn->delayed.end()) {
        if (it->first <= now) {
          due.push_back(std::move(it->second));
          it = conn->delayed.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& bytes : due)
      conn->Write(bytes, stopping_);

    const int n = readSome(chunk.data(), chunk.size());
    if (n < 0)
      break;
    if (n > 0)
      reader.Append(chunk.data(), static_cast<size_t>(n));
  }
  finish();
}

} // namespace Quorvane::Lab
