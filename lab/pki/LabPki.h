#pragma once
// Test PKI made at run time for the lab and the tests: P-256 keys and X.509 certificates signed
// with BoringSSL. Nothing here is ever committed as a file; every run makes fresh material.

#include <openssl/base.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Quorvane::Lab {

struct KeyPair {
  bssl::UniquePtr<EVP_PKEY> key;

  std::string PrivatePem() const; // PKCS#8
  std::string PublicPem() const;  // SubjectPublicKeyInfo
  std::vector<uint8_t> SpkiDer() const;
  std::vector<uint8_t> PrivateDer() const; // PKCS#8
};

KeyPair NewEcKey();

struct CertSpec {
  std::string commonName;
  std::string organization;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  std::vector<std::string> uris;
  bool isCa = false;
  int pathLen = -1; // -1: no limit
  // Validity relative to now, in seconds.
  int64_t notBeforeOffset = -3600;
  int64_t notAfterOffset = 30 * 86400;
  uint64_t serial = 0;                           // 0: random
  std::vector<std::string> permittedDnsSubtrees; // name constraints on a CA
  std::vector<std::string> excludedDnsSubtrees;
  std::vector<std::string> permittedIpSubtrees; // "addr/mask", e.g. "10.0.0.0/255.0.0.0"
  bool nameConstraintsCritical = true;
  bool serverAuth = true;
  bool clientAuth = false;
};

struct Cert {
  bssl::UniquePtr<X509> x509;

  std::string Pem() const;
  std::vector<uint8_t> Der() const;
};

// Signs subjectKey's certificate with issuerKey; issuer null makes a self-signed certificate.
Cert IssueCert(const CertSpec& spec, const KeyPair& subjectKey, const Cert* issuer,
               const KeyPair& issuerKey);

// A CA and a server certificate for localhost, 127.0.0.1 and ::1.
struct LoopbackPki {
  KeyPair caKey;
  Cert ca;
  KeyPair serverKey;
  Cert server;

  struct Files {
    std::filesystem::path caPem, serverPem, serverKeyPem;
  };
  // Writes the PEM files (key files mode 0600) into dir and returns their paths.
  Files WriteFiles(const std::filesystem::path& dir) const;
};

LoopbackPki MakeLoopbackPki(const std::string& name = "Quorvane Lab");

} // namespace Quorvane::Lab
