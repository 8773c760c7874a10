/*
 * Issues certificates at run time and runs them through X509_verify_cert with a single CA in the
 * store. The tests cover chaining, host names, name constraints, expiry and the files from
 * WriteFiles. Verify returns the error code rather than a pass flag, so a test can name the exact
 * reason for a refusal.
 */
#include "lab/pki/LabPki.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstring>

namespace Quorvane::Lab {
namespace {

// Verifies leaf against ca with BoringSSL's own chain builder, optionally at a given time.
int Verify(const Cert& leaf, const Cert& ca, const char* host = nullptr) {
  bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.x509.get());
  bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  // The null argument means no intermediates, so leaf must be signed by ca directly.
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf.x509.get(), nullptr);
  if (host)
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host, strlen(host));
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(LabPkiTest, LoopbackServerChainsToItsCa) {
  LoopbackPki pki = MakeLoopbackPki();
  EXPECT_EQ(Verify(pki.server, pki.ca, "localhost"), X509_V_OK);
  EXPECT_NE(Verify(pki.server, pki.ca, "example.test"), X509_V_OK);
  // This CA has its own key and subject name, so it cannot anchor the first server certificate.
  LoopbackPki other = MakeLoopbackPki("Other");
  EXPECT_NE(Verify(pki.server, other.ca), X509_V_OK);
}

TEST(LabPkiTest, ExpiredAndNameConstrainedCertificatesAreRefused) {
  KeyPair caKey = NewEcKey();
  CertSpec caSpec;
  caSpec.commonName = "Constrained CA";
  caSpec.isCa = true;
  caSpec.permittedDnsSubtrees = {"hosts.lab.test"};
  Cert ca = IssueCert(caSpec, caKey, nullptr, caKey);

  KeyPair leafKey = NewEcKey();
  CertSpec inside;
  inside.commonName = "m1.hosts.lab.test";
  inside.dnsNames = {"m1.hosts.lab.test"};
  EXPECT_EQ(Verify(IssueCert(inside, leafKey, &ca, caKey), ca), X509_V_OK);

  CertSpec outside = inside;
  // Just the DNS name leaves the permitted subtree; key, issuer and common name stay those of the
  // accepted certificate.
  outside.dnsNames = {"m1.elsewhere.test"};
  EXPECT_EQ(Verify(IssueCert(outside, leafKey, &ca, caKey), ca), X509_V_ERR_PERMITTED_VIOLATION);

  CertSpec expired = inside;
  // Valid from two hours ago until one hour ago, so the start time passes and the end time fails.
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  EXPECT_EQ(Verify(IssueCert(expired, leafKey, &ca, caKey), ca), X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(LabPkiTest, WritesPemFilesWithPrivateKeyUnreadableByOthers) {
  LoopbackPki pki = MakeLoopbackPki();
  // The process ID keeps concurrent test runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("labpki-" + std::to_string(::getpid()));
  auto files = pki.WriteFiles(dir);
  EXPECT_TRUE(std::filesystem::file_size(files.caPem) > 0);
  auto perms = std::filesystem::status(files.serverKeyPem).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace Quorvane::Lab
