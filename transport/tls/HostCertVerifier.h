#pragma once
// Decides, once per TLS handshake, whether a host's certificate is the one the rendezvous service
// named: chain to the compiled root (legacy or V2) or to the tenant's own anchors, common name,
// tenant, public key, validity and revocation.

#include "transport/base/ErrorCode.h"
#include "transport/trust/CompiledTrust.h"
#include "transport/trust/TenantAnchors.h"

#include <openssl/base.h>
#include <openssl/x509.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Tls {

enum class ChainKind { none = 0, legacy = 1, v2 = 2 };

class HostCertVerifier {
public:
  std::string anchorPem;
  std::string expectCN;
  std::string expectTenant;
  std::array<uint8_t, 32> certSpki{};
  bool hasCertSpki = false;
  std::vector<std::string> revoked;
  std::vector<std::array<uint8_t, 32>> legacyIssuerPins;
  std::shared_ptr<const Trust::TenantAnchors> anchors;
  // The compiled hosts domain suffix (begins with a dot); the same one the tenant naming rule uses.
  std::string hostsSuffix = std::string(Trust::HostsDomainSuffix());

  // A verifier with the compiled root, hosts suffix and legacy pin of this build.
  static HostCertVerifier WithCompiledTrust();

  // Threads: read-only after it is made, so any thread may call this, for several connections
  // at once.
  ErrorCode Verify(X509* leaf, STACK_OF(X509) * peerChain) const;

  ErrorCode VerifyChain(X509* leaf, STACK_OF(X509) * peerChain, ChainKind& kind) const;
  ChainKind ClassifyLegacyChain(STACK_OF(X509) * chain) const;
  ErrorCode VerifyTenantChain(X509* leaf, ChainKind& kind) const;
  ErrorCode CheckV2HostName(X509* leaf, const std::string& v2Form) const;
};

bool SpkiSha256(X509* cert, uint8_t out[32]);
std::string SerialHex(X509* cert);
std::string NormalizeId(std::string_view text);
bool CnMatches(std::string_view certCn, std::string_view expected);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string V2TenantForm(std::string_view tenant);
std::vector<std::string> SanDnsAndUris(X509* cert);
// type is GEN_DNS or GEN_URI.
std::vector<std::string> SanOfType(X509* cert, int type);

} // namespace Quorvane::Transport::Tls
