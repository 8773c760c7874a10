/*
 * Checks the trust directory on disk against the material compiled into the build, then checks
 * that Load refuses altered or absent copies. The single test runs on the real directory, which it
 * just reads; changes are made in a temporary copy. It is skipped when the default set does not
 * load.
 */
#include "lab/trust/LabTrustSet.h"

#include "transport/crypto/Crypto.h"
#include "transport/trust/CompiledTrust.h"

#include <openssl/mem.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace Quorvane::Lab {
namespace {

namespace fs = std::filesystem;

TEST(LabTrustSet, MatchesTheCompiledTrustAndKeepsPrivateHalvesPrivate) {
  std::optional<LabTrustSet> set = LabTrustSet::Load();
  if (!set)
    GTEST_SKIP() << "this build compiles its own trust directory";

  // The legacy pin is the SHA-256 of the legacy intermediate's SubjectPublicKeyInfo.
  std::array<uint8_t, 32> pin{};
  ASSERT_TRUE(Transport::Trust::CompiledLegacyIssuerPin(pin));
  uint8_t* spki = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(set->LegacyIntermediate().x509.get()), &spki);
  ASSERT_GT(len, 0);
  uint8_t digest[32];
  Transport::Crypto::Sha256(spki, static_cast<size_t>(len), digest);
  OPENSSL_free(spki);
  EXPECT_EQ(0, memcmp(digest, pin.data(), 32));

  // The V2 intermediate is name-constrained; the legacy one and the root are not.
  EXPECT_GE(X509_get_ext_by_NID(set->V2Intermediate().x509.get(), NID_name_constraints, -1), 0);
  // The lookup returns an index from 0, or -1 when the extension is absent.
  EXPECT_LT(X509_get_ext_by_NID(set->LegacyIntermediate().x509.get(), NID_name_constraints, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(set->Root().x509.get(), NID_name_constraints, -1), 0);
  // V2HostName puts no separator between tenant id and suffix, so the suffix has to bring the dot.
  EXPECT_EQ(set->HostsSuffix()[0], '.');
  EXPECT_EQ(set->V2HostName("AB-CD", "t"), "ab-cd.v2-t" + set->HostsSuffix());

  fs::path dir = LabTrustSet::DefaultDir();
  for (const auto& e : fs::directory_iterator(dir / "public")) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << e.path();
  }
  for (const auto& e : fs::directory_iterator(dir / "private")) {
    // Certificates in this folder are public data and are written without a narrowed mode.
    if (e.path().extension() != ".key")
      continue;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask 077 keeps the group and other bits: 0600 gives 0, while 0644 would give 044.
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }

  // A set whose public halves differ from the compiled ones is refused.
  char tmpl[] = "/tmp/qv-labtrust-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path copy = tmpl;
  fs::copy(dir, copy, fs::copy_options::recursive);
  // The replacement is a well-formed certificate, so Load gets past parsing and the refusal comes
  // from the comparison with the compiled root.
  fs::copy_file(copy / "private" / "v2-intermediate.pem", copy / "public" / "root.pem",
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(LabTrustSet::Load(copy).has_value());
  EXPECT_FALSE(LabTrustSet::Load(copy / "absent").has_value());
  fs::remove_all(copy);
}

} // namespace
} // namespace Quorvane::Lab
