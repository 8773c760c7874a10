// A host identity loaded from PEM files serves a real TLS 1.3 handshake on loopback, and the
// client's verification callback decides through the host certificate verifier.

#include "lab/trust/LabTrustSet.h"
#include "transport/tls/HostCertVerifier.h"
#include "transport/tls/TlsIdentity.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Quorvane::Transport::Tls {
namespace HostTlsHandshakeTestLocal {
namespace {

namespace fs = std::filesystem;

constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kTenantId[] = "3f2a6b1c-9d4e-4f80-a1b2-c3d4e5f60718";

// Carries the verifier into the callback and its answer back out. The result starts as internal,
// so a handshake that ends before the callback runs cannot pass for ok.
struct Verdict {
  const HostCertVerifier* verifier = nullptr;
  ErrorCode result = ErrorCode::internal;
};

// The function-local static registers one index per process, however many handshakes run.
int VerdictIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// With a custom verify callback BoringSSL leaves the whole decision to this function. On refusal
// the alert set here is the one sent to the server.
ssl_verify_result_t VerifyPeer(SSL* ssl, uint8_t* alert) {
  auto* verdict = static_cast<Verdict*>(SSL_get_ex_data(ssl, VerdictIndex()));
  // This call returns a new reference, hence the X509_free below; the peer chain is only borrowed
  // from the connection.
  X509* leaf = SSL_get_peer_certificate(ssl);
  verdict->result = verdict->verifier->Verify(leaf, SSL_get_peer_cert_chain(ssl));
  X509_free(leaf);
  if (verdict->result == ErrorCode::ok)
    return ssl_verify_ok;
  *alert = SSL_AD_BAD_CERTIFICATE;
  return ssl_verify_invalid;
}

void SetTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Runs one handshake between a host serving the identity files and a client verifying with v.
ErrorCode Handshake(const Lab::HostIdentity::Files& files, const HostCertVerifier& v,
                    bool& clientOk) {
  bssl::UniquePtr<SSL_CTX> serverCtx(SSL_CTX_new(TLS_method()));
  bssl::UniquePtr<SSL_CTX> clientCtx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(serverCtx.get(), TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(clientCtx.get(), TLS1_3_VERSION);
  EXPECT_TRUE(LoadHostIdentity(serverCtx.get(), files.certPem, files.keyPem).IsOk());
  SSL_CTX_set_custom_verify(clientCtx.get(), SSL_VERIFY_PEER, &VerifyPeer);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname writes it back into addr for
  // the client to connect to.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The receive timeout also bounds accept, so the server thread ends and join returns even if the
  // client does not connect.
  SetTimeouts(listener);

  std::thread server([&] { // joined below
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0)
      return;
    SetTimeouts(fd);
    bssl::UniquePtr<SSL> ssl(SSL_new(serverCtx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1)
      SSL_write(ssl.get(), "x", 1);
    ::close(fd);
  });

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(fd);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Declared before ssl, which keeps a plain pointer to it, so it outlives the connection.
  Verdict verdict{&v};
  bssl::UniquePtr<SSL> ssl(SSL_new(clientCtx.get()));
  SSL_set_ex_data(ssl.get(), VerdictIndex(), &verdict);
  SSL_set_fd(ssl.get(), fd);
  clientOk = SSL_connect(ssl.get()) == 1;
  char byte = 0;
  // In TLS 1.3 SSL_connect can return before the server has processed the client's last message.
  // Receiving the byte proves that the server finished as well.
  if (clientOk)
    clientOk = SSL_read(ssl.get(), &byte, 1) == 1 && byte == 'x';
  // SSL_set_fd does not take over the descriptor, so it is closed separately. Closing it before
  // the join lets a server still in its handshake see the end of the stream instead of waiting for
  // the timeout.
  ssl.reset();
  ::close(fd);
  server.join();
  ::close(listener);
  return verdict.result;
}

TEST(HostTlsHandshake, VerifierDecidesARealHandshake) {
  std::optional<Lab::LabTrustSet> lab = Lab::LabTrustSet::Load();
  if (!lab)
    GTEST_SKIP() << "no lab trust set in this build";
  char tmpl[] = "/tmp/qv-handshake-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  Lab::HostIdentity host = lab->IssueV2Host(kMachine, kTenantId);
  Lab::HostIdentity::Files files = host.WriteFiles(dir);

  HostCertVerifier v = HostCertVerifier::WithCompiledTrust();
  v.expectCN = kMachine;
  v.expectTenant = std::string("quorvane:v2-") + kTenantId;
  v.certSpki = host.SpkiSha256();
  v.hasCertSpki = true;
  bool clientOk = false;
  EXPECT_EQ(Handshake(files, v, clientOk), ErrorCode::ok);
  EXPECT_TRUE(clientOk);

  // Host and files stay the same and only the expected tenant changes, so the failed connection
  // shows that the verifier's answer reaches the TLS layer.
  v.expectTenant = "quorvane:v2-0b1c2d3e-4f50-4617-b829-3a4b5c6d7e8f";
  EXPECT_EQ(Handshake(files, v, clientOk), ErrorCode::cert_tenant_mismatch);
  EXPECT_FALSE(clientOk);
  fs::remove_all(dir);
}

} // namespace
} // namespace HostTlsHandshakeTestLocal
} // namespace Quorvane::Transport::Tls
