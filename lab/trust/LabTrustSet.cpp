/*
 * Turns a directory of keys and certificates into the lab's signing side, then issues host
 * certificates, tenant CAs and signed trust records with it. Load builds the set, and hands it out
 * just when the files parse and the public halves equal those compiled into the build. The issuing
 * methods fill gaps in a CertSpec and sign with a loaded intermediate, the root or a given tenant
 * root. Records go from AnchorFor or a list spec through an encoder to Sign. An unusable directory
 * gives nullopt, while failures in signing, SPKI encoding or file writing throw.
 */
#include "lab/trust/LabTrustSet.h"

#include "transport/crypto/Crypto.h"
#include "transport/trust/CompiledTrust.h"

#include <openssl/bio.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

namespace Quorvane::Lab {
namespace fs = std::filesystem;
using Transport::Trust::SignedRecord;
using Transport::Trust::TrustAnchor;

namespace {

// An empty file gives an empty string; nullopt means the file could not be opened.
std::optional<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<Cert> LoadCert(const fs::path& p) {
  auto text = ReadText(p);
  if (!text)
    return std::nullopt;
  // The BIO reads from text without copying it, so text must outlive it; declared earlier, it is
  // destroyed later.
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  Cert c;
  c.x509.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in the thread's OpenSSL error queue, which a later, unrelated
  // call could otherwise report as its own.
  ERR_clear_error();
  if (!c.x509)
    return std::nullopt;
  return c;
}

std::optional<KeyPair> LoadKey(const fs::path& p) {
  auto text = ReadText(p);
  if (!text)
    return std::nullopt;
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  KeyPair k;
  k.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!k.key)
    return std::nullopt;
  return k;
}

// Text without a newline is taken whole, because substr accepts npos as its length. Trailing
// carriage returns and spaces go, so ".hosts.quorvane.test \r\n" gives ".hosts.quorvane.test";
// leading blanks stay.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

} // namespace

fs::path LabTrustSet::DefaultDir() {
  return QV_LAB_TRUST_DIR;
}

// All ten files are read before any is judged, so one that is missing or does not parse gives
// nullopt and no half-filled set gets out.
std::optional<LabTrustSet> LabTrustSet::Load(const fs::path& dir) {
  fs::path pub = dir / "public", priv = dir / "private";
  auto root = LoadCert(pub / "root.pem");
  auto legacy = LoadCert(priv / "legacy-intermediate.pem");
  auto v2 = LoadCert(priv / "v2-intermediate.pem");
  auto rootKey = LoadKey(priv / "root.key");
  auto legacyKey = LoadKey(priv / "legacy-intermediate.key");
  auto v2Key = LoadKey(priv / "v2-intermediate.key");
  auto anchorKey = LoadKey(priv / "anchor-signing.key");
  auto listKey = LoadKey(priv / "trust-list-signing.key");
  auto hosts = ReadText(pub / "hosts-suffix.txt");
  auto identity = ReadText(pub / "identity-suffix.txt");
  if (!root || !legacy || !v2 || !rootKey || !legacyKey || !v2Key || !anchorKey || !listKey ||
      !hosts || !identity)
    return std::nullopt;

  LabTrustSet set;
  set.root_ = std::move(*root);
  set.legacy_ = std::move(*legacy);
  set.v2_ = std::move(*v2);
  set.rootKey_ = std::move(*rootKey);
  set.legacyKey_ = std::move(*legacyKey);
  set.v2Key_ = std::move(*v2Key);
  set.anchorKey_ = std::move(*anchorKey);
  set.listKey_ = std::move(*listKey);
  set.hostsSuffix_ = FirstLine(*hosts);
  set.identitySuffix_ = FirstLine(*identity);

  // Only a set whose public halves are the ones compiled in is of any use to the lab.
  auto anchorSpki = set.anchorKey_.SpkiDer();
  auto listSpki = set.listKey_.SpkiDer();
  auto compiledAnchor = Transport::Trust::CompiledAnchorSigningKey();
  auto compiledList = Transport::Trust::CompiledTrustListSigningKey();
  // The root is compared as PEM text re-encoded from the parsed certificate, so the compiled text
  // must have that same form. The four-iterator std::equal also compares lengths, so a key that is
  // just a prefix of the compiled one does not match.
  if (set.root_.Pem() != Transport::Trust::CompiledRootPem() ||
      !std::equal(anchorSpki.begin(), anchorSpki.end(), compiledAnchor.begin(),
                  compiledAnchor.end()) ||
      !std::equal(listSpki.begin(), listSpki.end(), compiledList.begin(), compiledList.end()) ||
      set.hostsSuffix_ != Transport::Trust::HostsDomainSuffix() ||
      set.identitySuffix_ != Transport::Trust::IdentityDomainSuffix())
    return std::nullopt;
  return set;
}

// The suffix brings its own leading dot. With ".hosts.quorvane.test", machine "AB-CD" and tenant
// "t" give "ab-cd.v2-t.hosts.quorvane.test"; the tenant id keeps its case.
std::string LabTrustSet::V2HostName(const std::string& machineId,
                                    const std::string& tenantId) const {
  return Lower(machineId) + ".v2-" + tenantId + hostsSuffix_;
}

HostIdentity LabTrustSet::IssueHost(const CertSpec& spec, const Cert& issuer,
                                    const KeyPair& issuerKey, std::vector<const Cert*> chain) {
  HostIdentity id;
  id.key = NewEcKey();
  id.leaf = IssueCert(spec, id.key, &issuer, issuerKey);
  for (const Cert* c : chain) {
    Cert copy;
    // Takes another reference to the same X509 object, so the identity can outlive the set, and a
    // change to that object would show in both.
    copy.x509 = bssl::UpRef(c->x509);
    id.chain.push_back(std::move(copy));
  }
  return id;
}

HostIdentity LabTrustSet::IssueLegacyHost(const std::string& machineId,
                                          const std::string& tenantText, CertSpec base) const {
  if (base.commonName.empty())
    base.commonName = machineId;
  // A caller's URI or DNS name replaces the tenant URI altogether: with just a DNS name given, the
  // leaf carries no tenant URI.
  if (base.uris.empty() && base.dnsNames.empty())
    base.uris = {"quorvane:tenant:" + tenantText};
  return IssueHost(base, legacy_, legacyKey_, {&legacy_});
}

HostIdentity LabTrustSet::IssueV2Host(const std::string& machineId, const std::string& tenantId,
                                      CertSpec base) const {
  if (base.commonName.empty())
    base.commonName = machineId;
  // Only DNS names count here, unlike for a legacy host: a caller who gives just URIs still gets
  // the V2 name.
  if (base.dnsNames.empty())
    base.dnsNames = {V2HostName(machineId, tenantId)};
  return IssueHost(base, v2_, v2Key_, {&v2_});
}

CertSpec LabTrustSet::TenantIssuerSpec(const std::string& tenantId, const std::string& name) const {
  CertSpec s;
  s.commonName = name;
  s.organization = "Quorvane Lab Tenant";
  s.isCa = true;
  s.pathLen = 0;
  s.notAfterOffset = 365LL * 86400;
  // For tenant "t" and the generated suffixes these are ".v2-t.hosts.quorvane.test", which covers
  // that tenant's V2HostName results, and "t.id.quorvane.test".
  s.permittedDnsSubtrees = {".v2-" + tenantId + hostsSuffix_, tenantId + identitySuffix_};
  return s;
}

TenantCa LabTrustSet::MakeTenantRoot(const std::string& name) {
  TenantCa ca;
  ca.key = NewEcKey();
  CertSpec s;
  s.commonName = name;
  s.organization = "Quorvane Lab Tenant";
  s.isCa = true;
  s.notAfterOffset = 2LL * 365 * 86400;
  // A null issuer with the CA's own key makes the certificate self-signed, so this root has no
  // link to the compiled one.
  ca.cert = IssueCert(s, ca.key, nullptr, ca.key);
  return ca;
}

TenantCa LabTrustSet::MakeTenantIssuer(const std::string& tenantId, const TenantCa& root) const {
  TenantCa ca;
  ca.key = NewEcKey();
  ca.cert =
      IssueCert(TenantIssuerSpec(tenantId, "Tenant Issuing CA"), ca.key, &root.cert, root.key);
  return ca;
}

// Uses the same constraints as MakeTenantIssuer, but signs with the lab root. The V2 intermediate
// could not take that place, as its path length of 0 allows no CA below it.
TenantCa LabTrustSet::MakeBridge(const std::string& tenantId) const {
  TenantCa ca;
  ca.key = NewEcKey();
  ca.cert = IssueCert(TenantIssuerSpec(tenantId, "Tenant Bridge CA"), ca.key, &root_, rootKey_);
  return ca;
}

TrustAnchor LabTrustSet::AnchorFor(const Cert& caCert, const std::string& anchorId,
                                   const std::string& tenantId, const std::string& kind,
                                   uint64_t issuedAt) {
  TrustAnchor a;
  a.anchorId = anchorId;
  a.tenantId = tenantId;
  a.usages = {"hosts"};
  a.kind = kind;
  a.certDer = caCert.Der();
  // Starting from null makes OpenSSL allocate the buffer, which OPENSSL_free must release once the
  // digest is taken.
  uint8_t* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(caCert.x509.get()), &spki);
  if (len <= 0)
    throw std::runtime_error("lab trust: spki");
  a.spkiSha256.resize(32);
  Transport::Crypto::Sha256(spki, static_cast<size_t>(len), a.spkiSha256.data());
  OPENSSL_free(spki);
  // Times are in microseconds: valid from one hour (3,600,000,000) before issuedAt until 365 days
  // after it. The subtraction is unsigned, so issuedAt must be at least one hour or notBefore
  // wraps to a huge value.
  a.notBefore = issuedAt - 3600ULL * 1000000;
  a.notAfter = issuedAt + 365ULL * 86400 * 1000000;
  a.status = "active";
  a.issuedAt = issuedAt;
  return a;
}

Bytes LabTrustSet::Sign(const KeyPair& key, const Bytes& message) {
  uint8_t digest[32];
  Transport::Crypto::Sha256(message.data(), message.size(), digest);
  const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(key.key.get());
  Bytes sig(ECDSA_size(ec));
  unsigned int len = 0;
  if (!ec || ECDSA_sign(0, digest, sizeof digest, sig.data(), &len, ec) != 1)
    throw std::runtime_error("lab trust: sign");
  // A DER-encoded ECDSA signature varies in length; the buffer starts at the maximum size, and the
  // unused tail must not go into the record.
  sig.resize(len);
  return sig;
}

// The returned bytes are the very ones signed. Changing a field means encoding and signing again.
SignedRecord LabTrustSet::SignAnchor(const TrustAnchor& anchor) const {
  Bytes rec = EncodeTrustAnchor(anchor);
  return {rec, Sign(anchorKey_, rec)};
}

SignedRecord LabTrustSet::SignTrustList(const TrustListSpec& spec) const {
  Bytes rec = EncodeTrustList(spec);
  return {rec, Sign(listKey_, rec)};
}

// The hosts issued by IssueLegacyHost and IssueV2Host carry one intermediate here and no root,
// which the peer must already hold.
std::string HostIdentity::ChainPem() const {
  std::string pem = leaf.Pem();
  for (const auto& c : chain)
    pem += c.Pem();
  return pem;
}

// The digest covers the public key alone, so a new certificate for the same key keeps it.
std::array<uint8_t, 32> HostIdentity::SpkiSha256() const {
  std::array<uint8_t, 32> out{};
  uint8_t* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf.x509.get()), &spki);
  if (len <= 0)
    throw std::runtime_error("lab trust: leaf spki");
  Transport::Crypto::Sha256(spki, static_cast<size_t>(len), out.data());
  OPENSSL_free(spki);
  return out;
}

HostIdentity::Files HostIdentity::WriteFiles(const fs::path& dir, const std::string& stem) const {
  fs::create_directories(dir);
  Files f{dir / (stem + ".pem"), dir / (stem + ".key")};
  auto write = [](const fs::path& p, const std::string& text, bool secret) {
    // Opening creates or empties the file, and the mode is narrowed before any key text is written
    // to it.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (secret)
      ::chmod(p.c_str(), 0600);
    out << text;
    // Closing flushes the buffer, so a write that fails only at that point, such as on a full
    // disk, is still seen by the check below.
    out.close();
    if (!out.good())
      throw std::runtime_error("lab trust: write " + p.string());
  };
  write(f.certPem, ChainPem(), false);
  write(f.keyPem, key.PrivatePem(), true);
  return f;
}

} // namespace Quorvane::Lab
