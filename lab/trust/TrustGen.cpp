// Makes a fresh lab trust set: the public halves the client build embeds, and the private halves
// the lab signs host certificates and trust records with. Run by the build; never committed.
//
//   qv_lab_trust_gen <dir>
//
// writes <dir>/public (the trust directory) and <dir>/private (keys and lab CA certificates).

#include "lab/pki/LabPki.h"

#include <openssl/mem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace Quorvane::Lab;
namespace fs = std::filesystem;

// Both start with a dot because LabTrustSet appends them directly: tenant "t" gives
// "t.id.quorvane.test".
constexpr char kHostsSuffix[] = ".hosts.quorvane.test";
constexpr char kIdentitySuffix[] = ".id.quorvane.test";

// Two digits per byte, high half first, so 0x0a gives "0a" and the result is always 64 characters.
std::string HexSha256(const std::vector<uint8_t>& bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Writes beside the target and renames over it, so a reader finds the old file or the complete new
// one. A failed write throws before the rename and leaves the target as it was.
void WriteFile(const fs::path& path, const std::string& bytes, bool secret) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (secret)
      ::chmod(tmp.c_str(), 0600);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out.good())
      throw std::runtime_error("cannot write " + tmp.string());
  }
  // The rename keeps the temporary file's mode, so a key arrives under its final name already at
  // 0600.
  fs::rename(tmp, path);
}

// Building from iterators keeps zero bytes, which DER may contain and a C string would stop at.
std::string Text(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

} // namespace

// Keys and certificates are all made before the first file is written. Files are then replaced one
// at a time, so a run that fails midway can leave old and new ones mixed; the whole run must
// succeed before the set is used. Each run makes new keys, so earlier host certificates do not
// chain to the new root.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  try {
    fs::path dir = argv[1];
    fs::path pub = dir / "public";
    fs::path priv = dir / "private";
    fs::create_directories(pub);
    fs::create_directories(priv);
    ::chmod(priv.c_str(), 0700);

    KeyPair rootKey = NewEcKey();
    CertSpec rootSpec;
    rootSpec.commonName = "Quorvane Lab Broker Root";
    rootSpec.organization = "Quorvane Lab";
    rootSpec.isCa = true;
    rootSpec.notAfterOffset = 10LL * 365 * 86400;
    // No issuer and the root's own key: self-signed.
    Cert root = IssueCert(rootSpec, rootKey, nullptr, rootKey);

    KeyPair legacyKey = NewEcKey();
    CertSpec legacySpec;
    legacySpec.commonName = "Quorvane Lab Legacy Hosts CA";
    legacySpec.organization = "Quorvane Lab";
    legacySpec.isCa = true;
    // A path length of 0 lets this CA sign host certificates but no further CA.
    legacySpec.pathLen = 0;
    legacySpec.notAfterOffset = 5LL * 365 * 86400;
    Cert legacy = IssueCert(legacySpec, legacyKey, &root, rootKey);

    KeyPair v2Key = NewEcKey();
    CertSpec v2Spec;
    v2Spec.commonName = "Quorvane Lab V2 Hosts CA";
    v2Spec.organization = "Quorvane Lab";
    v2Spec.isCa = true;
    v2Spec.pathLen = 0;
    v2Spec.notAfterOffset = 5LL * 365 * 86400;
    // Limits the DNS names below this CA to the hosts suffix, so "ab-cd.v2-t.hosts.quorvane.test"
    // is allowed. The legacy CA has no such limit, as its hosts name their tenant in a URI.
    v2Spec.permittedDnsSubtrees = {kHostsSuffix};
    Cert v2 = IssueCert(v2Spec, v2Key, &root, rootKey);

    // These two keys sign records, not certificates, so their public halves are published as bare
    // SPKI.
    KeyPair anchorKey = NewEcKey();
    KeyPair listKey = NewEcKey();

    WriteFile(priv / "root.key", rootKey.PrivatePem(), true);
    WriteFile(priv / "legacy-intermediate.pem", legacy.Pem(), false);
    WriteFile(priv / "legacy-intermediate.key", legacyKey.PrivatePem(), true);
    WriteFile(priv / "v2-intermediate.pem", v2.Pem(), false);
    WriteFile(priv / "v2-intermediate.key", v2Key.PrivatePem(), true);
    WriteFile(priv / "anchor-signing.key", anchorKey.PrivatePem(), true);
    WriteFile(priv / "trust-list-signing.key", listKey.PrivatePem(), true);

    uint8_t* spki = nullptr;
    int spkiLen = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(legacy.x509.get()), &spki);
    if (spkiLen <= 0)
      throw std::runtime_error("legacy intermediate key");
    // The copy lets the OpenSSL buffer be freed at once, before any later WriteFile can throw.
    std::vector<uint8_t> legacySpki(spki, spki + spkiLen);
    OPENSSL_free(spki);

    WriteFile(pub / "root.pem", root.Pem(), false);
    // The pin hashes the public key, not the certificate, so reissuing the intermediate with the
    // same key would keep it.
    WriteFile(pub / "legacy-issuer-pin.txt", HexSha256(legacySpki) + "\n", false);
    WriteFile(pub / "hosts-suffix.txt", std::string(kHostsSuffix) + "\n", false);
    WriteFile(pub / "identity-suffix.txt", std::string(kIdentitySuffix) + "\n", false);
    WriteFile(pub / "anchor-signing.spki.der", Text(anchorKey.SpkiDer()), false);
    WriteFile(pub / "anchor-signing.pin.txt", HexSha256(anchorKey.SpkiDer()) + "\n", false);
    WriteFile(pub / "trust-list-signing.spki.der", Text(listKey.SpkiDer()), false);
    WriteFile(pub / "trust-list-signing.pin.txt", HexSha256(listKey.SpkiDer()) + "\n", false);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv_lab_trust_gen: %s\n", e.what());
    return 1;
  }
}
