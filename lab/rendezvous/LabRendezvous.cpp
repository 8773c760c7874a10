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

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "transport/base/Clock.h"
#include "transport/base/Ulid.h"
#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"
#include "transport/rendezvous/WebSocket.h"

namespace Quorvane::Lab {

using Rdv::RendezvousMessageType;
using Transport::ErrorCode;
using Transport::Status;

namespace {

constexpr int kPollMs = 20;
constexpr int kHandshakeMs = 5000;

SSL_CTX* Ctx(void* p) {
  return static_cast<SSL_CTX*>(p);
}

void WriteRelay(std::vector<uint8_t>& out, const Rdv::RelayInfo& relay) {
  out.push_back(0xA5);
  Rdv::CborWriteText(out, "host");
  Rdv::CborWriteText(out, relay.host);
  Rdv::CborWriteText(out, "port");
  Rdv::CborWriteUint(out, relay.port);
  Rdv::CborWriteText(out, "secret");
  Rdv::CborWriteBytes(out, relay.secret.data(), relay.secret.size());
  Rdv::CborWriteText(out, "name");
  Rdv::CborWriteText(out, relay.name);
  Rdv::CborWriteText(out, "site");
  Rdv::CborWriteText(out, relay.site);
}

// A map written pair by pair; the head is put in front once the count is known.
struct MapWriter {
  std::vector<uint8_t> body;
  uint64_t pairs = 0;
  std::vector<uint8_t>& Key(const char* key) {
    ++pairs;
    Rdv::CborWriteText(body, key);
    return body;
  }
  std::vector<uint8_t> Finish() const {
    std::vector<uint8_t> out;
    Rdv::CborWriteHead(out, 5, pairs);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

std::string AfterFirstColon(const std::string& text) {
  const size_t colon = text.find(':');
  return colon == std::string::npos ? text : text.substr(colon + 1);
}

std::vector<uint8_t> EnvelopeWithoutId(RendezvousMessageType type, const std::string& trace,
                                       const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out;
  out.push_back(0xA4);
  Rdv::CborWriteText(out, "v");
  out.push_back(0x01);
  Rdv::CborWriteText(out, "t");
  Rdv::CborWriteText(out, Rdv::MessageTypeName(type));
  Rdv::CborWriteText(out, "tr");
  Rdv::CborWriteText(out, trace);
  Rdv::CborWriteText(out, "p");
  if (payload.empty()) {
    out.push_back(0xA0);
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

std::vector<uint8_t> ErrorPayload(const std::string& code, const std::string& detail, bool close) {
  std::vector<uint8_t> out;
  out.push_back(0xA3);
  Rdv::CborWriteText(out, "code");
  Rdv::CborWriteText(out, code);
  Rdv::CborWriteText(out, "detail");
  Rdv::CborWriteText(out, detail);
  Rdv::CborWriteText(out, "close");
  out.push_back(close ? 0xF5 : 0xF4);
  return out;
}

std::string Base64Url(const std::string& text) {
  std::string b64 =
      Transport::Encoding::Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string out;
  for (char c : b64) {
    if (c == '=')
      break;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

} // namespace

struct LabRendezvous::Connection : std::enable_shared_from_this<LabRendezvous::Connection> {
  int fd = -1;
  SSL* ssl = nullptr;
  std::mutex io; // ssl, delayed
  std::atomic<bool> upgraded{false};
  std::atomic<bool> ending{false};
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> delayed; // (due ms, bytes)
  std::thread thread;

  // Non-blocking socket: waits for room on WANT_WRITE.
  // markUpgraded flips upgraded under the io mutex before the bytes go out, so a sender that
  // sees the flag writes only after the 101 response.
  bool Write(const std::vector<uint8_t>& bytes, const std::atomic<bool>& stopping,
             bool markUpgraded = false) {
    std::lock_guard<std::mutex> lock(io);
    if (markUpgraded)
      upgraded.store(true);
    size_t written = 0;
    while (written < bytes.size() && ssl != nullptr) {
      const int n =
          SSL_write(ssl, bytes.data() + written, static_cast<int>(bytes.size() - written));
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_WRITE || stopping.load() || ending.load())
        return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return written == bytes.size();
  }
};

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

std::vector<uint8_t> LabRendezvous::EnvelopeFrame(RendezvousMessageType type,
                                                  const std::vector<uint8_t>& payload) {
  const auto envelope = Rdv::EncodeEnvelope(type, "", "lab", payload);
  std::vector<uint8_t> frame;
  Rdv::AppendWsFrame(frame, Rdv::kWsBinary, envelope.data(), envelope.size(), nullptr);
  return frame;
}

void LabRendezvous::Reply(Connection& conn, const Rdv::RendezvousEnvelope& request,
                          RendezvousMessageType type, const std::vector<uint8_t>& payload) {
  LabScript script;
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
    n = repliesSent_++;
  }
  if (script.dropOnRequest) {
    conn.ending.store(true);
    ::shutdown(conn.fd, SHUT_RDWR);
    return;
  }
  if (script.dropReplies)
    return;

  std::vector<uint8_t> frames;
  if (!script.pingBeforeReply.empty()) {
    Rdv::AppendWsFrame(frames, Rdv::kWsPing, script.pingBeforeReply.data(),
                       script.pingBeforeReply.size(), nullptr);
  }
  if (script.oversizeReplyBytes != 0) {
    frames.push_back(0x82);
    frames.push_back(127);
    for (int i = 7; i >= 0; --i) {
      frames.push_back(static_cast<uint8_t>(script.oversizeReplyBytes >> (8 * i)));
    }
  } else {
    RendezvousMessageType replyType = type;
    std::vector<uint8_t> replyPayload = payload;
    if (!script.errorCode.empty()) {
      replyType = RendezvousMessageType::error;
      replyPayload = ErrorPayload(script.errorCode, script.errorDetail, script.errorClose);
    }
    std::vector<uint8_t> envelope;
    switch (script.replyId) {
    case LabScript::ReplyId::echo:
      envelope = Rdv::EncodeEnvelope(replyType, request.id, request.trace, replyPayload);
      break;
    case LabScript::ReplyId::fresh:
      envelope = Rdv::EncodeEnvelope(replyType, Transport::Rendezvous::NewUlid(), request.trace,
                                     replyPayload);
      break;
    case LabScript::ReplyId::none:
      envelope = EnvelopeWithoutId(replyType, request.trace, replyPayload);
      break;
    }
    if (script.fragmentReplies && envelope.size() >= 3) {
      const size_t third = envelope.size() / 3;
      Rdv::AppendWsFrame(frames, Rdv::kWsBinary, envelope.data(), third, nullptr, false);
      Rdv::AppendWsFrame(frames, Rdv::kWsContinuation, envelope.data() + third, third, nullptr,
                         false);
      Rdv::AppendWsFrame(frames, Rdv::kWsContinuation, envelope.data() + 2 * third,
                         envelope.size() - 2 * third, nullptr, true);
    } else {
      Rdv::AppendWsFrame(frames, Rdv::kWsBinary, envelope.data(), envelope.size(), nullptr);
    }
  }
  if (script.holdReplies) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.emplace_back(conn.weak_from_this(), std::move(frames));
    Notify();
    return;
  }
  const uint32_t delay = n < script.replyDelaysMs.size() ? script.replyDelaysMs[n] : 0;
  if (delay == 0) {
    conn.Write(frames, stopping_);
    return;
  }
  std::lock_guard<std::mutex> lock(conn.io);
  conn.delayed.emplace_back(Transport::SteadyNowMs() + delay, std::move(frames));
}

void LabRendezvous::HandleEnvelope(Connection& conn, const Rdv::RendezvousEnvelope& envelope) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(LabReceived{envelope.type, envelope.id, envelope.trace, envelope.payload});
    Notify();
  }
  const Rdv::CborValue& p = envelope.payload;
  auto fail = [&](const char* code, const char* detail) {
    Reply(conn, envelope, RendezvousMessageType::error, ErrorPayload(code, detail, false));
  };

  switch (envelope.type) {
  case RendezvousMessageType::client_hello:
  case RendezvousMessageType::session_attach:
  case RendezvousMessageType::resume: {
    std::string token;
    Rdv::Bytes16 key{};
    LabMachine machine;
    size_t machineIndex = 0;
    bool found = false;
    std::string tenant;
    std::pair<const char*, const char*> refusal{nullptr, nullptr};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (envelope.type == RendezvousMessageType::client_hello) {
        if (!Rdv::CborFindText(p, "token", token) || token.empty()) {
          refusal = {"token_invalid", "no session token"};
        } else if (!Rdv::CborFindFixedBytes(p, "target", key.data(), 16)) {
          refusal = {"target_mismatch", "no 16-byte target"};
        }
        for (size_t i = 0; i < machines_.size() && !found; ++i) {
          if (machines_[i].machineId == key) {
            machineIndex = i;
            found = true;
          }
        }
        tenant = LabTokenTenant(token);
      } else {
        std::string ticket;
        const bool attach = envelope.type == RendezvousMessageType::session_attach;
        const bool read = attach ? Rdv::CborFindFixedBytes(p, "parent", key.data(), 16)
                                 : Rdv::CborFindText(p, "ticket", ticket);
        for (const auto& session : sessions_) {
          if (read &&
              (attach ? session.id == key : (!ticket.empty() && session.resumeTicket == ticket))) {
            machineIndex = session.machine;
            found = true;
          }
        }
      }
      if (found)
        machine = machines_[machineIndex];
    }
    if (refusal.first != nullptr)
      return fail(refusal.first, refusal.second);
    if (!found) {
      if (envelope.type == RendezvousMessageType::client_hello) {
        return fail("host_offline", "machine is not connected");
      }
      return fail("token_invalid", "no such session or ticket");
    }
    std::string expectTenant = machine.expectTenant;
    if (expectTenant.empty() && envelope.type == RendezvousMessageType::client_hello) {
      if (tenant.empty())
        return fail("token_invalid", "token names no tenant");
      expectTenant = AfterFirstColon(tenant);
    }
    if (expectTenant.empty())
      expectTenant = "lab";

    SessionEntry entry;
    entry.machine = machineIndex;
    Transport::Crypto::RandomBytes(entry.id.data(), entry.id.size());
    // The 40-byte ticket form a client keeps: the session id, then the service's own bytes.
    uint8_t ticketBytes[40];
    std::memcpy(ticketBytes, entry.id.data(), 16);
    Transport::Crypto::RandomBytes(ticketBytes + 16, sizeof ticketBytes - 16);
    entry.resumeTicket =
        Base64Url(std::string(reinterpret_cast<const char*>(ticketBytes), sizeof ticketBytes));
    Rdv::Bytes32 bind{};
    Transport::Crypto::RandomBytes(bind.data(), bind.size());

    MapWriter map;
    Rdv::CborWriteBytes16(map.Key("sessionId"), entry.id.data());
    Rdv::CborWriteBytes(map.Key("bind"), bind.data(), bind.size());
    Rdv::CborWriteText(map.Key("expectCN"), machine.expectCN.empty()
                                                ? Transport::Encoding::UuidText(machine.machineId)
                                                : machine.expectCN);
    Rdv::CborWriteText(map.Key("expectTenant"), expectTenant);
    Rdv::CborWriteBytes(map.Key("certSpki"), machine.certSpki.data(), machine.certSpki.size());
    Rdv::CborWriteText(map.Key("resumeTicket"), entry.resumeTicket);
    if (!machine.relays.empty()) {
      WriteRelay(map.Key("relay"), machine.relays.front());
      auto& relays = map.Key("relays");
      Rdv::CborWriteHead(relays, 4, machine.relays.size());
      for (const auto& relay : machine.relays)
        WriteRelay(relays, relay);
    }
    if (!machine.stunHost.empty()) {
      Rdv::CborWriteText(map.Key("stunHost"), machine.stunHost);
      Rdv::CborWriteUint(map.Key("stunPort"), machine.stunPort);
    }
    if (machine.pref != 255)
      Rdv::CborWriteUint(map.Key("pref"), machine.pref);
    if (!machine.revoked.empty()) {
      auto& revoked = map.Key("revoked");
      Rdv::CborWriteHead(revoked, 4, machine.revoked.size());
      for (const auto& id : machine.revoked)
        Rdv::CborWriteText(revoked, id);
    }
    if (machine.trust.present) {
      auto& trust = map.Key("trust");
      auto writeRecord = [&trust](const Rdv::SignedRecord& record) {
        trust.push_back(0xA2);
        Rdv::CborWriteText(trust, "rec");
        Rdv::CborWriteBytes(trust, record.rec.data(), record.rec.size());
        Rdv::CborWriteText(trust, "sig");
        Rdv::CborWriteBytes(trust, record.sig.data(), record.sig.size());
      };
      trust.push_back(0xA2);
      Rdv::CborWriteText(trust, "slice");
      writeRecord(machine.trust.slice);
      Rdv::CborWriteText(trust, "anchors");
      Rdv::CborWriteHead(trust, 4, machine.trust.anchors.size());
      for (const auto& anchor : machine.trust.anchors)
        writeRecord(anchor);
    }
    if (envelope.type == RendezvousMessageType::session_attach) {
      map.Key("attach").push_back(0xF5);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sessions_.push_back(entry);
      Notify();
    }
    if (envelope.type == RendezvousMessageType::session_attach && machine.onHeadAttached) {
      uint64_t head = 0;
      if (Rdv::CborFindUint(p, "head", head) && head < 256)
        machine.onHeadAttached(entry.id, key, static_cast<uint8_t>(head));
    }
    if (machine.onSessionBound)
      machine.onSessionBound(entry.id, bind);
    Reply(conn, envelope,
          envelope.type == RendezvousMessageType::session_attach
              ? RendezvousMessageType::session_attach_ok
              : RendezvousMessageType::client_hello_ok,
          map.Finish());
    if (machine.onSessionIncoming)
      machine.onSessionIncoming(entry.id);
    Transport::Crypto::SecureZero(bind.data(), bind.size());
    return;
  }
  case RendezvousMessageType::candidates: {
    auto message = Rdv::DecodeCandidates(p);
    if (!message.ok())
      return;
    LabMachine machine;
    bool sendHost = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& session : sessions_) {
        if (session.id != message->sessionId)
          continue;
        machine = machines_[session.machine];
        sendHost = !session.hostCandidatesSent && !machine.hostCandidates.empty();
        session.hostCandidatesSent = true;
      }
    }
    if (machine.onClientCandidates)
      machine.onClientCandidates(*message);
    if (sendHost) {
      Rdv::CandidatesMessage hostMessage{message->sessionId, machine.hostCandidates};
      conn.Write(
          EnvelopeFrame(RendezvousMessageType::peer_candidates, Rdv::EncodeCandidates(hostMessage)),
          stopping_);
    }
    return;
  }
  case RendezvousMessageType::session_result:
    return;
  default:
    return fail("unknown_type", "the lab does not take this message");
  }
}

std::vector<std::shared_ptr<LabRendezvous::Connection>> LabRendezvous::ClientConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& conn : connections_) {
    if (conn->upgraded.load() && !conn->ending.load())
      out.push_back(conn);
  }
  return out;
}

void LabRendezvous::SendRawToClients(const std::vector<uint8_t>& bytes) {
  for (auto& conn : ClientConnections())
    conn->Write(bytes, stopping_);
}

void LabRendezvous::SendToClients(RendezvousMessageType type, const std::vector<uint8_t>& payload) {
  SendRawToClients(EnvelopeFrame(type, payload));
}

void LabRendezvous::SendPeerCandidates(const Rdv::CandidatesMessage& message) {
  SendToClients(RendezvousMessageType::peer_candidates, Rdv::EncodeCandidates(message));
}

void LabRendezvous::SendSessionClose(const Rdv::Bytes16& sessionId, const std::string& reason) {
  std::vector<uint8_t> payload;
  payload.push_back(0xA2);
  Rdv::CborWriteText(payload, "sessionId");
  Rdv::CborWriteBytes16(payload, sessionId.data());
  Rdv::CborWriteText(payload, "reason");
  Rdv::CborWriteText(payload, reason);
  SendToClients(RendezvousMessageType::session_close, payload);
}

void LabRendezvous::SendError(const std::string& code, const std::string& detail, bool close) {
  SendToClients(RendezvousMessageType::error, ErrorPayload(code, detail, close));
}

void LabRendezvous::CloseClients() {
  std::vector<uint8_t> close;
  const uint8_t reason[2] = {0x03, 0xE8}; // 1000, normal closure
  Rdv::AppendWsFrame(close, Rdv::kWsClose, reason, sizeof reason, nullptr);
  SendRawToClients(close);
}

bool LabRendezvous::ReleaseHeldReply() {
  std::shared_ptr<Connection> conn;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty())
      return false;
    conn = held_.front().first.lock();
    bytes = std::move(held_.front().second);
    held_.pop_front();
    Notify();
  }
  return conn != nullptr && !conn->ending.load() && conn->Write(bytes, stopping_);
}

size_t LabRendezvous::HeldReplies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

void LabRendezvous::DropClients() {
  for (auto& conn : ClientConnections()) {
    conn->ending.store(true);
    ::shutdown(conn->fd, SHUT_RDWR);
  }
}

std::vector<LabReceived> LabRendezvous::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<LabUpgrade> LabRendezvous::Upgrades() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return upgrades_;
}

std::vector<std::vector<uint8_t>> LabRendezvous::PongsReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pongs_;
}

std::vector<Rdv::Bytes16> LabRendezvous::Sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Rdv::Bytes16> out;
  for (const auto& session : sessions_)
    out.push_back(session.id);
  return out;
}

std::vector<std::string> LabRendezvous::ProtocolErrors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protocolErrors_;
}

size_t LabRendezvous::ConnectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

bool LabRendezvous::WaitUntil(const std::function<bool()>& pred, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok)
      return true;
    if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return pred();
    }
  }
}

bool LabRendezvous::WaitForReceived(RendezvousMessageType type, size_t count, int timeoutMs) const {
  return WaitUntil(
      [&] {
        size_t n = 0;
        for (const auto& r : Received())
          n += r.type == type ? 1 : 0;
        return n >= count;
      },
      timeoutMs);
}

std::string MakeLabSessionToken(const std::string& tenantId) {
  nlohmann::json body = {{"sl", {{"tenantId", tenantId}}}};
  return Base64Url(R"({"alg":"none","typ":"lab"})") + "." + Base64Url(body.dump()) + ".lab";
}

std::string LabTokenTenant(const std::string& token) {
  const size_t first = token.find('.');
  if (first == std::string::npos)
    return "";
  const size_t second = token.find('.', first + 1);
  const std::string segment =
      token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::vector<uint8_t> bytes;
  if (!Transport::Encoding::Base64UrlDecode(segment, bytes))
    return "";
  nlohmann::json body =
      nlohmann::json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return "";
  auto sl = body.find("sl");
  if (sl == body.end() || !sl->is_object())
    return "";
  auto tenant = sl->find("tenantId");
  if (tenant == sl->end() || !tenant->is_string())
    return "";
  return tenant->get<std::string>();
}

} // namespace Quorvane::Lab
