// Makes the lab's two release signing keys: run by the build when no real release key directory
// is named. Writes <dir>/public/release-{1,2}.spki.der (compiled into the client) and
// <dir>/private/release-{1,2}.pk8.der (only the lab's release signer reads them). Never committed.
//
//   qv_lab_release_keygen <dir>

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/evp.h>
#include <openssl/mem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {
namespace fs = std::filesystem;

bool WriteFile(const fs::path& path, const uint8_t* data, size_t size, bool secret) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (secret)
      ::chmod(tmp.c_str(), 0600);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out.good())
      return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

bool Marshal(int (*marshal)(CBB*, const EVP_PKEY*), const EVP_PKEY* key,
             std::vector<uint8_t>& out) {
  CBB cbb;
  uint8_t* data = nullptr;
  size_t size = 0;
  if (!CBB_init(&cbb, 0) || !marshal(&cbb, key) || !CBB_finish(&cbb, &data, &size)) {
    CBB_cleanup(&cbb);
    return false;
  }
  out.assign(data, data + size);
  OPENSSL_free(data);
  return true;
}
} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv_lab_release_keygen DIR\n");
    return 2;
  }
  fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir / "public", ec);
  fs::create_directories(dir / "private", ec);
  ::chmod((dir / "private").c_str(), 0700);
  for (int n = 1; n <= 2; ++n) {
    bssl::UniquePtr<RSA> rsa(RSA_new());
    bssl::UniquePtr<BIGNUM> e(BN_new());
    bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
    std::vector<uint8_t> spki, pk8;
    if (!rsa || !e || !key || !BN_set_word(e.get(), RSA_F4) ||
        !RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr) ||
        !EVP_PKEY_set1_RSA(key.get(), rsa.get()) ||
        !Marshal(EVP_marshal_public_key, key.get(), spki) ||
        !Marshal(EVP_marshal_private_key, key.get(), pk8)) {
      std::fprintf(stderr, "qv_lab_release_keygen: key generation failed\n");
      return 1;
    }
    std::string name = "release-" + std::to_string(n);
    // The private half first, so that a public half never exists without its signer.
    if (!WriteFile(dir / "private" / (name + ".pk8.der"), pk8.data(), pk8.size(), true) ||
        !WriteFile(dir / "public" / (name + ".spki.der"), spki.data(), spki.size(), false)) {
      std::fprintf(stderr, "qv_lab_release_keygen: cannot write %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
