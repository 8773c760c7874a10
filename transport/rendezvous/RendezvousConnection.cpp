// The rendezvous client's connection: TCP and TLS to the service (with its certificate checks
// and the client identity), the WebSocket upgrade, and the byte stream the frames travel on.
#include "transport/rendezvous/RendezvousClient.h"
#include "transport/tls/TlsIdentity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/base/Mutex.h"
#include "transport/base/Ulid.h"
#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"
#include "transport/rendezvous/RendezvousClientImpl.h"
#include "transport/rendezvous/WebSocket.h"

#if !defined(OPENSSL_IS_BORINGSSL)
#error "the rendezvous client is built against BoringSSL only"
#endif

namespace Quorvane::Transport::Rendezvous {
namespace {

using Detail::BioSocket;
using Detail::kTag;
constexpr size_t kReadChunk = 4096;
constexpr int kReaderWaitMs = 200;
constexpr size_t kMaxUpgradeResponse = 8192;

int BioSocketWrite(BIO* bio, const char* data, int length) {
  auto* socket = static_cast<BioSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(socket->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioSocketRead(BIO* bio, char* data, int length) {
  auto* socket = static_cast<BioSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(socket->fd, data, static_cast<size_t>(length), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long BioSocketCtrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv-socket");
    if (m == nullptr)
      return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, BioSocketWrite);
    BIO_meth_set_read(m, BioSocketRead);
    BIO_meth_set_ctrl(m, BioSocketCtrl);
    return m;
  }();
  return method;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// What the verification callback needs; lives on the dialling thread's stack during SSL_connect.
struct DialState {
  std::string host;
  bool certRefused = false;
};

int g_dialStateIndex = -1;
std::once_flag g_dialStateOnce;

int DialStateIndex() {
  std::call_once(g_dialStateOnce, [] {
    g_dialStateIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  });
  return g_dialStateIndex;
}

bool SetExpectedHost(X509_VERIFY_PARAM* param, const std::string& host) {
  X509_VERIFY_PARAM_set_hostflags(param, 0);
  if (IsIpLiteral(host))
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

// The system trust check: the chain against the default CA store (SSL_CERT_FILE and the system
// certificate folder), for a TLS server, with the endpoint's host name or address.
ssl_verify_result_t RendezvousVerifyCertificate(SSL* ssl, uint8_t* alert) {
  *alert = SSL_AD_CERTIFICATE_UNKNOWN;
  auto* state = static_cast<DialState*>(SSL_get_ex_data(ssl, DialStateIndex()));
  const STACK_OF(CRYPTO_BUFFER)* chain = SSL_get0_peer_certificates(ssl);
  if (state == nullptr || state->host.empty() || chain == nullptr ||
      sk_CRYPTO_BUFFER_num(chain) == 0) {
    Log::Write(kTag, "rendezvous cert rejected reason=missing_host_or_chain");
    if (state != nullptr)
      state->certRefused = true;
    return ssl_verify_invalid;
  }
  const char* host = state->host.c_str();
  bssl::UniquePtr<STACK_OF(X509)> certs(sk_X509_new_null());
  if (!certs) {
    state->certRefused = true;
    return ssl_verify_invalid;
  }
  for (size_t i = 0; i < sk_CRYPTO_BUFFER_num(chain); ++i) {
    X509* cert = X509_parse_from_buffer(sk_CRYPTO_BUFFER_value(chain, i));
    if (cert == nullptr || !sk_X509_push(certs.get(), cert)) {
      X509_free(cert);
      Log::Write(kTag, "rendezvous cert rejected host=%s reason=unparseable_certificate index=%zu",
                 host, i);
      state->certRefused = true;
      ERR_clear_error();
      return ssl_verify_invalid;
    }
  }
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  bssl::UniquePtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
  bool ready = store && context && X509_STORE_set_default_paths(store.get()) == 1 &&
               X509_STORE_CTX_init(context.get(), store.get(), sk_X509_value(certs.get(), 0),
                                   certs.get()) == 1 &&
               X509_STORE_CTX_set_default(context.get(), "ssl_server") == 1 &&
               SetExpectedHost(X509_STORE_CTX_get0_param(context.get()), state->host);
  if (!ready) {
    Log::Write(kTag, "rendezvous cert rejected host=%s reason=trust_setup_failed", host);
    state->certRefused = true;
    ERR_clear_error();
    return ssl_verify_invalid;
  }
  if (X509_verify_cert(context.get()) == 1) {
    ERR_clear_error();
    return ssl_verify_ok;
  }
  const int error = X509_STORE_CTX_get_error(context.get());
  Log::Write(kTag, "rendezvous cert rejected host=%s status=%ld reason=%s", host,
             static_cast<long>(error), X509_verify_cert_error_string(error));
  state->certRefused = true;
  ERR_clear_error();
  return ssl_verify_invalid;
}

int ClampMs(uint64_t ms) {
  return static_cast<int>(std::min<uint64_t>(ms, std::numeric_limits<int>::max()));
}

// Polls the socket, and the wake pipe when given, for up to waitMs of real time: 1 when the
// socket is ready (or failed or gone: the next call on it says how), 0 when the time passed or the
// pipe woke, -1 on failure. The pipe has one reader at a time (it is drained here): the thread
// that dials or sends, never the reader thread.
int PollOnce(const Net::WakePipe* wake, int fd, short events, int waitMs) {
  const bool withPipe = wake != nullptr && wake->IsOpen();
  pollfd fds[2] = {{fd, events, 0}, {withPipe ? wake->ReadFd() : -1, POLLIN, 0}};
  const int ready = ::poll(fds, withPipe ? 2 : 1, waitMs);
  if (ready < 0)
    return errno == EINTR ? 0 : -1;
  if (withPipe && (fds[1].revents & POLLIN) != 0)
    Net::PollReadable(wake, -1, 0); // drains it
  return (fds[0].revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0 ? 1 : 0;
}

// 1 once the socket is ready for `events`, 0 once `clock` reached the deadline or `cancelled` is
// set, -1 on failure. Readiness wins over a deadline that passed meanwhile. The real-time waits
// are the clock's time left, cut short by the wake pipe when another clock was moved or the wait
// was given up (the flag is set before the pipe is woken).
int WaitReady(const Clock& clock, const Net::WakePipe& wake, int fd, short events,
              uint64_t deadlineMs, const std::atomic<bool>* cancelled = nullptr) {
  for (;;) {
    if (cancelled != nullptr && cancelled->load())
      return 0;
    const uint64_t now = clock.NowMs();
    const uint64_t left = deadlineMs > now ? deadlineMs - now : 0;
    const int ready = PollOnce(&wake, fd, events, ClampMs(left));
    if (ready != 0 || left == 0)
      return ready;
  }
}

Result<int> TcpConnect(const RendezvousEndpoint& endpoint, uint32_t timeoutMs, const Clock& clock,
                       const Net::WakePipe& wake, const std::atomic<bool>* cancelled) {
  const std::string& host = endpoint.dialHost.empty() ? endpoint.host : endpoint.dialHost;
  const uint16_t port = endpoint.dialPort != 0 ? endpoint.dialPort : endpoint.port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &answers) != 0 ||
      answers == nullptr) {
    if (answers != nullptr)
      freeaddrinfo(answers);
    return Status(ErrorCode::network, "cannot resolve " + host);
  }
  int connected = -1;
  for (addrinfo* a = answers; a != nullptr && connected < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0)
      continue;
    const int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
      const int ready = WaitReady(clock, wake, fd, POLLOUT, clock.NowMs() + timeoutMs, cancelled);
      int error = 0;
      socklen_t size = sizeof error;
      ok = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    fcntl(fd, F_SETFL, flags);
    if (ok) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  freeaddrinfo(answers);
  if (connected < 0)
    return Status(ErrorCode::network, "tcp connect failed to " + host);
  const int one = 1;
  setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connected;
}

// The TLS context of one dial: the configured CA (else the system's store, through the custom
// verifier) and, when configured, the host's client identity.
Status MakeTlsContext(const RendezvousConfig& config, bssl::UniquePtr<SSL_CTX>& out) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx)
    return Status(ErrorCode::internal, "SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Records are decrypted in place: the keys, secrets and tickets of a reply would sit in the
  // record buffers for the connection's life. Released as soon as they are empty, their memory
  // goes back to be reused by the next record; the library frees them without wiping and offers
  // no way to wipe them, so this is as far as the client can go.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (config.caPem.empty()) {
    SSL_CTX_set_custom_verify(ctx.get(), SSL_VERIFY_PEER, RendezvousVerifyCertificate);
  } else {
    int added = 0;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    bssl::UniquePtr<BIO> pem(
        BIO_new_mem_buf(config.caPem.data(), static_cast<int>(config.caPem.size())));
    if (pem && store != nullptr) {
      while (X509* cert = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1)
          ++added;
        X509_free(cert);
      }
    }
    ERR_clear_error();
    if (added == 0)
      return Status(ErrorCode::cert_untrusted, "rendezvous CA pem contained no certificate");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!config.clientCertPath.empty() || !config.clientKeyPath.empty()) {
    Status identity =
        config.loadClientIdentity
            ? config.loadClientIdentity(ctx.get(), config.clientCertPath, config.clientKeyPath)
            : Tls::LoadRendezvousClientIdentity(ctx.get(), config.clientCertPath,
                                                config.clientKeyPath);
    if (!identity.IsOk()) {
      Log::Write(kTag, "rendezvous host certificate refused, not dialling: %s",
                 identity.detail.c_str());
      return identity;
    }
  }
  out = std::move(ctx);
  return Status::Ok();
}

// Drives SSL_connect until it finishes, the deadline passes or the dial is given up, and says
// why a failed handshake failed.
Status RunTlsHandshake(SSL* ssl, const std::string& host, const Clock& clock,
                       const Net::WakePipe& wake, int fd, uint64_t deadline,
                       const std::atomic<bool>* cancelled) {
  DialState dialState;
  dialState.host = host;
  SSL_set_ex_data(ssl, DialStateIndex(), &dialState);
  int rc;
  int sslError;
  while (true) {
    rc = SSL_connect(ssl);
    sslError = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
    if (sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE)
      break;
    const short events = sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    if (WaitReady(clock, wake, fd, events, deadline, cancelled) != 1)
      break;
  }
  const uint32_t packed = ERR_peek_error();
  SSL_set_ex_data(ssl, DialStateIndex(), nullptr);
  if (rc == 1)
    return Status::Ok();
  ERR_clear_error();
  const bool verifyFailed =
      dialState.certRefused || (ERR_GET_LIB(packed) == ERR_LIB_SSL &&
                                ERR_GET_REASON(packed) == SSL_R_CERTIFICATE_VERIFY_FAILED);
  if (verifyFailed)
    return Status(ErrorCode::cert_untrusted, "tls handshake failed to " + host);
  if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE)
    return Status(ErrorCode::network, "tls handshake timed out to " + host);
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN)
    return Status(ErrorCode::network, "tls handshake failed to " + host);
  return Status(ErrorCode::cert_untrusted, "tls handshake failed to " + host);
}

void SetKeepAlive(int fd) {
  const int one = 1;
  const int idle = 30;
  const int interval = 10;
  const int count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

} // namespace
// ---- connection ----

Status RendezvousClient::Connect(const std::atomic<bool>* cancelled) {
  if (config_.urls.empty()) {
    return Status(ErrorCode::invalid_arg, "no rendezvous endpoints configured");
  }
  {
    // A dial from a handler could neither join the running reader nor replace it.
    MutexLock lock(readerMutex_);
    if (readerThread_.joinable() && readerThread_.get_id() == std::this_thread::get_id()) {
      return Status(ErrorCode::internal, "rendezvous connect called on its reader thread");
    }
  }
  MutexLock connectLock(connectMutex_);
  std::vector<size_t> order;
  {
    MutexLock lock(stateMutex_);
    if (selector_.Endpoints().empty()) {
      return Status(ErrorCode::invalid_arg, "every rendezvous endpoint is malformed or not wss://");
    }
    order = selector_.DialOrder();
  }
  Status result;
  for (size_t index : order) {
    if (cancelled != nullptr && cancelled->load())
      return Status(ErrorCode::closed, "rendezvous dial given up");
    RendezvousEndpoint endpoint;
    {
      MutexLock lock(stateMutex_);
      endpoint = selector_.Endpoints()[index];
    }
    result = Dial(index, endpoint, cancelled);
    if (!result.IsOk()) {
      Log::Write(kTag, "rendezvous endpoint failed endpoint=%s index=%zu site=%s reason=%s",
                 endpoint.url.c_str(), index, endpoint.site.c_str(), ErrorCodeName(result.code));
      continue;
    }
    {
      MutexLock lock(stateMutex_);
      selector_.MarkConnected(index);
      connectedEndpoint_ = endpoint.url;
      RememberEndpoint(entries_, endpoint.url);
    }
    Log::Write(kTag, "rendezvous connected endpoint=%s index=%zu site=%s", endpoint.url.c_str(),
               index, endpoint.site.c_str());
    return Status::Ok();
  }
  return result;
}

void RendezvousClient::StopReader() {
  MutexLock lock(readerMutex_);
  readerRunning_.store(false, std::memory_order_release);
  if (readerThread_.joinable()) {
    // Called from a handler on the reader itself: it ends once the handler returns, and the
    // next dial or the destructor joins it.
    if (readerThread_.get_id() != std::this_thread::get_id())
      readerThread_.join();
  }
}

Status RendezvousClient::Dial(size_t /*index*/, const RendezvousEndpoint& endpoint,
                              const std::atomic<bool>* cancelled) {
  CloseConnection();
  StopReader();

  Result<int> tcp = TcpConnect(endpoint, config_.connectTimeoutMs, clock_, impl_->wake, cancelled);
  if (!tcp.Ok())
    return tcp.GetStatus();
  SetKeepAlive(*tcp);
  {
    MutexLock lock(impl_->ioMutex);
    impl_->fd = *tcp;
  }
  Status status = Handshake(endpoint, cancelled);
  if (!status.IsOk())
    CloseConnection();
  return status;
}

// TLS over the dialled socket, then the WebSocket upgrade, then the reader on what follows.
Status RendezvousClient::Handshake(const RendezvousEndpoint& endpoint,
                                   const std::atomic<bool>* cancelled) {
  Status status = TlsConnect(endpoint, cancelled);
  std::vector<uint8_t> initial;
  if (status.IsOk())
    status = UpgradeToWebSocket(endpoint, cancelled, initial);
  if (status.IsOk())
    status = StartReader(std::move(initial));
  return status;
}

Status RendezvousClient::TlsConnect(const RendezvousEndpoint& endpoint,
                                    const std::atomic<bool>* cancelled) {
  bssl::UniquePtr<SSL_CTX> ctx;
  if (Status made = MakeTlsContext(config_, ctx); !made.IsOk())
    return made;
  // TLS connection over our own socket BIO.
  const BIO_METHOD* method = SocketMethod();
  bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
  if (!ssl || method == nullptr)
    return Status(ErrorCode::internal, "SSL_new failed");
  auto bioSocket = std::make_unique<BioSocket>();
  {
    MutexLock lock(impl_->ioMutex);
    bioSocket->fd = impl_->fd;
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr)
    return Status(ErrorCode::internal, "SSL_new failed");
  BIO_set_data(bio, bioSocket.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl.get(), bio, bio);
  // An address literal is not a server name (RFC 6066); it is still checked against the
  // certificate's IP addresses.
  if (!IsIpLiteral(endpoint.host))
    SSL_set_tlsext_host_name(ssl.get(), endpoint.host.c_str());
  if (!SetExpectedHost(SSL_get0_param(ssl.get()), endpoint.host)) {
    ERR_clear_error();
    return Status(ErrorCode::internal, "cannot set verify hostname '" + endpoint.host +
                                           "' len=" + std::to_string(endpoint.host.size()));
  }
  const uint64_t deadline = NowMs() + config_.requestTimeoutMs;
  Status shaken = RunTlsHandshake(ssl.get(), endpoint.host, clock_, impl_->wake, bioSocket->fd,
                                  deadline, cancelled);
  if (!shaken.IsOk())
    return shaken;
  MutexLock lock(impl_->ioMutex);
  impl_->ctx = ctx.release();
  impl_->ssl = ssl.release();
  impl_->bio = std::move(bioSocket);
  return Status::Ok();
}

// The upgrade request and its answer; `initial` gets the bytes after the answer's head, the start
// of the first frame.
Status RendezvousClient::UpgradeToWebSocket(const RendezvousEndpoint& endpoint,
                                            const std::atomic<bool>* cancelled,
                                            std::vector<uint8_t>& initial) {
  uint8_t keyBytes[16];
  if (!Crypto::RandomBytes(keyBytes, sizeof keyBytes))
    return Status(ErrorCode::internal, "no entropy for websocket key");
  const std::string key = Encoding::Base64Encode(keyBytes, sizeof keyBytes);
  std::string trace;
  {
    MutexLock lock(stateMutex_);
    trace = traceId_;
  }
  const std::string request =
      BuildUpgradeRequest(endpoint.path, WsHostHeader(endpoint.host, endpoint.port), key, trace);
  // Counted from before the write: once the service has the request, its deadline is set.
  const uint64_t deadline = NowMs() + config_.requestTimeoutMs;
  if (!WriteAll(reinterpret_cast<const uint8_t*>(request.data()), request.size()))
    return Status(ErrorCode::network, "websocket upgrade write failed");
  std::vector<uint8_t> received;
  size_t headerEnd = 0;
  if (Status read = ReadUpgradeResponse(deadline, cancelled, received, headerEnd); !read.IsOk())
    return read;
  const std::string_view head(reinterpret_cast<const char*>(received.data()), headerEnd);
  Status accepted = CheckUpgradeResponse(head, WsAcceptValue(key));
  if (!accepted.IsOk())
    return accepted;
  initial.assign(received.begin() + static_cast<ptrdiff_t>(headerEnd), received.end());
  return Status::Ok();
}

// Reads until the answer's head is complete (headerEnd: where it ends), the deadline passes or
// the dial is given up.
Status RendezvousClient::ReadUpgradeResponse(uint64_t deadline, const std::atomic<bool>* cancelled,
                                             std::vector<uint8_t>& received, size_t& headerEnd) {
  while ((headerEnd = FindHeaderEnd(received.data(), received.size())) == 0) {
    const uint64_t now = NowMs();
    const uint64_t left = deadline > now ? deadline - now : 0;
    uint8_t chunk[1024];
    const int n = ReadSome(chunk, sizeof chunk, ClampMs(left), true);
    if (n < 0)
      return Status(ErrorCode::network, "websocket upgrade read failed");
    if (n == 0 && left == 0)
      return Status(ErrorCode::timeout, "websocket upgrade timed out");
    if (n == 0 && cancelled != nullptr && cancelled->load())
      return Status(ErrorCode::closed, "rendezvous dial given up");
    if (n == 0)
      continue;
    received.insert(received.end(), chunk, chunk + n);
    if (received.size() > kMaxUpgradeResponse)
      return Status(ErrorCode::internal, "websocket upgrade response too large");
  }
  return Status::Ok();
}

Status RendezvousClient::StartReader(std::vector<uint8_t> initial) {
  connected_.store(true, std::memory_order_release);
  MutexLock lock(readerMutex_);
  readerRunning_.store(true, std::memory_order_release);
  try {
    readerThread_ = std::thread(&RendezvousClient::RunReader, this, std::move(initial));
  } catch (const std::system_error&) {
    readerRunning_.store(false);
    connected_.store(false);
    return Status(ErrorCode::internal, "cannot start the rendezvous reader");
  }
  return Status::Ok();
}

void RendezvousClient::CloseConnection() {
  connected_.store(false, std::memory_order_release);
  SSL* ssl;
  SSL_CTX* ctx;
  int fd;
  std::unique_ptr<BioSocket> bio;
  {
    MutexLock lock(impl_->ioMutex);
    ssl = impl_->ssl;
    ctx = impl_->ctx;
    fd = impl_->fd;
    bio = std::move(impl_->bio);
    impl_->ssl = nullptr;
    impl_->ctx = nullptr;
    impl_->fd = -1;
    ++impl_->generation;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  if (ctx != nullptr)
    SSL_CTX_free(ctx);
  if (fd >= 0) {
    // Ends a send's wait for room at once (a poll does not notice a close).
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  ERR_clear_error();
}

bool RendezvousClient::WriteAll(const uint8_t* data, size_t length) {
  MutexLock sendLock(impl_->sendMutex);
  if (!WriteAllLocked(data, length))
    return false;
  WritePendingPongLocked();
  return true;
}

bool RendezvousClient::WriteAllLocked(const uint8_t* data, size_t length) {
  // The wait for room is counted on the client's clock and runs without the I/O mutex, so that
  // the reader goes on reading meanwhile.
  const uint64_t deadline = NowMs() + config_.requestTimeoutMs;
  uint64_t generation = 0;
  bool waited = false;
  size_t written = 0;
  while (written < length) {
    int fd;
    {
      MutexLock lock(impl_->ioMutex);
      // A connection closed (or replaced) while this one waited for room takes no more bytes.
      if (impl_->ssl == nullptr || (waited && impl_->generation != generation))
        return false;
      generation = impl_->generation;
      const size_t rest = length - written;
      const int n =
          SSL_write(impl_->ssl, data + written, static_cast<int>(rest > 1 << 30 ? 1 << 30 : rest));
      if (n >= 1) {
        written += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(impl_->ssl, n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_WRITE) {
        // A failed TLS write leaves the stream unusable; shutting the socket lets the reader end
        // the connection and fail the waiting requests.
        ::shutdown(impl_->fd, SHUT_RDWR);
        return false;
      }
      fd = impl_->fd;
    }
    waited = true;
    if (WaitReady(clock_, impl_->wake, fd, POLLOUT, deadline) != 1) {
      // No room within the request time-out: the stream is cut mid-record, so it ends.
      MutexLock lock(impl_->ioMutex);
      if (impl_->ssl != nullptr && impl_->generation == generation)
        ::shutdown(impl_->fd, SHUT_RDWR);
      return false;
    }
  }
  return true;
}

int RendezvousClient::ReadSome(uint8_t* buffer, size_t capacity, int waitMs, bool wakeable) {
  MutexLock lock(impl_->ioMutex);
  if (impl_->ssl == nullptr)
    return -1;
  if (SSL_pending(impl_->ssl) == 0) {
    const int fd = impl_->fd;
    lock.Unlock();
    const int ready = PollOnce(wakeable ? &impl_->wake : nullptr, fd, POLLIN, waitMs);
    if (ready <= 0)
      return ready;
    lock.Lock();
    if (impl_->ssl == nullptr)
      return -1;
  }
  const int n = SSL_read(impl_->ssl, buffer, static_cast<int>(capacity));
  if (n >= 1)
    return n;
  const int error = SSL_get_error(impl_->ssl, n);
  ERR_clear_error();
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

} // namespace Quorvane::Transport::Rendezvous
