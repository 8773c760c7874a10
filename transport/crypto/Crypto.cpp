#include "transport/crypto/Crypto.h"

#include <openssl/base.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "BoringSSL is required; OpenSSL must never be mixed into this library"
#endif
#include <openssl/crypto.h>
#include <openssl/hkdf.h>
#include <openssl/hmac.h>
#include <openssl/mem.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace Quorvane::Transport::Crypto {

void Sha256(const uint8_t* data, size_t length, uint8_t out[kSha256Size]) {
  SHA256(data, length, out);
}

void Sha1(const uint8_t* data, size_t length, uint8_t out[kSha1Size]) {
  SHA1(data, length, out);
}

void HmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                uint8_t out[kSha256Size]) {
  static const uint8_t kEmpty = 0;
  unsigned int outLen = 0;
  // BoringSSL wipes its padded key and pads inside HMAC_CTX cleanup.
  HMAC(EVP_sha256(), key ? key : &kEmpty, keyLength, message ? message : &kEmpty, messageLength,
       out, &outLen);
}

void HkdfSha256(const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength,
                const uint8_t* info, size_t infoLength, uint8_t* out, size_t outLength) {
  if (outLength == 0)
    return;
  static const uint8_t kEmpty = 0;
  HKDF(out, outLength, EVP_sha256(), ikm ? ikm : &kEmpty, ikmLength, salt ? salt : &kEmpty,
       saltLength, info ? info : &kEmpty, infoLength);
}

namespace {

inline uint64_t Rotl(uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Compress(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

// One message being hashed: the state and the bytes of a word not yet complete.
struct SipFeed {
  SipState s;
  uint64_t word = 0;
  int fill = 0;
  size_t total = 0;

  SipFeed(uint64_t k0, uint64_t k1)
      : s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL} {}

  void Feed(const uint8_t* p, size_t n) {
    total += n;
    size_t i = 0;
    // Finish a partly filled word left from the previous piece.
    while (fill != 0 && i < n) {
      word |= static_cast<uint64_t>(p[i++]) << (8 * fill);
      if (++fill == 8) {
        s.Compress(word);
        word = 0;
        fill = 0;
      }
    }
    for (; i + 8 <= n; i += 8) {
      uint64_t m;
      std::memcpy(&m, p + i, 8); // little-endian host
      s.Compress(m);
    }
    for (; i < n; ++i)
      word |= static_cast<uint64_t>(p[i]) << (8 * fill++);
  }

  uint64_t Finish() {
    word |= static_cast<uint64_t>(total & 0xff) << 56;
    s.Compress(word);
    s.v2 ^= 0xff;
    s.Round();
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }
};

// The same bytes into two feeds that stand at the same place in their words. Each word goes to
// both states in turn: the two chains of rounds are independent, so the processor runs them side
// by side, and the pair costs little more than one.
void FeedBoth(SipFeed& a, SipFeed& b, const uint8_t* p, size_t n) {
  a.total += n;
  b.total += n;
  size_t i = 0;
  while (a.fill != 0 && i < n) {
    const uint64_t byte = static_cast<uint64_t>(p[i++]) << (8 * a.fill);
    a.word |= byte;
    b.word |= byte;
    if (++a.fill == 8) {
      a.s.Compress(a.word);
      b.s.Compress(b.word);
      a.word = b.word = 0;
      a.fill = 0;
    }
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    a.s.Compress(m);
    b.s.Compress(m);
  }
  for (; i < n; ++i) {
    const uint64_t byte = static_cast<uint64_t>(p[i]) << (8 * a.fill++);
    a.word |= byte;
    b.word |= byte;
  }
  b.fill = a.fill;
}

} // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, const uint8_t* piece1, size_t length1,
                   const uint8_t* piece2, size_t length2) {
  SipFeed feed(k0, k1);
  if (length1)
    feed.Feed(piece1, length1);
  if (length2)
    feed.Feed(piece2, length2);
  return feed.Finish();
}

void SipHash24Pair(const uint64_t keyA[2], const uint8_t* headA, const uint64_t keyB[2],
                   const uint8_t* headB, size_t headLength, const uint8_t* body, size_t bodyLength,
                   uint64_t& tagA, uint64_t& tagB) {
  SipFeed a(keyA[0], keyA[1]);
  SipFeed b(keyB[0], keyB[1]);
  if (headLength) {
    a.Feed(headA, headLength);
    b.Feed(headB, headLength);
  }
  if (bodyLength)
    FeedBoth(a, b, body, bodyLength);
  tagA = a.Finish();
  tagB = b.Finish();
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length) {
  if (length == 0)
    return true;
  return CRYPTO_memcmp(a, b, length) == 0;
}

void SecureZero(void* buffer, size_t length) {
  if (buffer && length)
    OPENSSL_cleanse(buffer, length);
}

bool RandomBytes(uint8_t* buffer, size_t length) {
  // getrandom draws from the same kernel source as /dev/urandom without needing a descriptor,
  // so it works in a sandbox or chroot where the device node is missing.
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

} // namespace Quorvane::Transport::Crypto
