/*
 * Sets up GnuTLS for QUIC connections: shared credentials and priorities first, then one session
 * per connection drawn from them. QuicTlsConfig::Init must succeed before a session can be
 * created, and a host also needs SetServerIdentity. Create wires each session to ngtcp2's crypto
 * helper and to a QuicTlsLink. During a client's handshake GnuTLS calls back through that link,
 * the verifier judges the host's chain, and the verdict is left in QuicVerifyState for the
 * connection to read. The exporter and the negotiated protocol are then read from the same
 * session.
 */
#include "transport/quic/QuicTls.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport {
namespace {

// TLS 1.3 only; the compatibility mode's fake ChangeCipherSpec has no place in QUIC.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

gnutls_certificate_credentials_t Cred(void* p) {
  return static_cast<gnutls_certificate_credentials_t>(p);
}

// Runs inside the handshake, within the connection's receive, with its mutex held.
int VerifyPeer(gnutls_session_t session) {
  // The session pointer is the link that Create stored. Without it there is nowhere to record a
  // verdict, so the handshake is just refused.
  auto* link = static_cast<QuicTlsLink*>(gnutls_session_get_ptr(session));
  if (link == nullptr || link->verify == nullptr)
    return -1;
  QuicVerifyState& state = *link->verify;
  if (!state.verifier || !*state.verifier) {
    Log::Write("TransportRace", "cert verify failed reason=no_verifier");
    // The verdict is written as well as returned, since GnuTLS only learns that the callback
    // failed, while the connection needs the reason.
    state.peerVerified = false;
    state.verifyError = ErrorCode::cert_untrusted;
    return -1;
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  PeerCertChain chain;
  // GnuTLS owns the certificate data, so each one is copied into the chain. A null list leaves the
  // chain empty.
  for (unsigned int i = 0; certs != nullptr && i < count; ++i) {
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  }
  // An empty chain is refused here, so the verifier can count on at least one certificate.
  ErrorCode code = chain.empty() ? ErrorCode::cert_untrusted : (*state.verifier)(chain);
  state.peerVerified = code == ErrorCode::ok;
  state.verifyError = code;
  // Any non-zero return makes GnuTLS abort the handshake.
  return code == ErrorCode::ok ? 0 : -1;
}

Status SetAlpn(gnutls_session_t session, bool server) {
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn)),
                       static_cast<unsigned int>(std::strlen(kQuicAlpn))};
  // A host refuses a client that offers anything else.
  if (gnutls_alpn_set_protocols(session, &proto, 1, server ? GNUTLS_ALPN_MANDATORY : 0) != 0) {
    return Status(ErrorCode::internal, "cannot set application protocol");
  }
  return Status::Ok();
}

} // namespace

// Each handle is checked on its own, because setup may have stopped early and a client-only
// configuration has no server credentials.
QuicTlsConfig::~QuicTlsConfig() {
  if (clientCred_)
    gnutls_certificate_free_credentials(Cred(clientCred_));
  if (serverCred_)
    gnutls_certificate_free_credentials(Cred(serverCred_));
  if (priority_)
    gnutls_priority_deinit(static_cast<gnutls_priority_t>(priority_));
}

Status QuicTlsConfig::Init() {
  // A second call after success does nothing, so the handles that sessions use are not replaced.
  if (clientCred_ != nullptr)
    return Status::Ok();
  gnutls_priority_t priority = nullptr;
  if (gnutls_priority_init(&priority, kPriority, nullptr) != 0) {
    return Status(ErrorCode::internal, "TLS priority setup failed");
  }
  priority_ = priority;
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) {
    return Status(ErrorCode::internal, "TLS credentials setup failed");
  }
  // Set last, because Ready tests this field alone: once it is non-null, the priorities exist too.
  clientCred_ = cred;
  return Status::Ok();
}

// The new credentials are built in a local handle and stored only when the certificate and key
// have loaded. A failed call therefore leaves an earlier identity in place.
Status QuicTlsConfig::SetServerIdentity(QuicServerIdentity identity) {
  gnutls_certificate_credentials_t cred = nullptr;
  Status status;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) {
    status = Status(ErrorCode::internal, "TLS credentials setup failed");
  } else {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(identity.certChainPem.data()),
                        static_cast<unsigned int>(identity.certChainPem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(identity.keyPem.data()),
                       static_cast<unsigned int>(identity.keyPem.size())};
    // Failure is a negative result; zero and positive values both count as loaded.
    if (gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM) < 0) {
      gnutls_certificate_free_credentials(cred);
      cred = nullptr;
      status = Status(ErrorCode::invalid_arg, "host certificate or key unusable");
    }
  }
  // Placed after both branches so that the key text is wiped on failure as well as on success.
  Crypto::SecureZero(identity.keyPem.data(), identity.keyPem.size());
  if (!status.IsOk())
    return status;
  if (serverCred_)
    gnutls_certificate_free_credentials(Cred(serverCred_));
  serverCred_ = cred;
  return Status::Ok();
}

QuicTlsSession::~QuicTlsSession() {
  if (session_)
    gnutls_deinit(static_cast<gnutls_session_t>(session_));
}

// Builds a session in steps that may each fail. The handshake must not start before this returns,
// since the callbacks depend on the link set at the end.
Result<std::unique_ptr<QuicTlsSession>> QuicTlsSession::Create(const QuicTlsConfig& config,
                                                               bool server,
                                                               const std::string& serverName,
                                                               QuicTlsLink* link) {
  if (!config.Ready())
    return Status(ErrorCode::invalid_arg, "TLS configuration not initialised");
  if (server && !config.HasServerIdentity()) {
    return Status(ErrorCode::invalid_arg, "host role needs a certificate and key");
  }
  std::unique_ptr<QuicTlsSession> tls(new QuicTlsSession());
  gnutls_session_t session = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, so GnuTLS is told to leave it out.
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&session, flags) != 0)
    return Status(ErrorCode::internal, "SSL_new failed");
  // From here the wrapper owns the handle, so every early return below frees it through the
  // destructor.
  tls->session_ = session;
  // Connects the session's handshake secrets and messages to ngtcp2, which carries them in QUIC
  // packets instead of TLS records.
  int rc = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                  : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rc != 0)
    return Status(ErrorCode::internal, "TLS session setup for QUIC failed");
  if (gnutls_priority_set(session, static_cast<gnutls_priority_t>(config.priority_)) != 0) {
    return Status(ErrorCode::internal, "TLS priority setup failed");
  }
  void* cred = server ? config.serverCred_ : config.clientCred_;
  if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, Cred(cred)) != 0) {
    return Status(ErrorCode::internal, "TLS credentials setup failed");
  }
  Status alpn = SetAlpn(session, server);
  if (!alpn.IsOk())
    return alpn;
  // Only a client judges its peer's certificate in the handshake and names the server it wants. An
  // empty name sends no server name at all.
  if (!server) {
    gnutls_session_set_verify_function(session, VerifyPeer);
    if (!serverName.empty() && gnutls_server_name_set(session, GNUTLS_NAME_DNS, serverName.data(),
                                                      serverName.size()) != 0) {
      return Status(ErrorCode::invalid_arg, "server name unusable");
    }
  }
  // Both VerifyPeer and ngtcp2's helper find their connection through this pointer, which is why
  // the link has to outlive the session.
  gnutls_session_set_ptr(session, link);
  return tls;
}

bool QuicTlsSession::ExportKeyingMaterial(const char* label, size_t labelLength, uint8_t* out,
                                          size_t length) const {
  if (session_ == nullptr)
    return false;
  // The zero length and null pointer mean no context. Both ends must use the same label and length
  // to get equal bytes.
  return gnutls_prf_rfc5705(static_cast<gnutls_session_t>(session_), labelLength, label, 0, nullptr,
                            length, reinterpret_cast<char*>(out)) == 0;
}

std::string QuicTlsSession::NegotiatedAlpn() const {
  gnutls_datum_t proto{};
  if (session_ == nullptr ||
      gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(session_), &proto) != 0) {
    return {};
  }
  // The name comes with a length and no terminator, and it is copied because GnuTLS keeps the
  // original inside the session.
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

} // namespace Quorvane::Transport
