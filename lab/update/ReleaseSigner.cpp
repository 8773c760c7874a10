/*
 * Signs release blocks with an RSA key that is either made fresh or read from the build's key
 * directory. Both ways end in the private constructor, so a ReleaseSigner holds a key from the
 * start. ReleaseBlock makes the text, Sign signs its exact bytes, and SpkiDer gives the public
 * half a verifier needs.
 */
#include "lab/update/ReleaseSigner.h"

#include <openssl/bn.h>
#include <openssl/bytestring.h>
#include <openssl/mem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace Quorvane::Lab {

// The key moves into a shared pointer with its own deleter, so copies of a signer share one key
// and the last of them frees it.
ReleaseSigner::ReleaseSigner(bssl::UniquePtr<EVP_PKEY> key)
    : key_(key.release(), [](EVP_PKEY* k) { EVP_PKEY_free(k); }) {}

ReleaseSigner ReleaseSigner::Generate() {
  bssl::UniquePtr<RSA> rsa(RSA_new());
  bssl::UniquePtr<BIGNUM> e(BN_new());
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // EVP_PKEY_set1_RSA takes a reference of its own, so rsa may be freed on return while key lives
  // on.
  if (!BN_set_word(e.get(), RSA_F4) || !RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr) ||
      !EVP_PKEY_set1_RSA(key.get(), rsa.get()))
    throw std::runtime_error("RSA key generation failed");
  return ReleaseSigner(std::move(key));
}

// The number only picks the file name. A file that is absent, empty or does not parse gives no
// signer, not an exception.
std::optional<ReleaseSigner> ReleaseSigner::BuildKey(int number) {
#ifdef QV_LAB_RELEASE_DIR
  std::ifstream in(std::string(QV_LAB_RELEASE_DIR) + "/private/release-" + std::to_string(number) +
                       ".pk8.der",
                   std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty())
    return std::nullopt;
  CBS cbs;
  CBS_init(&cbs, reinterpret_cast<const uint8_t*>(der.data()), der.size());
  bssl::UniquePtr<EVP_PKEY> key(EVP_parse_private_key(&cbs));
  if (!key)
    return std::nullopt;
  return ReleaseSigner(std::move(key));
#else
  (void)number;
  return std::nullopt;
#endif
}

std::vector<uint8_t> ReleaseSigner::SpkiDer() const {
  CBB cbb;
  uint8_t* data = nullptr;
  size_t size = 0;
  if (!CBB_init(&cbb, 0) || !EVP_marshal_public_key(&cbb, key_.get()) ||
      !CBB_finish(&cbb, &data, &size)) {
    CBB_cleanup(&cbb);
    throw std::runtime_error("cannot encode the public key");
  }
  // CBB_finish hands the buffer to the caller, so it is copied and then released with
  // OPENSSL_free.
  std::vector<uint8_t> out(data, data + size);
  OPENSSL_free(data);
  return out;
}

std::string ReleaseSigner::Sign(const std::string& message) const {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest);
  // Borrowed from key_, so it must not be freed here.
  RSA* rsa = EVP_PKEY_get0_RSA(key_.get());
  // RSA_size is the longest a signature can be, 256 bytes for a 2048-bit key. The resize below
  // cuts the string to the length actually written.
  std::string sig(RSA_size(rsa), '\0');
  unsigned len = 0;
  if (!RSA_sign(NID_sha256, digest, sizeof digest, reinterpret_cast<uint8_t*>(sig.data()), &len,
                rsa))
    throw std::runtime_error("RSA signing failed");
  sig.resize(len);
  return sig;
}

// Components appear in the order given. The signature covers these exact bytes, so another order
// or a missing final newline would need a new signature.
std::string ReleaseBlock(const std::string& version,
                         const std::vector<std::pair<std::string, std::string>>& components) {
  std::string block = "quorvane-release-v1\n" + version + "\n";
  for (const auto& [name, digest] : components)
    block += name + " " + digest + "\n";
  return block;
}

} // namespace Quorvane::Lab
