/*
 * Checks an RSA signature by hashing the message once with SHA-256 and trying the keys in order
 * until one verifies. Each key tried is unwrapped from its DER by a cursor that only moves
 * forward, then parsed by BoringSSL. A key that fails either step is passed over, so an empty list
 * gives false.
 */
#include "app/support/ReleaseSignature.h"

#include <openssl/base.h>
#include <openssl/bytestring.h>
#include <openssl/err.h>
#include <openssl/nid.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#ifndef OPENSSL_IS_BORINGSSL
#error "release signatures are checked with BoringSSL"
#endif

#include "ReleaseKeysData.h"

namespace Quorvane::Support {

namespace {
// Steps over a DER length: one byte, or a long form whose further bytes are skipped.
bool SkipLength(const Bytes& der, size_t& cursor) {
  if (cursor >= der.size())
    return false;
  uint8_t first = der[cursor++];
  // With the high bit set, the low seven bits count the length bytes that follow: 0x82 skips two
  // more.
  if (first & 0x80) {
    size_t more = first & 0x7f;
    // The cursor is at most the size here, so the subtraction cannot wrap.
    if (more > der.size() - cursor)
      return false;
    cursor += more;
  }
  return true;
}
} // namespace

const std::vector<Bytes>& CompiledReleaseKeys() {
  static const std::vector<Bytes> keys = {
      Bytes(std::begin(kReleaseKeyFirst), std::end(kReleaseKeyFirst)),
      Bytes(std::begin(kReleaseKeySecond), std::end(kReleaseKeySecond))};
  return keys;
}

bool EnterDerSequence(const Bytes& der, size_t& cursor) {
  if (cursor >= der.size() || der[cursor] != 0x30)
    return false;
  ++cursor;
  return SkipLength(der, cursor);
}

std::optional<Bytes> RsaKeyFromSubjectPublicKeyInfo(const Bytes& der) {
  size_t cursor = 0;
  if (!EnterDerSequence(der, cursor) || !EnterDerSequence(der, cursor))
    return std::nullopt;
  // rsaEncryption's identifier (11 bytes) and NULL parameters (2 bytes).
  if (der.size() - cursor < 13)
    return std::nullopt;
  cursor += 13;
  if (cursor >= der.size() || der[cursor] != 0x03)
    return std::nullopt;
  ++cursor;
  if (!SkipLength(der, cursor))
    return std::nullopt;
  // A BIT STRING's content opens with its count of unused bits, zero for a key of whole bytes.
  if (cursor >= der.size() || der[cursor] != 0x00)
    return std::nullopt;
  ++cursor;
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(cursor), der.end());
}

bool VerifyReleaseSignature(std::string_view signature, std::string_view message,
                            const std::vector<Bytes>& keys) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest);
  for (const Bytes& spki : keys) {
    std::optional<Bytes> pkcs1 = RsaKeyFromSubjectPublicKeyInfo(spki);
    if (!pkcs1)
      continue;
    CBS cbs;
    CBS_init(&cbs, pkcs1->data(), pkcs1->size());
    bssl::UniquePtr<RSA> rsa(RSA_parse_public_key(&cbs));
    // The unwrapped bytes run to the end of the input, so anything left after the RSA key rejects
    // it here.
    if (!rsa || CBS_len(&cbs) != 0)
      continue;
    if (RSA_verify(NID_sha256, digest, sizeof digest,
                   reinterpret_cast<const uint8_t*>(signature.data()), signature.size(),
                   rsa.get()) == 1)
      return true;
    ERR_clear_error();
  }
  // Covers keys skipped after a failed parse, whose errors would otherwise stay in this thread's
  // queue.
  ERR_clear_error();
  return false;
}

} // namespace Quorvane::Support
