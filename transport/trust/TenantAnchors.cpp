/*
 * Decides which certificates may vouch for a tenant and checks peer certificates against them.
 * BuildTenantAnchors filters the anchor records, puts the remaining ones through CheckAnchorRules
 * and pairs each accepted issuing CA with a root. VerifyAgainstTenantAnchors then tries a leaf
 * against those pairs, and CheckCertName separately checks that the leaf's names belong to the
 * tenant. The checks that return text use an empty string for success. BoringSSL's error queue is
 * per thread and is cleared after failures that are handled here, so stale errors do not confuse
 * later TLS calls.
 */
#include "transport/trust/TenantAnchors.h"

#include "transport/crypto/Crypto.h"
#include "transport/trust/CompiledTrust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#if !defined(OPENSSL_IS_BORINGSSL)
#error "BoringSSL required"
#endif

namespace Quorvane::Transport::Trust {
namespace {

constexpr uint32_t kCaFlags = EXFLAG_BCONS | EXFLAG_CA; // 0x01 | 0x10

// d2i_X509 moves p past what it consumed, so comparing p with the end refuses a certificate
// followed by extra bytes.
bssl::UniquePtr<X509> ParseDer(const Bytes& der) {
  const uint8_t* p = der.data();
  bssl::UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size())
    cert.reset();
  ERR_clear_error();
  return cert;
}

// The BIO reads the caller's memory in place, which is fine because it is gone before the function
// returns.
bssl::UniquePtr<X509> FirstPemCert(std::string_view pem) {
  if (pem.empty())
    return nullptr;
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  bssl::UniquePtr<X509> cert;
  if (bio)
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

// i2d_X509 allocates the buffer, so it is copied and freed here. A null certificate gives empty
// bytes.
Bytes DerOf(X509* cert) {
  uint8_t* der = nullptr;
  int len = cert ? i2d_X509(cert, &der) : -1;
  Bytes out;
  if (len > 0)
    out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

bool IsCa(X509* cert) {
  return (X509_get_extension_flags(cert) & kCaFlags) == kCaFlags;
}

bool MaySignCerts(X509* cert) {
  uint32_t ku = X509_get_key_usage(cert); // all bits when the extension is absent
  return (ku & KU_KEY_CERT_SIGN) != 0;
}

// Hashes the whole DER SubjectPublicKeyInfo, algorithm included, not just the key bits.
bool SpkiDigest(X509* cert, uint8_t out[32]) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  uint8_t* der = nullptr;
  int len = pub ? i2d_X509_PUBKEY(pub, &der) : -1;
  if (len <= 0) {
    ERR_clear_error();
    return false;
  }
  Crypto::Sha256(der, static_cast<size_t>(len), out);
  OPENSSL_free(der);
  return true;
}

// Uses the stored length, so a zero byte inside a name stays in the string and cannot make it
// compare as a shorter one.
std::string Asn1Text(const ASN1_STRING* s) {
  if (!s)
    return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The issuing-CA rules shared by issuers and bridges (name constraints bind it to the tenant).
std::string CheckIssuingCa(X509* cert, const TrustAnchor& anchor) {
  // X509_get_pathlen gives -1 when there is no limit, so an absent pathlen is refused too. Zero
  // means the CA can issue leaves but no further CAs.
  if (X509_get_pathlen(cert) != 0)
    return "an issuing CA must have pathlen 0";
  int idx = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
  if (idx < 0 || !X509_EXTENSION_get_critical(X509_get_ext(cert, idx)))
    return "name constraints must be critical";
  int crit = 0;
  bssl::UniquePtr<NAME_CONSTRAINTS> nc(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &crit, nullptr)));
  ERR_clear_error();
  if (!nc)
    return "name constraints do not parse";
  std::vector<std::string> permitted;
  for (size_t i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    const GENERAL_SUBTREE* st = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i);
    if (st && st->base && st->base->type == GEN_DNS)
      permitted.push_back(Asn1Text(st->base->d.dNSName));
  }
  std::vector<std::string> expected = TenantDnsSubtrees(anchor.tenantId);
  // Both lists are sorted because the order inside the certificate does not matter. A missing,
  // additional or repeated DNS subtree makes them differ.
  std::sort(permitted.begin(), permitted.end());
  std::sort(expected.begin(), expected.end());
  if (permitted != expected)
    return "permitted DNS subtrees are not exactly the tenant's";
  return {};
}

} // namespace

// Callers index the result: [0] is the suffix of host names, [1] the full service name. For tenant
// "t1" these are ".v2-t1" plus the hosts suffix and "t1" plus the identity suffix.
std::vector<std::string> TenantDnsSubtrees(std::string_view tenantId) {
  std::string t(tenantId);
  return {".v2-" + t + std::string(HostsDomainSuffix()), t + std::string(IdentityDomainSuffix())};
}

// Checks one link: names match, the issuer is a CA allowed to sign certificates, and its key
// verifies the signature. Validity dates are not looked at. Passing the same certificate twice
// tests for self-signing.
bool IsSignedBy(X509* cert, X509* issuer) {
  bool ok = cert && issuer &&
            X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(issuer)) == 0 &&
            IsCa(issuer) && MaySignCerts(issuer);
  if (ok) {
    bssl::UniquePtr<EVP_PKEY> key(X509_get_pubkey(issuer));
    ok = key && X509_verify(cert, key.get()) == 1;
  }
  ERR_clear_error();
  return ok;
}

std::string CheckAnchorRules(const TrustAnchor& anchor, uint64_t nowMicros,
                             std::string_view compiledRootPem) {
  bssl::UniquePtr<X509> cert = ParseDer(anchor.certDer);
  if (!cert)
    return "certificate does not parse";
  uint8_t digest[32];
  // Ties the record to its certificate. The length is tested first because the comparison reads 32
  // bytes.
  if (anchor.spkiSha256.size() != 32 || !SpkiDigest(cert.get(), digest) ||
      !Crypto::ConstantTimeEqual(digest, anchor.spkiSha256.data(), 32))
    return "spkiSha256 is not the certificate's";
  if (!IsCa(cert.get()))
    return "not a CA certificate";
  time_t t = static_cast<time_t>(nowMicros / 1000000);
  const ASN1_TIME* nb = X509_get0_notBefore(cert.get());
  const ASN1_TIME* na = X509_get0_notAfter(cert.get());
  bool notYet = nb && X509_cmp_time(nb, &t) > 0;
  // X509_cmp_time returns 0 when it cannot read the time, so an unreadable end date counts as
  // ended.
  bool ended = !na || X509_cmp_time(na, &t) <= 0;
  ERR_clear_error();
  if (notYet || ended)
    return "certificate is not valid now";
  if (anchor.kind == "root") {
    if (!IsSignedBy(cert.get(), cert.get()))
      return "a root must be self-signed";
    return {};
  }
  if (anchor.kind != "issuer" && anchor.kind != "bridge")
    return "unknown kind";
  std::string reason = CheckIssuingCa(cert.get(), anchor);
  if (!reason.empty())
    return reason;
  if (anchor.kind == "bridge") {
    // A bridge hangs under the compiled root, not under a root from the tenant's own records, so
    // without that root no bridge can pass.
    bssl::UniquePtr<X509> root = FirstPemCert(compiledRootPem);
    if (!root)
      return "no compiled Broker Root to check a bridge against";
    if (!IsSignedBy(cert.get(), root.get()))
      return "a bridge must be signed by the compiled Broker Root";
  }
  return {};
}

// Records for another tenant or usage, revoked or out of their time window are skipped silently;
// those that fail a rule are listed in unusable with the reason.
TenantAnchors BuildTenantAnchors(std::string_view tenantId, std::string_view usage,
                                 const std::vector<AnchorSnapshot>& anchors, uint64_t nowMicros,
                                 std::string_view compiledRootPem) {
  TenantAnchors out;
  out.tenantId = std::string(tenantId);
  out.usage = std::string(usage);
  // record points into the caller's anchors, which outlive these local lists.
  struct Filed {
    bssl::UniquePtr<X509> cert;
    const TrustAnchor* record;
  };
  std::vector<Filed> roots, issuers, bridges;
  for (const auto& snap : anchors) {
    const TrustAnchor& a = snap.record;
    if (a.tenantId != tenantId)
      continue;
    if (std::find(a.usages.begin(), a.usages.end(), usage) == a.usages.end())
      continue;
    if (a.status == "revoked")
      continue;
    // The record's start may lie ahead of now by up to the skew allowance; its end gets none, so
    // notAfter equal to now is already over. The certificate's own dates are checked separately in
    // CheckAnchorRules.
    if (a.notBefore > nowMicros + kClockSkewAllowance)
      continue;
    if (a.notAfter <= nowMicros)
      continue;
    std::string reason = CheckAnchorRules(a, nowMicros, compiledRootPem);
    if (!reason.empty()) {
      out.unusable.push_back(a.anchorId + ": " + reason);
      continue;
    }
    Filed f{ParseDer(a.certDer), &a};
    if (a.kind == "root")
      roots.push_back(std::move(f));
    else if (a.kind == "issuer")
      issuers.push_back(std::move(f));
    else
      bridges.push_back(std::move(f));
  }
  out.roots = roots.size();
  // Issuers wait until all roots are collected, so the order of the records does not matter. An
  // issuer signed by two listed roots gives two chains but counts once.
  for (const auto& issuer : issuers) {
    bool matched = false;
    for (const auto& root : roots) {
      if (IsSignedBy(issuer.cert.get(), root.cert.get())) {
        out.chains.push_back(
            {issuer.record->certDer, root.record->certDer, issuer.record->anchorId});
        matched = true;
      }
    }
    if (matched)
      ++out.issuers;
    else
      out.unusable.push_back(issuer.record->anchorId + ": not under a usable listed root");
  }
  bssl::UniquePtr<X509> compiledRoot = FirstPemCert(compiledRootPem);
  // Empty when the compiled root does not parse, but then CheckAnchorRules has refused every
  // bridge and the loop below has nothing to do.
  Bytes compiledDer = DerOf(compiledRoot.get());
  for (const auto& bridge : bridges) {
    out.chains.push_back({bridge.record->certDer, compiledDer, bridge.record->anchorId});
    ++out.bridges;
  }
  return out;
}

// Answers "cert_name" for any mismatch, without saying which. An empty expectedLabel accepts any
// host label of the tenant.
std::string CheckCertName(X509* leaf, std::string_view tenantId, std::string_view usage,
                          std::string_view expectedLabel) {
  const std::string kFail = "cert_name";
  if (!leaf)
    return kFail;
  std::vector<std::string> subtrees = TenantDnsSubtrees(tenantId);
  if (usage == "service") {
    const std::string& host = subtrees[1];
    // The flag keeps the subject's common name from standing in for a missing DNS name. Errors
    // come back negative, so only 1 passes.
    int r = X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                            nullptr);
    ERR_clear_error();
    return r == 1 ? std::string() : kFail;
  }
  if (usage != "hosts")
    return kFail;

  bssl::UniquePtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  std::vector<std::string> dns;
  size_t others = 0;
  for (size_t i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS)
      dns.push_back(Asn1Text(gn->d.dNSName));
    else if (gn->type == GEN_URI || gn->type == GEN_IPADD || gn->type == GEN_EMAIL)
      ++others;
  }
  // Exactly one DNS name, with no URI, IP or e-mail name beside it, leaves no doubt about which
  // host is meant.
  if (others != 0 || dns.size() != 1)
    return kFail;
  const std::string& name = dns[0];
  const std::string& suffix = subtrees[0];
  if (name.size() < suffix.size() ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return kFail;
  // What precedes the tenant suffix is the host label: "<uuid>.v2-<tenant>..." leaves "<uuid>".
  // Further labels in front would stay in this text and fail the UUID test.
  std::string label = name.substr(0, name.size() - suffix.size());
  if (!IsLowerUuidText(label))
    return kFail;
  char cn[256] = {};
  X509_NAME* subject = X509_get_subject_name(leaf);
  int len = subject ? X509_NAME_get_text_by_NID(subject, NID_commonName, cn, 256) : -1;
  ERR_clear_error();
  // UUID text is 36 characters (32 digits and 4 hyphens), and the common name must repeat the
  // label exactly.
  if (len != 36 || std::memcmp(cn, label.data(), 36) != 0)
    return kFail;
  if (!expectedLabel.empty() && label != expectedLabel)
    return kFail;
  return {};
}

// One matching chain is enough. leafExpired may be null and is only ever set to true, so the
// caller must clear it beforehand.
std::string VerifyAgainstTenantAnchors(X509* leaf, const TenantAnchors& anchors, uint64_t nowMicros,
                                       bool* leafExpired) {
  const std::string kFail = "not_tenant_anchor";
  if (!leaf)
    return kFail;
  for (const auto& chain : anchors.chains) {
    bssl::UniquePtr<X509> inter = ParseDer(chain.intermediate);
    bssl::UniquePtr<X509> root = ParseDer(chain.root);
    if (!inter || !root)
      continue;
    // Skips chains whose intermediate did not issue this leaf, so the expiry flag below can come
    // only from a chain that did.
    if (!IsSignedBy(leaf, inter.get()))
      continue;
    // A fresh store holding just this root keeps system roots and other tenants' anchors out of
    // the path.
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    bssl::UniquePtr<STACK_OF(X509)> untrusted(sk_X509_new_null());
    bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), root.get()) != 1 ||
        !bssl::PushToStack(untrusted.get(), bssl::UpRef(inter)) ||
        X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    // Verification uses the caller's time, cut from microseconds to seconds, not the system clock.
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(nowMicros / 1000000));
    bool verified = X509_verify_cert(ctx.get()) == 1;
    if (verified) {
      STACK_OF(X509)* got = X509_STORE_CTX_get0_chain(ctx.get());
      // The path built must be leaf, this intermediate, this root, and nothing else.
      bool exact = got && sk_X509_num(got) == 3 &&
                   X509_cmp(sk_X509_value(got, 1), inter.get()) == 0 &&
                   X509_cmp(sk_X509_value(got, 2), root.get()) == 0;
      ERR_clear_error();
      if (exact)
        return {};
      continue;
    }
    int err = X509_STORE_CTX_get_error(ctx.get());
    // Depth 0 is the leaf, so an out-of-date CA does not set the flag. A leaf that is not valid
    // yet sets it as well.
    if (X509_STORE_CTX_get_error_depth(ctx.get()) == 0 &&
        (err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED) && leafExpired)
      *leafExpired = true;
    ERR_clear_error();
  }
  return kFail;
}

} // namespace Quorvane::Transport::Trust
