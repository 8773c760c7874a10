#pragma once
// The TLS seam of the QUIC driver: TLS 1.3 sessions for ngtcp2 through its GnuTLS crypto helper.
// GnuTLS stays behind this header; nothing outside QuicTls.cpp sees a GnuTLS type.

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/base/ErrorCode.h"
#include "transport/base/Status.h"

namespace Quorvane::Transport {

// The peer's certificate chain as sent, DER, leaf first.
using PeerCertChain = std::vector<std::vector<uint8_t>>;
// Judges the peer's chain; ErrorCode::ok accepts. The host-certificate verifier plugs in here.
using QuicVerifyHook = std::function<ErrorCode(const PeerCertChain& chain)>;

// What the certificate hook records for its connection.
struct QuicVerifyState {
  std::shared_ptr<QuicVerifyHook> verifier;
  ErrorCode verifyError = ErrorCode::ok;
  bool peerVerified = false;
};

// Handed to GnuTLS as the session pointer: ngtcp2's crypto helper reads `ref` (first member),
// the certificate hook reads `verify`.
struct QuicTlsLink {
  ngtcp2_crypto_conn_ref ref{};
  QuicVerifyState* verify = nullptr;
};

// The host's certificate chain and private key (PEM). The key text is wiped once loaded.
struct QuicServerIdentity {
  std::string certChainPem;
  std::string keyPem;
};

// The application protocol every connection offers and accepts, and no other.
inline constexpr char kQuicAlpn[] = "quorvane-stream/1";

// Per-context TLS configuration (credentials and priorities). Immutable after setup; shared by
// every session made from it.
class QuicTlsConfig {
public:
  QuicTlsConfig() = default;
  ~QuicTlsConfig();
  QuicTlsConfig(const QuicTlsConfig&) = delete;
  QuicTlsConfig& operator=(const QuicTlsConfig&) = delete;

  Status Init();
  // Needed before any host-role session; the key text is wiped.
  Status SetServerIdentity(QuicServerIdentity identity);
  bool Ready() const { return clientCred_ != nullptr; }
  bool HasServerIdentity() const { return serverCred_ != nullptr; }

private:
  friend class QuicTlsSession;
  void* clientCred_ = nullptr; // gnutls_certificate_credentials_t
  void* serverCred_ = nullptr;
  void* priority_ = nullptr; // gnutls_priority_t
};

// One TLS session bound to one ngtcp2 connection.
class QuicTlsSession {
public:
  ~QuicTlsSession();
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;

  // `link` must outlive the session. serverName is sent by a client when non-empty.
  static Result<std::unique_ptr<QuicTlsSession>> Create(const QuicTlsConfig& config, bool server,
                                                        const std::string& serverName,
                                                        QuicTlsLink* link);

  // The gnutls_session_t for ngtcp2_conn_set_tls_native_handle.
  void* NativeHandle() const { return session_; }
  // TLS 1.3 exporter with no context.
  bool ExportKeyingMaterial(const char* label, size_t labelLength, uint8_t* out,
                            size_t length) const;
  // The protocol the handshake settled on; empty before.
  std::string NegotiatedAlpn() const;

private:
  QuicTlsSession() = default;
  void* session_ = nullptr; // gnutls_session_t
};

} // namespace Quorvane::Transport
