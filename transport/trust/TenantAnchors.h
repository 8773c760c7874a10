#pragma once
// A tenant's own certificate authorities, turned into the chains that host certificates are
// checked against, and the naming rule that binds a leaf to its tenant.

#include "transport/trust/TrustRecords.h"

#include <openssl/base.h>

#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Trust {

struct UsableChain {
  Bytes intermediate; // DER of the issuing CA or bridge
  Bytes root;         // DER of the listed root, or of the compiled root for a bridge
  std::string anchorId;
};

// Threads: immutable once the trust cache made it; handed out as shared_ptr<const> and read by
// host certificate checks on any thread without a lock.
struct TenantAnchors {
  std::string tenantId;
  std::string usage;
  std::vector<UsableChain> chains;
  size_t roots = 0;
  size_t issuers = 0;
  size_t bridges = 0;
  std::vector<std::string> unusable; // "<anchorId>: <reason>"
};

// What the cache hands out for one anchor.
struct AnchorSnapshot {
  TrustAnchor record;
  SignedRecord version;
  uint64_t newestIssuedAt = 0;
};

// ".v2-<T><hosts suffix>" and "<T><identity suffix>", in that order.
std::vector<std::string> TenantDnsSubtrees(std::string_view tenantId);
bool IsSignedBy(X509* cert, X509* issuer);
std::string CheckAnchorRules(const TrustAnchor& anchor, uint64_t nowMicros,
                             std::string_view compiledRootPem);
TenantAnchors BuildTenantAnchors(std::string_view tenantId, std::string_view usage,
                                 const std::vector<AnchorSnapshot>& anchors, uint64_t nowMicros,
                                 std::string_view compiledRootPem);
// Empty, or "cert_name".
std::string CheckCertName(X509* leaf, std::string_view tenantId, std::string_view usage,
                          std::string_view expectedLabel);
// Empty, or "not_tenant_anchor"; leafExpired is set when the leaf failed on its validity under a
// fitting chain.
std::string VerifyAgainstTenantAnchors(X509* leaf, const TenantAnchors& anchors, uint64_t nowMicros,
                                       bool* leafExpired);

} // namespace Quorvane::Transport::Trust
