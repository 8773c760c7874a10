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
#include <thread>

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

// Longest wait of one idle pass of a connection's loop, and so roughly how late a delayed send or
// a stop can be noticed there.
constexpr int kPollMs = 20;
// How long a client may leave the TLS handshake or its upgrade request unfinished. The lab
// serves tests, and a client in a sanitized build beside other work can be starved of the CPU for
// seconds between two messages of its handshake; a stop shuts the socket down, so a long bound
// never delays one.
constexpr int kHandshakeMs = 60000;

SSL_CTX* Ctx(void* p) {
  return static_cast<SSL_CTX*>(p);
}

} // namespace

LabRendezvous::LabRendezvous(LabRendezvousOptions options) : options_(std::move(options)) {}

// The threads run member functions on this object, so they have to be joined before its members
// go.
LabRendezvous::~LabRendezvous() {
  Stop();
}

Status LabRendezvous::Start() {
  // Writes to a client that has gone must fail, not kill the process.
  signal(SIGPIPE, SIG_IGN);
  // The context is made before the port opens, so a client that connects can be served. On failure
  // whatever was made stays in place until Stop releases it.
  Status status = MakeTlsContext();
  if (status.IsOk())
    status = Listen();
  if (!status.IsOk())
    return status;
  // Cleared before the thread starts; left set by an earlier Stop, it would end AcceptLoop at
  // once.
  stopping_.store(false);
  acceptThread_ = std::thread(&LabRendezvous::AcceptLoop, this);
  return Status::Ok();
}

// The server's certificate chain and key, and the client CA when clients must show certificates.
Status LabRendezvous::MakeTlsContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr)
    return Status(ErrorCode::internal, "SSL_CTX_new failed");
  // Stored before anything can fail, so that Stop frees it even when a later step here returns an
  // error.
  tlsContext_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  {
    bssl::UniquePtr<BIO> bio(
        BIO_new_mem_buf(options_.certPem.data(), static_cast<int>(options_.certPem.size())));
    // The first certificate in the PEM is the server's own and the ones after it become the chain,
    // so their order in the text matters.
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
      ERR_clear_error();
      return Status(ErrorCode::identity_invalid, "lab rendezvous certificate unreadable");
    }
    while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The context takes over `extra` here, which is why it is not held in a UniquePtr like the
      // others.
      SSL_CTX_add0_chain_cert(ctx, extra);
    }
    // The loop ends by failing to read one more certificate, which leaves an error queued.
    // Uncleared, it could be mistaken for the cause of a later TLS failure on this thread.
    ERR_clear_error();
  }
  {
    bssl::UniquePtr<BIO> bio(
        BIO_new_mem_buf(options_.keyPem.data(), static_cast<int>(options_.keyPem.size())));
    bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // The certificate is set before the key because the library checks a new key against the
    // certificate already there, so a mismatched pair fails here.
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      ERR_clear_error();
      return Status(ErrorCode::identity_invalid, "lab rendezvous key unreadable");
    }
  }
  // With no client CA, clients are not asked for a certificate. Just the first certificate of this
  // PEM is read.
  if (!options_.clientCaPem.empty()) {
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(options_.clientCaPem.data(),
                                             static_cast<int>(options_.clientCaPem.size())));
    bssl::UniquePtr<X509> ca(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca.get()) != 1) {
      ERR_clear_error();
      return Status(ErrorCode::identity_invalid, "lab rendezvous client CA unreadable");
    }
    // Both flags are needed: with SSL_VERIFY_PEER alone, a client that shows no certificate would
    // still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return Status::Ok();
}

// Binds the address literal, which must be a loopback one, and learns the port.
Status LabRendezvous::Listen() {
  sockaddr_storage storage{};
  socklen_t size = 0;
  // Both pointers view the same zeroed storage; whichever family parses fills in its own fields
  // and sets the size that bind needs.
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
  // Lets a restarted server bind a fixed port while connections of the previous run still linger
  // in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    // Reset so that Stop does not close the same number again, which by then might belong to
    // another descriptor.
    listenFd_ = -1;
    return Status(ErrorCode::network, "lab rendezvous cannot listen");
  }
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  // With port 0 the system chooses, so the real number has to be read back from the socket; Url
  // builds on it.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return Status::Ok();
}

// Shuts down in dependency order: the accept thread first, so no connection can be added, then
// each connection's thread, and the TLS context last because those threads create their sessions
// from it. Handles are reset on the way, so a second call finds nothing to do.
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
    Base::MutexLock lock(mutex_);
    // The list is taken out under the lock and joined without it, because Serve takes mutex_
    // itself and a join under the lock could wait forever.
    connections.swap(connections_);
  }
  for (auto& conn : connections) {
    // Set before the shutdown, so a thread woken by it already sees that it should end.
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
  Base::MutexLock lock(mutex_);
  machines_.push_back(std::move(machine));
}

// The reply count restarts with each script. A connection already being served keeps the TCP and
// upgrade modes it began with, while stopReading takes effect on its next pass through RunFrames.
void LabRendezvous::SetScript(LabScript script) {
  Base::MutexLock lock(mutex_);
  script_ = std::move(script);
  repliesSent_ = 0;
}

void LabRendezvous::SetSecretsObserver(SecretsObserver observer) {
  Base::MutexLock lock(mutex_);
  secretsObserver_ = std::move(observer);
}

// Wakes all waiters on changed_. The callers here hold mutex_ while they change the state and
// notify, so a waiter checking under that lock cannot miss the change.
void LabRendezvous::Notify() {
  changed_.NotifyAll();
}

void LabRendezvous::AcceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop see stopping_ when no client connects; a time-out and
    // a failed poll are both simply retried.
    if (::poll(&p, 1, 50) <= 0)
      continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    // Serve starts by taking mutex_, so the new thread gets no further than that until the
    // connection is counted, listed and has its thread stored. The thread also holds its own
    // shared_ptr, which keeps the connection alive after Stop empties the list.
    Base::MutexLock lock(mutex_);
    ++accepted_;
    connections_.push_back(conn);
    conn->thread = std::thread(&LabRendezvous::Serve, this, conn);
    Notify();
  }
}

// ---- A connection's own steps ----

void LabRendezvous::Connection::WaitUntilPeerGoes(const std::atomic<bool>& stopping) {
  // Whatever arrives is read straight from the socket and thrown away, past any TLS; a read of 0
  // means that the peer has closed its side.
  uint8_t sink[256];
  while (!stopping.load() && !ending.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
      break;
  }
}

void LabRendezvous::Connection::Finish() {
  {
    // Freed and cleared under io, the lock ReadSome holds while it uses the session, so the two
    // cannot overlap.
    Base::MutexLock lock(io);
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
  }
  ERR_clear_error();
  ending.store(true);
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor is closed by the owner after the join, so DropClients never races a reuse.
}

// Returns the number of bytes read, 0 when there is nothing yet, and -1 when the connection is
// over or broken.
int LabRendezvous::Connection::ReadSome(uint8_t* buffer, size_t capacity) {
  {
    Base::MutexLock lock(io);
    pollfd p{fd, POLLIN, 0};
    // SSL_pending has to be asked as well, since decrypted bytes held inside the session do not
    // make the socket readable. If a 10000-byte record is read 4096 at a time, the last 5904 bytes
    // are found this way.
    if (SSL_pending(ssl) > 0 || ::poll(&p, 1, 0) > 0) {
      const int n = SSL_read(ssl, buffer, static_cast<int>(capacity));
      if (n > 0)
        return n;
      const int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      // Wanting more input or output just means that a record is incomplete, so the caller tries
      // again.
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
  }
  // The wait is done after io is released, so another thread can write while this one is idle.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, kPollMs);
  return 0;
}

// Moves the entries whose time has come out of `delayed` under io and writes them once the lock is
// released. An entry due at 100 goes out on the first pass where the clock reads 100 or more.
void LabRendezvous::Connection::SendDue(const std::atomic<bool>& stopping) {
  std::vector<std::vector<uint8_t>> due;
  {
    Base::MutexLock lock(io);
    const uint64_t now = Transport::SteadyNowMs();
    auto it = delayed.begin();
    while (it != delayed.end()) {
      if (it->first <= now) {
        due.push_back(std::move(it->second));
        it = delayed.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& bytes : due)
    Write(bytes, stopping);
}

// ---- Serving one connection ----

namespace {

// The parts of an upgrade request: `upgrade` is what gets recorded in upgrades_, the other fields
// serve just to check and answer it. A header the client left out stays empty.
struct UpgradeRequest {
  LabUpgrade upgrade;
  std::string key;
  std::string version;
  std::string upgradeHeader;
  std::string connection;
};

UpgradeRequest ParseUpgradeRequest(const std::string& head) {
  UpgradeRequest request;
  {
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    // 13 is "GET " (4) plus " HTTP/1.1" (9), so a longer line has at least one character of path.
    // "GET /x HTTP/1.1" has 15, which leaves 2 for "/x". A line that does not fit leaves the path
    // empty, and IsValidUpgrade then refuses it.
    if (line.rfind("GET ", 0) == 0 && line.size() > 13 &&
        line.compare(line.size() - 9, 9, " HTTP/1.1") == 0) {
      request.upgrade.path = line.substr(4, line.size() - 13);
    }
  }
  for (const auto& [name, value] : Rdv::ParseHeaderLines(head)) {
    if (name == "host")
      request.upgrade.host = value;
    if (name == "x-qsb-trace")
      request.upgrade.trace = value;
    if (name == "sec-websocket-protocol")
      request.upgrade.protocol = value;
    if (name == "sec-websocket-key")
      request.key = value;
    if (name == "sec-websocket-version")
      request.version = value;
    if (name == "upgrade")
      request.upgradeHeader = value;
    if (name == "connection")
      request.connection = value;
  }
  return request;
}

// Stricter than a general server: header values must match exactly, so "Connection: keep-alive,
// Upgrade" is refused. The key must be Base64 for 16 bytes, as WebSocket requires.
bool IsValidUpgrade(const UpgradeRequest& request) {
  const LabUpgrade& upgrade = request.upgrade;
  std::vector<uint8_t> keyBytes;
  return !upgrade.path.empty() && upgrade.path[0] == '/' && !upgrade.host.empty() &&
         request.version == "13" && request.upgradeHeader == "websocket" &&
         request.connection == "Upgrade" && upgrade.protocol == Rdv::kWsSubprotocol &&
         Transport::Encoding::Base64Decode(request.key, keyBytes) && keyBytes.size() == 16;
}

// The answer to a valid upgrade request as the script has it (never called for a silent one).
std::string UpgradeResponse(LabScript::Upgrade mode, const std::string& key) {
  switch (mode) {
  case LabScript::Upgrade::silent:
    break;
  case LabScript::Upgrade::refuse:
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  case LabScript::Upgrade::huge:
    // The accept value is right here; it is the 9000 bytes of padding that test how a client
    // bounds the response header.
    return "HTTP/1.1 101 Switching Protocols\r\nX-Padding: " + std::string(9000, 'a') +
           "\r\nSec-WebSocket-Accept: " + Rdv::WsAcceptValue(key) + "\r\n\r\n";
  case LabScript::Upgrade::accept:
  // wrongAccept differs from accept in one header: the value is computed from the key with an "x"
  // added, so it cannot match what the client expects.
  case LabScript::Upgrade::wrongAccept:
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Accept: " +
           Rdv::WsAcceptValue(mode == LabScript::Upgrade::accept ? key : key + "x") +
           "\r\nSec-WebSocket-Protocol: " + Rdv::kWsSubprotocol + "\r\n\r\n";
  }
  return "";
}

} // namespace

void LabRendezvous::Serve(std::shared_ptr<Connection> conn) {
  LabScript::Tcp tcpMode;
  LabScript::Upgrade upgradeMode;
  std::vector<uint8_t> bytesWith101;
  {
    // Copied once, so a script set while this connection is being served does not change its
    // opening halfway through.
    Base::MutexLock lock(mutex_);
    tcpMode = script_.tcp;
    upgradeMode = script_.upgrade;
    bytesWith101 = script_.bytesWith101;
  }
  if (tcpMode == LabScript::Tcp::closeAtOnce) {
    // There is no TLS session to end yet, so this shuts the socket down directly; the descriptor
    // itself stays open until its owner closes it.
    conn->ending.store(true);
    ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  if (tcpMode == LabScript::Tcp::silent) {
    conn->WaitUntilPeerGoes(stopping_);
    conn->Finish();
    return;
  }
  std::vector<uint8_t> request;
  size_t headerEnd = 0;
  std::string key;
  // Each step runs only if the one before it succeeded, and Finish follows whichever of them
  // stopped the chain.
  if (AcceptTls(*conn) && ReadUpgradeRequest(*conn, request, headerEnd) &&
      CheckUpgradeRequest(
          *conn, std::string(reinterpret_cast<const char*>(request.data()), headerEnd), key) &&
      AnswerUpgrade(*conn, key, upgradeMode, bytesWith101)) {
    // The last read may have run past the header. If 300 bytes came and the header ends at 280,
    // the other 20 are the start of the client's frames and would be lost if they were not handed
    // on.
    RunFrames(*conn, request.data() + headerEnd, request.size() - headerEnd);
  }
  conn->Finish();
}

// Takes mutex_ itself, so callers here release their own lock on it first.
void LabRendezvous::NoteProtocolError(const std::string& what) {
  Base::MutexLock lock(mutex_);
  protocolErrors_.push_back(what);
  Notify();
}

// TLS, blocking with a time-out; then non-blocking for the frame loop.
bool LabRendezvous::AcceptTls(Connection& conn) {
  // The limit, 60000 / 1000 = 60 seconds, applies to each blocking read or write, not to the
  // handshake as a whole.
  timeval tv{kHandshakeMs / 1000, 0};
  setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(Ctx(tlsContext_));
  if (ssl == nullptr)
    return false;
  SSL_set_fd(ssl, conn.fd);
  {
    Base::MutexLock lock(conn.io);
    conn.ssl = ssl;
  }
  const int accepted = SSL_accept(ssl);
  if (accepted != 1) {
    // errno is saved first because the calls below may overwrite it, and SSL_get_error comes
    // before the error queue is cleared because it looks at that queue.
    const int saved = errno;
    const int kind = SSL_get_error(ssl, accepted);
    char reason[256] = "";
    ERR_error_string_n(ERR_peek_error(), reason, sizeof reason);
    ERR_clear_error();
    NoteProtocolError("tls handshake failed: ssl error " + std::to_string(kind) + " (" + reason +
                      "), " + std::strerror(saved));
    return false;
  }
  // ReadSome calls SSL_read with io held, so a blocking read there would keep every other user of
  // that lock waiting.
  fcntl(conn.fd, F_SETFL, fcntl(conn.fd, F_GETFL, 0) | O_NONBLOCK);
  return true;
}

bool LabRendezvous::ReadUpgradeRequest(Connection& conn, std::vector<uint8_t>& request,
                                       size_t& headerEnd) {
  const uint64_t deadline = Transport::SteadyNowMs() + kHandshakeMs;
  // headerEnd stays 0 until the end of the header is found. The size is checked before each read,
  // so a request of exactly 8192 bytes gets one more read of up to 1024 before it is given up.
  while (headerEnd == 0) {
    if (stopping_.load() || conn.ending.load() || Transport::SteadyNowMs() > deadline ||
        request.size() > 8192) {
      return false;
    }
    uint8_t chunk[1024];
    const int n = conn.ReadSome(chunk, sizeof chunk);
    if (n < 0)
      return false;
    request.insert(request.end(), chunk, chunk + n);
    headerEnd = Rdv::FindHeaderEnd(request.data(), request.size());
  }
  return true;
}

bool LabRendezvous::CheckUpgradeRequest(Connection& conn, const std::string& head,
                                        std::string& key) {
  const UpgradeRequest request = ParseUpgradeRequest(head);
  // A request for /health that does ask for an upgrade goes on to the normal check. A plain one is
  // counted in healthChecks_, not in upgrades_, and returning false ends the connection without a
  // protocol error.
  if (request.upgrade.path == "/health" && request.upgradeHeader.empty()) {
    // The service's health address, which clients probe with a plain GET.
    {
      Base::MutexLock lock(mutex_);
      ++healthChecks_;
      Notify();
    }
    // The service's health report, as the diagnostics read it.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                           "Content-Length: 15\r\nConnection: close\r\n\r\n{\"status\":\"ok\"}";
    conn.Write(std::vector<uint8_t>(ok.begin(), ok.end()), stopping_);
    return false;
  }
  const bool valid = IsValidUpgrade(request);
  {
    Base::MutexLock lock(mutex_);
    // Recorded before validity is acted on, so a refused request can still be looked at
    // afterwards.
    upgrades_.push_back(request.upgrade);
    Notify();
  }
  if (!valid) {
    NoteProtocolError("bad upgrade request");
    conn.Write(std::vector<uint8_t>{'H', 'T', 'T', 'P', '/', '1', '.',  '1',  ' ',  '4',
                                    '0', '0', ' ', 'B', 'a', 'd', '\r', '\n', '\r', '\n'},
               stopping_);
    return false;
  }
  key = request.key;
  return true;
}

// True when the upgrade went through and frames follow; otherwise waits for the client to go.
bool LabRendezvous::AnswerUpgrade(Connection& conn, const std::string& key, LabScript::Upgrade mode,
                                  const std::vector<uint8_t>& bytesWith101) {
  if (mode == LabScript::Upgrade::silent) {
    conn.WaitUntilPeerGoes(stopping_);
    return false;
  }
  const std::string response = UpgradeResponse(mode, key);
  std::vector<uint8_t> out(response.begin(), response.end());
  // Joined to the response in one buffer, so a client can receive these bytes together with the
  // header and has to keep them for its frame reader.
  out.insert(out.end(), bytesWith101.begin(), bytesWith101.end());
  const bool accepted = mode == LabScript::Upgrade::accept;
  // After a refusal, an oversized header or a wrong accept value no frames follow; waiting here
  // leaves it to the client to close first.
  if (!conn.Write(out, stopping_, accepted) || !accepted) {
    conn.WaitUntilPeerGoes(stopping_);
    return false;
  }
  return true;
}

void LabRendezvous::RunFrames(Connection& conn, const uint8_t* leftover, size_t size) {
  // Frames from the client must be masked.
  Rdv::WsReader reader(true);
  // Bytes that came with the upgrade request go in first, so they are parsed ahead of anything
  // read from now on.
  reader.Append(leftover, size);
  std::vector<uint8_t> chunk(4096);
  while (!stopping_.load() && !conn.ending.load()) {
    Rdv::WsEvent event;
    bool closing = false;
    // Handles all complete frames already buffered before reading again, and stops at a close, so
    // frames behind it are ignored.
    while (!closing && reader.Next(event)) {
      switch (event.kind) {
      case Rdv::WsEvent::Kind::message:
        HandleMessage(conn, event.payload);
        break;
      case Rdv::WsEvent::Kind::pong: {
        Base::MutexLock lock(mutex_);
        pongs_.push_back(event.payload);
        Notify();
        break;
      }
      case Rdv::WsEvent::Kind::ping: {
        std::vector<uint8_t> pong;
        // The null last argument leaves the frame unmasked, as WebSocket requires of a server. The
        // ping's payload goes back unchanged so the client can match the two.
        Rdv::AppendWsFrame(pong, Rdv::kWsPong, event.payload.data(), event.payload.size(), nullptr);
        conn.Write(pong, stopping_);
        break;
      }
      case Rdv::WsEvent::Kind::close: {
        std::vector<uint8_t> close;
        // The reply carries no status code, whatever the client's close frame said.
        Rdv::AppendWsFrame(close, Rdv::kWsClose, nullptr, 0, nullptr);
        conn.Write(close, stopping_);
        closing = true;
        break;
      }
      }
    }
    // Checked after the inner loop, so good frames ahead of the bad one have been handled by now.
    if (reader.Failed()) {
      NoteProtocolError("frame refused: " + reader.Failure().detail);
      closing = true;
    }
    if (closing)
      break;
    // Comes before the stopReading check, so delayed sends still go out while the script keeps the
    // server from reading.
    conn.SendDue(stopping_);
    bool reading;
    {
      Base::MutexLock lock(mutex_);
      reading = !script_.stopReading;
    }
    if (!reading) {
      // Without the pause this loop would spin, since skipping ReadSome also skips its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    const int n = conn.ReadSome(chunk.data(), chunk.size());
    if (n < 0)
      break;
    if (n > 0)
      reader.Append(chunk.data(), static_cast<size_t>(n));
  }
}

void LabRendezvous::HandleMessage(Connection& conn, const std::vector<uint8_t>& payload) {
  auto envelope = Rdv::DecodeEnvelope(payload.data(), payload.size());
  // A malformed envelope is noted and answered with an error, but the connection stays open and
  // later messages are still handled.
  if (!envelope.Ok()) {
    NoteProtocolError(std::string("bad envelope: ") + envelope.Detail());
    conn.Write(EnvelopeFrame(RendezvousMessageType::error,
                             ErrorPayload(Transport::ErrorCodeName(envelope.Code()),
                                          envelope.Detail(), false)),
               stopping_);
    return;
  }
  HandleEnvelope(conn, envelope.Value());
}

} // namespace Quorvane::Lab
