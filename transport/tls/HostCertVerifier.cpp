/*
 * Decides whether a host's certificate may be accepted for an expected host name, tenant and
 * public key. Verify runs the checks in a fixed order and returns the first failure: chain,
 * validity dates, common name, tenant, key digest, then the revocation list. The chain step uses
 * either the tenant's own anchors or the PEM bundle, and reports a ChainKind that must agree with
 * the form of the tenant name. The free functions above it bring names, serials and keys into
 * comparable forms. Calls that can fail are followed by ERR_clear_error, because the library's
 * error queue is per thread and leftovers could mislead later TLS calls.
 */
#include "transport/tls/HostCertVerifier.h"

#include "transport/base/Clock.h"
#include "transport/base/Encoding.h"
#include "transport/base/Log.h"
#include "transport/crypto/Crypto.h"
#include "transport/trust/CompiledTrust.h"
#include "transport/trust/TrustCache.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#if !defined(OPENSSL_IS_BORINGSSL)
#error "BoringSSL required"
#endif

namespace Quorvane::Transport::Tls {
namespace {

constexpr char kTag[] = "TransportRace";
constexpr char kLegacyTenantPrefix[] = "quorvane:tenant:";

// Handles ASCII only, so the result doesn't depend on the locale and bytes above 127 pass through
// unchanged.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = LowerAscii(c);
  return out;
}

std::string CommonName(X509* cert) {
  char buf[256] = {};
  X509_NAME* subject = X509_get_subject_name(cert);
  int len = subject ? X509_NAME_get_text_by_NID(subject, NID_commonName, buf, 256) : -1;
  ERR_clear_error();
  // A missing subject, a missing name and an empty name all become an empty string, which
  // CnMatches refuses.
  if (len < 1)
    return {};
  return std::string(buf, static_cast<size_t>(len));
}

// skipEmpty decides what an empty entry becomes: dropped, or kept as "" so that a caller counting
// entries still sees it. An absent or undecodable extension gives an empty list.
std::vector<std::string> SanEntries(X509* cert, bool dns, bool uri, bool skipEmpty) {
  std::vector<std::string> out;
  bssl::UniquePtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  for (size_t i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    const ASN1_STRING* s = nullptr;
    if (dns && gn->type == GEN_DNS)
      s = gn->d.dNSName;
    else if (uri && gn->type == GEN_URI)
      s = gn->d.uniformResourceIdentifier;
    else
      continue;
    if (!s || ASN1_STRING_length(s) <= 0) {
      if (!skipEmpty)
        out.emplace_back();
      continue;
    }
    // Built from the stored length, so a NUL inside a name stays part of it and can't cut the name
    // short in a comparison.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

} // namespace

// Hashes the DER of the whole SubjectPublicKeyInfo, algorithm identifier included, so an expected
// digest must cover the same bytes. On false, out is left unwritten.
bool SpkiSha256(X509* cert, uint8_t out[32]) {
  if (!cert)
    return false;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  // With a null pointer i2d_X509_PUBKEY allocates the buffer itself, which is why it is released
  // with OPENSSL_free below. pub belongs to cert and is not freed.
  uint8_t* der = nullptr;
  int len = pub ? i2d_X509_PUBKEY(pub, &der) : -1;
  ERR_clear_error();
  if (len <= 0)
    return false;
  Crypto::Sha256(der, static_cast<size_t>(len), out);
  OPENSSL_free(der);
  return true;
}

// Returns lower-case hex without separators, such as "0a1b", or an empty string on failure.
std::string SerialHex(X509* cert) {
  const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
  if (!serial)
    return {};
  bssl::UniquePtr<BIGNUM> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) {
    ERR_clear_error();
    return {};
  }
  char* hex = BN_bn2hex(bn.get());
  if (!hex) {
    ERR_clear_error();
    return {};
  }
  std::string out = LowerText(hex);
  OPENSSL_free(hex);
  return out;
}

// Lets differently written ids compare equal: "AB-12" and "ab12" both become "ab12".
std::string NormalizeId(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '-')
      out += LowerAscii(c);
  return out;
}

bool CnMatches(std::string_view certCn, std::string_view expected) {
  // Without this, a certificate with no common name would match an empty expectation.
  if (certCn.empty())
    return false;
  return NormalizeId(certCn) == NormalizeId(expected);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return LowerText(a) == LowerText(b);
}

// Takes the part after the first colon, or the whole text if there is none: "acme:v2-0F0E" gives
// "v2-0f0e", while "acme" gives an empty string, which Verify treats as a legacy tenant. The
// prefix is tested before lower-casing, so "V2-" doesn't count.
std::string V2TenantForm(std::string_view tenant) {
  size_t colon = tenant.find(':');
  std::string_view part = colon == std::string_view::npos ? tenant : tenant.substr(colon + 1);
  if (!part.starts_with("v2-"))
    return {};
  return LowerText(part);
}

std::vector<std::string> SanDnsAndUris(X509* cert) {
  return SanEntries(cert, true, true, true);
}

std::vector<std::string> SanOfType(X509* cert, int type) {
  // Other name types aren't extracted, so asking for one yields an empty list.
  if (type != GEN_DNS && type != GEN_URI)
    return {};
  return SanEntries(cert, type == GEN_DNS, type == GEN_URI, false);
}

HostCertVerifier HostCertVerifier::WithCompiledTrust() {
  HostCertVerifier v;
  v.anchorPem = std::string(Trust::CompiledRootPem());
  std::array<uint8_t, 32> pin{};
  // Without a pin ClassifyLegacyChain can't return legacy, and then no legacy tenant passes
  // Verify.
  if (Trust::CompiledLegacyIssuerPin(pin))
    v.legacyIssuerPins.push_back(pin);
  return v;
}

// Expectations are mandatory: an empty expectTenant or a missing certSpki is a refusal, not a
// skipped check.
ErrorCode HostCertVerifier::Verify(X509* leaf, STACK_OF(X509) * peerChain) const {
  if (!leaf)
    return ErrorCode::cert_untrusted;
  const std::string v2Form = V2TenantForm(expectTenant);
  // An anchor set speaks for one tenant, so it is refused before any chain work when the expected
  // tenant is another one.
  if (anchors && Trust::ParseV2TenantId(v2Form) != anchors->tenantId) {
    Log::Write(kTag, "cert verify failed reason=cert_untrusted detail=anchors_for_other_tenant");
    return ErrorCode::cert_untrusted;
  }
  ChainKind kind = ChainKind::none;
  ErrorCode chain = VerifyChain(leaf, peerChain, kind);
  if (chain != ErrorCode::ok)
    return chain;

  const ASN1_TIME* nb = X509_get0_notBefore(leaf);
  const ASN1_TIME* na = X509_get0_notAfter(leaf);
  // X509_cmp_current_time is negative for a time already past and positive for one still to come.
  // A certificate that isn't valid yet is therefore reported as cert_expired too, as in
  // VerifyChain.
  bool expired = (na && X509_cmp_current_time(na) < 0) || (nb && X509_cmp_current_time(nb) > 0);
  ERR_clear_error();
  if (expired)
    return ErrorCode::cert_expired;

  std::string cn = CommonName(leaf);
  if (!CnMatches(cn, expectCN)) {
    Log::Write(kTag, "cert verify failed reason=cert_cn_mismatch cn=%s expected=%s", cn.c_str(),
               expectCN.c_str());
    return ErrorCode::cert_cn_mismatch;
  }
  if (expectTenant.empty()) {
    Log::Write(
        kTag, "cert verify failed reason=cert_tenant_mismatch expected=<none named by rendezvous>");
    return ErrorCode::cert_tenant_mismatch;
  }
  bool isV2 = !v2Form.empty();
  // A valid chain isn't enough: it must be of the kind the tenant's form calls for. This keeps a
  // legacy chain from vouching for a v2 tenant and the reverse, and ChainKind::none fits neither.
  if (kind != (isV2 ? ChainKind::v2 : ChainKind::legacy)) {
    Log::Write(kTag, "cert verify failed reason=cert_untrusted detail=%s",
               isV2 ? "v2_chain" : "legacy_chain");
    return ErrorCode::cert_untrusted;
  }
  if (isV2) {
    ErrorCode e = CheckV2HostName(leaf, v2Form);
    if (e != ErrorCode::ok)
      return e;
  } else {
    // The legacy form uses expectTenant in full and with its case unchanged: "acme" requires the
    // entry "quorvane:tenant:acme".
    std::string uri = kLegacyTenantPrefix + expectTenant;
    bool found = false;
    for (const auto& s : SanDnsAndUris(leaf))
      found = found || s == uri;
    if (!found) {
      Log::Write(kTag, "cert verify failed reason=cert_tenant_mismatch expected=%s", uri.c_str());
      return ErrorCode::cert_tenant_mismatch;
    }
  }
  if (!hasCertSpki) {
    Log::Write(
        kTag,
        "cert verify failed reason=cert_unexpected expected=<no certSpki named by rendezvous>");
    return ErrorCode::cert_unexpected;
  }
  uint8_t digest[32];
  if (!SpkiSha256(leaf, digest))
    return ErrorCode::cert_untrusted;
  // Ties the session to one key, so another certificate with the right names from the same issuer
  // is still refused.
  if (!Crypto::ConstantTimeEqual(digest, certSpki.data(), 32)) {
    Log::Write(kTag, "cert verify failed reason=cert_unexpected spki=%s",
               Encoding::HexEncode(digest, 32).c_str());
    return ErrorCode::cert_unexpected;
  }
  if (revoked.empty())
    return ErrorCode::ok;
  std::string serial = SerialHex(leaf);
  // Only the leaf's serial is looked up. Case is ignored but nothing else, so an entry written
  // "0a:1b" doesn't match the serial "0a1b".
  for (const auto& r : revoked) {
    if (EqualsIgnoreCase(serial, r)) {
      Log::Write(kTag, "cert verify failed reason=cert_revoked serial=%s", serial.c_str());
      return ErrorCode::cert_revoked;
    }
  }
  return ErrorCode::ok;
}

// Needs anchors to be set, which VerifyChain checks before calling. Both Trust checks return an
// empty value for success, and kind is set only once both have passed.
ErrorCode HostCertVerifier::VerifyTenantChain(X509* leaf, ChainKind& kind) const {
  if (!Trust::CheckCertName(leaf, anchors->tenantId, "hosts", "").empty()) {
    Log::Write(kTag, "cert verify failed reason=cert_tenant_mismatch detail=cert_name tenant=%s",
               anchors->tenantId.c_str());
    return ErrorCode::cert_tenant_mismatch;
  }
  bool expired = false;
  if (Trust::VerifyAgainstTenantAnchors(leaf, *anchors, SystemNowMicros(), &expired).empty()) {
    kind = ChainKind::v2;
    return ErrorCode::ok;
  }
  // Expiry gets its own code, so that an outdated chain can be told apart from one that doesn't
  // lead to the tenant's anchors.
  if (expired) {
    Log::Write(kTag, "cert verify failed reason=cert_expired detail=listed_chain");
    return ErrorCode::cert_expired;
  }
  Log::Write(kTag,
             "cert verify failed reason=cert_untrusted detail=not_tenant_anchor tenant=%s "
             "roots=%zu issuers=%zu bridges=%zu unusable=%zu",
             anchors->tenantId.c_str(), anchors->roots, anchors->issuers, anchors->bridges,
             anchors->unusable.size());
  return ErrorCode::cert_untrusted;
}

ErrorCode HostCertVerifier::VerifyChain(X509* leaf, STACK_OF(X509) * peerChain,
                                        ChainKind& kind) const {
  kind = ChainKind::none;
  // With tenant anchors neither peerChain nor anchorPem is consulted, and a failure there doesn't
  // fall back to the bundle.
  if (anchors)
    return VerifyTenantChain(leaf, kind);
  if (anchorPem.empty())
    return ErrorCode::cert_untrusted;

  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store)
    return ErrorCode::internal;
  int added = 0;
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(anchorPem.data(), static_cast<int>(anchorPem.size())));
  // Reads certificates until PEM_read_bio_X509 fails, which is also how the end of the bundle
  // shows. That normal end queues an error, hence the clearing after the loop. A block that can't
  // be read ends the loop as well, keeping those added before it.
  while (bio) {
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert)
      break;
    if (X509_STORE_add_cert(store.get(), cert.get()) == 1)
      ++added;
  }
  ERR_clear_error();
  if (!bio || added == 0) {
    Log::Write(kTag, "cert verify failed reason=anchor_pem_empty");
    return ErrorCode::cert_untrusted;
  }
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  // Only the store is a source of trust; peerChain just offers intermediates for building the
  // path.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, peerChain) != 1) {
    ERR_clear_error();
    return ErrorCode::internal;
  }
  if (X509_verify_cert(ctx.get()) == 1) {
    // Classifies the path the library built, not the list the peer sent. The result may be none
    // while this still returns ok; Verify then refuses it. The chain is borrowed from ctx and must
    // not be freed.
    kind = ClassifyLegacyChain(X509_STORE_CTX_get0_chain(ctx.get()));
    ERR_clear_error();
    return ErrorCode::ok;
  }
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  ErrorCode code = ErrorCode::cert_untrusted;
  if (err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED)
    code = ErrorCode::cert_expired;
  else if (err == X509_V_ERR_CERT_REVOKED)
    code = ErrorCode::cert_revoked;
  Log::Write(kTag, "cert verify failed reason=%s openssl_err=%d", ErrorCodeName(code), err);
  return code;
}

ChainKind HostCertVerifier::ClassifyLegacyChain(STACK_OF(X509) * chain) const {
  // Expects exactly leaf, issuer and root, at indexes 0, 1 and 2; a shorter or longer path has no
  // kind.
  if (!chain || sk_X509_num(chain) != 3)
    return ChainKind::none;
  X509* inter = sk_X509_value(chain, 1);
  X509* root = sk_X509_value(chain, 2);
  // The lookup returns the extension's index, or a negative number when it is absent, so index 0
  // counts as present.
  bool interNc = X509_get_ext_by_NID(inter, NID_name_constraints, -1) >= 0;
  bool rootNc = X509_get_ext_by_NID(root, NID_name_constraints, -1) >= 0;
  uint8_t digest[32];
  if (!SpkiSha256(inter, digest))
    return ChainKind::none;
  bool pinned = false;
  for (const auto& pin : legacyIssuerPins)
    pinned = Crypto::ConstantTimeEqual(digest, pin.data(), 32) || pinned;
  // The two kinds exclude each other: legacy needs a pinned issuer and no name constraints on
  // issuer or root, v2 a constrained issuer that isn't pinned. An issuer both pinned and
  // constrained ends up as none.
  if (pinned && !interNc && !rootNc)
    return ChainKind::legacy;
  if (interNc && !pinned)
    return ChainKind::v2;
  return ChainKind::none;
}

ErrorCode HostCertVerifier::CheckV2HostName(X509* leaf, const std::string& v2Form) const {
  // SanOfType keeps empty entries, so even a blank URI is enough to refuse the certificate.
  if (!SanOfType(leaf, GEN_URI).empty()) {
    Log::Write(kTag,
               "cert verify failed reason=cert_tenant_mismatch detail=v2_certificate_carries_uri");
    return ErrorCode::cert_tenant_mismatch;
  }
  // With expectCN "Host1", v2Form "v2-ab" and hostsSuffix ".hosts.test" this gives
  // "host1.v2-ab.hosts.test". The suffix is appended as it stands, so it must bring its own
  // leading dot and be lower-case, because the certificate's name is lower-cased before comparing.
  std::string expected = LowerText(expectCN) + "." + v2Form + hostsSuffix;
  std::vector<std::string> dns = SanOfType(leaf, GEN_DNS);
  // Exactly one DNS name is allowed, so a certificate can't also name a second host; blank entries
  // count towards the number.
  if (dns.size() != 1 || LowerText(dns[0]) != expected) {
    Log::Write(kTag, "cert verify failed reason=cert_tenant_mismatch expected=%s dns_names=%zu",
               expected.c_str(), dns.size());
    return ErrorCode::cert_tenant_mismatch;
  }
  return ErrorCode::ok;
}

} // namespace Quorvane::Transport::Tls
