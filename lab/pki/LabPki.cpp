/*
 * Builds P-256 keys and X.509 v3 certificates in memory and turns them into PEM or DER. IssueCert
 * does the main work: it fills a certificate from a CertSpec, adds extensions as text values
 * through AddExt, and signs last. MakeLoopbackPki calls it for a self-signed CA and then for a
 * server certificate under that CA, and WriteFiles puts the PEM texts on disk. Checked steps that
 * fail throw through Require.
 */
#include "lab/pki/LabPki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/err.h>
#include <openssl/mem.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>
#include <sys/stat.h>

namespace Quorvane::Lab {
namespace {

// Clears BoringSSL's per-thread error queue before throwing, so a stale entry is not blamed on a
// later call.
void Require(bool ok, const char* what) {
  if (!ok) {
    ERR_clear_error();
    throw std::runtime_error(std::string("lab pki: ") + what);
  }
}

std::string BioText(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t len = 0;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// With a null issuer the certificate acts as its own issuer. Values such as "hash" and "keyid"
// read the certificates in the context, so the public key must be set before the call.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  Require(ext != nullptr, "extension");
  Require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

} // namespace

KeyPair NewEcKey() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  Require(ec && EC_KEY_generate_key(ec.get()) == 1, "generate key");
  KeyPair kp;
  kp.key.reset(EVP_PKEY_new());
  // On success the EVP_PKEY owns the EC_KEY, hence release(). The && stops before release() when
  // kp.key is null, so ec still frees it.
  Require(kp.key && EVP_PKEY_assign_EC_KEY(kp.key.get(), ec.release()) == 1, "wrap key");
  return kp;
}

std::string KeyPair::PrivatePem() const {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1,
          "private pem");
  return BioText(bio.get());
}

std::string KeyPair::PublicPem() const {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_PUBKEY(bio.get(), key.get()) == 1, "public pem");
  return BioText(bio.get());
}

std::vector<uint8_t> KeyPair::SpkiDer() const {
  uint8_t* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it must go back through OPENSSL_free
  // after the copy.
  int len = i2d_PUBKEY(key.get(), &der);
  Require(len > 0, "spki der");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> KeyPair::PrivateDer() const {
  bssl::ScopedCBB cbb;
  uint8_t* der = nullptr;
  size_t len = 0;
  // Capacity 0 still gives a growable buffer. CBB_finish hands that buffer to der, so it is freed
  // by hand below.
  Require(CBB_init(cbb.get(), 0) == 1 && EVP_marshal_private_key(cbb.get(), key.get()) == 1 &&
              CBB_finish(cbb.get(), &der, &len) == 1,
          "private der");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string Cert::Pem() const {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  Require(PEM_write_bio_X509(bio.get(), x509.get()) == 1, "cert pem");
  return BioText(bio.get());
}

std::vector<uint8_t> Cert::Der() const {
  uint8_t* der = nullptr;
  int len = i2d_X509(x509.get(), &der);
  Require(len > 0, "cert der");
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Cert IssueCert(const CertSpec& spec, const KeyPair& subjectKey, const Cert* issuer,
               const KeyPair& issuerKey) {
  Cert c;
  c.x509.reset(X509_new());
  X509* x = c.x509.get();
  Require(x && X509_set_version(x, X509_VERSION_3) == 1, "version");

  uint64_t serial = spec.serial;
  // The shift clears the top bit and the OR sets the lowest: eight 0xFF bytes become
  // 0x7FFFFFFFFFFFFFFF, and a random zero becomes 1. A non-zero spec.serial is used unchanged.
  if (serial == 0) {
    RAND_bytes(reinterpret_cast<uint8_t*>(&serial), sizeof serial);
    serial = (serial >> 1) | 1; // positive and non-zero
  }
  bssl::UniquePtr<BIGNUM> bn(BN_new());
  Require(bn && BN_set_u64(bn.get(), serial) == 1, "serial");
  Require(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr, "serial asn1");

  Require(X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeOffset) != nullptr, "notBefore");
  Require(X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterOffset) != nullptr, "notAfter");

  X509_NAME* name = X509_get_subject_name(x);
  if (!spec.organization.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const uint8_t*>(spec.organization.c_str()), -1, -1,
                               0);
  }
  if (!spec.commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const uint8_t*>(spec.commonName.c_str()), -1, -1,
                               0);
  }
  // A self-signed certificate copies its own subject here, so the subject must be complete by now.
  Require(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x509.get()) : name) == 1,
          "issuer name");
  Require(X509_set_pubkey(x, subjectKey.key.get()) == 1, "pubkey");

  X509* issuerCert = issuer ? issuer->x509.get() : nullptr;
  if (spec.isCa) {
    std::string bc = "critical,CA:TRUE";
    // A pathLen of 0 yields "critical,CA:TRUE,pathlen:0"; a negative value leaves the limit out.
    if (spec.pathLen >= 0)
      bc += ",pathlen:" + std::to_string(spec.pathLen);
    AddExt(x, issuerCert, NID_basic_constraints, bc);
    AddExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    std::string eku;
    // Both flags give "serverAuth,clientAuth"; with neither set, the extension is left out.
    if (spec.serverAuth)
      eku = "serverAuth";
    if (spec.clientAuth)
      eku += eku.empty() ? "clientAuth" : ",clientAuth";
    if (!eku.empty())
      AddExt(x, issuerCert, NID_ext_key_usage, eku);
  }
  // "hash" derives the identifier from the public key set above. The authority identifier below
  // copies the issuer's, which IssueCert puts in each certificate it makes; "always" turns a
  // missing one into an error.
  AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer)
    AddExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");

  std::string san;
  auto append = [&san](const std::string& item) { san += (san.empty() ? "" : ",") + item; };
  for (const auto& d : spec.dnsNames)
    append("DNS:" + d);
  for (const auto& ip : spec.ipAddresses)
    append("IP:" + ip);
  for (const auto& u : spec.uris)
    append("URI:" + u);
  if (!san.empty())
    AddExt(x, issuerCert, NID_subject_alt_name, san);

  std::string nc;
  for (const auto& d : spec.permittedDnsSubtrees)
    nc += ",permitted;DNS:" + d;
  for (const auto& ip : spec.permittedIpSubtrees)
    nc += ",permitted;IP:" + ip;
  for (const auto& d : spec.excludedDnsSubtrees)
    nc += ",excluded;DNS:" + d;
  if (!nc.empty()) {
    // Each entry starts with a comma: one DNS entry gives "critical,permitted;DNS:hosts.lab.test",
    // while the non-critical form drops that first comma.
    nc = spec.nameConstraintsCritical ? "critical" + nc : nc.substr(1);
    AddExt(x, issuerCert, NID_name_constraints, nc);
  }

  // The signature covers the fields and extensions set above, so changing them after this line
  // would invalidate it.
  Require(X509_sign(x, issuerKey.key.get(), EVP_sha256()) > 0, "sign");
  return c;
}

LoopbackPki MakeLoopbackPki(const std::string& name) {
  LoopbackPki pki;
  pki.caKey = NewEcKey();
  CertSpec ca;
  ca.commonName = name + " CA";
  ca.organization = name;
  ca.isCa = true;
  ca.notAfterOffset = 365 * 86400;
  // The CA must exist before the server certificate, which takes its issuer name and authority key
  // identifier from it.
  pki.ca = IssueCert(ca, pki.caKey, nullptr, pki.caKey);

  pki.serverKey = NewEcKey();
  CertSpec server;
  server.commonName = "localhost";
  server.organization = name;
  server.dnsNames = {"localhost"};
  server.ipAddresses = {"127.0.0.1", "::1"};
  pki.server = IssueCert(server, pki.serverKey, &pki.ca, pki.caKey);
  return pki;
}

LoopbackPki::Files LoopbackPki::WriteFiles(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  Files f{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  auto write = [](const std::filesystem::path& p, const std::string& text, bool secret) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the stream, so a late write error such as a full disk shows up in the good()
    // check.
    out.close();
    Require(out.good(), "write pem file");
    if (secret)
      ::chmod(p.c_str(), 0600);
  };
  write(f.caPem, ca.Pem(), false);
  write(f.serverPem, server.Pem(), false);
  write(f.serverKeyPem, serverKey.PrivatePem(), true);
  return f;
}

} // namespace Quorvane::Lab
