/*
 * Draws random bytes, spells them as URL-safe text and hashes that text into a challenge. Make
 * hands a fresh verifier to FromVerifier, which also takes one from the caller. Verifier and
 * digest go through the same encoder.
 */
#include "app/account/Pkce.h"

#include <openssl/base.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "the sign-in's random bytes and digest come from BoringSSL"
#endif
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace Quorvane::Account {

std::string Base64UrlNoPad(std::span<const uint8_t> bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Three bytes form 24 bits, cut into four 6-bit indexes, highest first.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0})
      out += kAlphabet[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte over gives two characters, the missing bits being zero: 0xFF becomes "_w".
  if (rest == 1) {
    uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string RandomUrlSafe(size_t n) {
  std::vector<uint8_t> bytes(n);
  RAND_bytes(bytes.data(), bytes.size()); // BoringSSL's never fails (it aborts instead)
  return Base64UrlNoPad(bytes);
}

std::string PkceChallenge(const std::string& verifier) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // The hash covers the verifier's characters, not the bytes behind them. Its 32 bytes encode to
  // 40 + 3 = 43 characters.
  SHA256(reinterpret_cast<const uint8_t*>(verifier.data()), verifier.size(), digest);
  return Base64UrlNoPad(digest);
}

Pkce Pkce::FromVerifier(std::string verifier) {
  Pkce p;
  // Must come before the move, which takes the text away.
  p.challenge = PkceChallenge(verifier);
  p.verifier = std::move(verifier);
  return p;
}

Pkce Pkce::Make() {
  // 21 triples and one byte over: 84 + 2 = 86 characters.
  return FromVerifier(RandomUrlSafe(64));
}

} // namespace Quorvane::Account
