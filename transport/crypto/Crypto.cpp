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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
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
  // Taking over after `fed` bytes (whole words) went through another path.
  SipFeed(const SipState& state, size_t fed) : s(state), total(fed) {}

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

namespace {

constexpr size_t kMaxLanes = 8;
constexpr size_t kMaxBatchHead = 64;
constexpr size_t kBatchChunk = 64;

uint64_t LoadWord(const uint8_t* p) {
  uint64_t m;
  std::memcpy(&m, p, 8); // little-endian host
  return m;
}

// The messages of one group, one a lane, and the words of each that lie before its body's own
// words: the head and, where the head ends inside a word, the body's first bytes.
struct SipGroup {
  const SipMessage* lane[kMaxLanes] = {};
  uint64_t prefix[kMaxLanes][kMaxBatchHead / 8 + 1] = {};
  size_t headLength = 0;
  size_t prefixWords = 0;
  size_t words = 0; // whole words every lane has
  // Every lane is as long as the others: after the common words only each one's last word (its
  // last bytes and the length) is left, and the lanes finish together.
  bool sameLength = false;
  uint64_t last[kMaxLanes] = {};

  uint64_t Word(size_t l, size_t w) const {
    return w < prefixWords ? prefix[l][w] : LoadWord(lane[l]->body + 8 * w - headLength);
  }
};

// L words, one a lane (GCC takes the attribute only on a typedef, not on an alias template).
template <int L> struct SipVector { typedef uint64_t V __attribute__((vector_size(8 * L))); };

template <int B, typename V> [[gnu::always_inline]] inline void RotlLanes(V& x) {
  x = (x << B) | (x >> (64 - B));
}

template <typename V> [[gnu::always_inline]] inline void SipRoundLanes(V& v0, V& v1, V& v2, V& v3) {
  v0 += v1;
  RotlLanes<13>(v1);
  v1 ^= v0;
  RotlLanes<32>(v0);
  v2 += v3;
  RotlLanes<16>(v3);
  v3 ^= v2;
  v0 += v3;
  RotlLanes<21>(v3);
  v3 ^= v0;
  v2 += v1;
  RotlLanes<17>(v1);
  v1 ^= v2;
  RotlLanes<32>(v2);
}

template <typename V>
[[gnu::always_inline]] inline void SipCompressLanes(V& v0, V& v1, V& v2, V& v3, const V& m) {
  v3 ^= m;
  SipRoundLanes(v0, v1, v2, v3);
  SipRoundLanes(v0, v1, v2, v3);
  v0 ^= m;
}

// The group's common words, L lanes at once. Lanes of one length finish here too (tags); other
// groups leave each lane's state in states for the rest of its bytes.
template <int L>
[[gnu::always_inline]] inline void SipGroupWords(const SipGroup& group, SipState* states,
                                                 uint64_t* tags) {
  using V = typename SipVector<L>::V;
  V v0, v1, v2, v3;
  for (int l = 0; l < L; ++l) {
    const SipFeed start(group.lane[l]->k0, group.lane[l]->k1);
    v0[l] = start.s.v0;
    v1[l] = start.s.v1;
    v2[l] = start.s.v2;
    v3[l] = start.s.v3;
  }
  const size_t prefixWords = std::min(group.words, group.prefixWords);
  for (size_t w = 0; w < prefixWords; ++w) {
    V m;
    for (int l = 0; l < L; ++l)
      m[l] = group.prefix[l][w];
    SipCompressLanes(v0, v1, v2, v3, m);
  }
  // Past the prefix every lane's words lie in its body, one after the other.
  const uint8_t* at[L];
  for (int l = 0; l < L; ++l)
    at[l] = group.lane[l]->body + (8 * prefixWords - std::min(group.headLength, 8 * prefixWords));
  for (size_t w = prefixWords; w < group.words; ++w) {
    V m;
    for (int l = 0; l < L; ++l) {
      m[l] = LoadWord(at[l]);
      at[l] += 8;
    }
    SipCompressLanes(v0, v1, v2, v3, m);
  }
  if (!group.sameLength) {
    for (int l = 0; l < L; ++l)
      states[l] = SipState{v0[l], v1[l], v2[l], v3[l]};
    return;
  }
  V m;
  for (int l = 0; l < L; ++l)
    m[l] = group.last[l];
  SipCompressLanes(v0, v1, v2, v3, m);
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r)
    SipRoundLanes(v0, v1, v2, v3);
  const V tag = v0 ^ v1 ^ v2 ^ v3;
  for (int l = 0; l < L; ++l)
    tags[l] = tag[l];
}

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void SipGroupWords8(const SipGroup& group, SipState* states,
                                                       uint64_t* tags) {
  SipGroupWords<8>(group, states, tags);
}
// Four lanes where AVX-512 rotates them in one instruction each.
__attribute__((target("avx512f,avx512vl"))) void
SipGroupWords4Rotating(const SipGroup& group, SipState* states, uint64_t* tags) {
  SipGroupWords<4>(group, states, tags);
}
__attribute__((target("avx2"))) void SipGroupWords4(const SipGroup& group, SipState* states,
                                                    uint64_t* tags) {
  SipGroupWords<4>(group, states, tags);
}
#endif

// rotating: four lanes may use AVX-512VL.
void SipGroupWordsOf(size_t width, bool rotating, const SipGroup& group, SipState* states,
                     uint64_t* tags) {
#if defined(__x86_64__)
  if (width == 8) {
    SipGroupWords8(group, states, tags);
    return;
  }
  if (width == 4) {
    if (rotating)
      SipGroupWords4Rotating(group, states, tags);
    else
      SipGroupWords4(group, states, tags);
    return;
  }
#endif
  // Not reached: SipHash24Batch picks no width this build cannot run.
  for (size_t l = 0; l < width; ++l) {
    SipFeed feed(group.lane[l]->k0, group.lane[l]->k1);
    for (size_t w = 0; w < group.words; ++w)
      feed.s.Compress(group.Word(l, w));
    states[l] = feed.s;
  }
}

uint64_t SipMessageTag(const SipMessage& m, size_t headLength) {
  return SipHash24(m.k0, m.k1, m.head, headLength, m.body, m.bodyLength);
}

// A message's last word: its bytes after the whole words, and its length in the top byte.
uint64_t SipLastWord(const SipMessage& m, size_t headLength) {
  const size_t total = headLength + m.bodyLength;
  uint64_t word = static_cast<uint64_t>(total & 0xff) << 56;
  for (size_t i = total / 8 * 8, k = 0; i < total; ++i, ++k) {
    const uint8_t byte = i < headLength ? m.head[i] : m.body[i - headLength];
    word |= static_cast<uint64_t>(byte) << (8 * k);
  }
  return word;
}

// Messages by[0..n) (n at most width) through the lanes; a short group repeats its last message
// in the lanes left over, whose results are dropped.
void SipGroupTags(size_t width, bool rotating, const SipMessage* messages, const size_t* by,
                  size_t n, size_t headLength, uint64_t* out) {
  SipGroup group;
  group.headLength = headLength;
  group.prefixWords = (headLength + 7) / 8;
  group.words = SIZE_MAX;
  group.sameLength = true;
  const size_t firstLength = messages[by[0]].bodyLength;
  for (size_t l = 0; l < width; ++l) {
    const SipMessage& m = messages[by[std::min(l, n - 1)]];
    group.lane[l] = &m;
    group.words = std::min(group.words, (headLength + m.bodyLength) / 8);
    group.sameLength = group.sameLength && m.bodyLength == firstLength;
    auto* prefix = reinterpret_cast<uint8_t*>(group.prefix[l]);
    if (headLength > 0)
      std::memcpy(prefix, m.head, headLength);
    const size_t fromBody = std::min(m.bodyLength, group.prefixWords * 8 - headLength);
    if (fromBody > 0)
      std::memcpy(prefix + headLength, m.body, fromBody);
  }
  if (group.sameLength)
    for (size_t l = 0; l < width; ++l)
      group.last[l] = SipLastWord(*group.lane[l], headLength);
  SipState states[kMaxLanes];
  uint64_t tags[kMaxLanes];
  SipGroupWordsOf(width, rotating, group, states, tags);
  const size_t fed = 8 * group.words;
  for (size_t l = 0; l < n; ++l) {
    if (group.sameLength) {
      out[by[l]] = tags[l];
      continue;
    }
    const SipMessage& m = *group.lane[l];
    SipFeed feed(states[l], fed);
    if (fed < headLength) {
      feed.Feed(m.head + fed, headLength - fed);
      if (m.bodyLength > 0)
        feed.Feed(m.body, m.bodyLength);
    } else if (fed - headLength < m.bodyLength) {
      feed.Feed(m.body + (fed - headLength), m.bodyLength - (fed - headLength));
    }
    out[by[l]] = feed.Finish();
  }
}

// Indices of messages longest first, keeping arrival order among equals; a batch mostly comes in
// runs of one length already, where this costs a comparison a message.
void SortLongestFirst(const SipMessage* messages, size_t* by, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const size_t moving = by[i];
    size_t j = i;
    for (; j > 0 && messages[by[j - 1]].bodyLength < messages[moving].bodyLength; --j)
      by[j] = by[j - 1];
    by[j] = moving;
  }
}

} // namespace

SipCpu SipCpuOfThisMachine() {
#if defined(__x86_64__)
  static const SipCpu cpu{__builtin_cpu_supports("avx2") != 0,
                          __builtin_cpu_supports("avx512f") != 0,
                          __builtin_cpu_supports("avx512vl") != 0};
  return cpu;
#else
  return SipCpu{};
#endif
}

SipLanes SipLanesFor(const SipCpu& cpu) {
  if (!cpu.avx2)
    return SipLanes::one;
  return cpu.avx512f ? SipLanes::eight : SipLanes::four;
}

SipLanes SipHash24BatchLanes() {
  static const SipLanes widest = SipLanesFor(SipCpuOfThisMachine());
  return widest;
}

void SipHash24Batch(const SipMessage* messages, size_t count, size_t headLength, uint64_t* out,
                    SipLanes lanes, const SipCpu& allow) {
  const SipCpu machine = SipCpuOfThisMachine();
  const SipCpu cpu{allow.avx2 && machine.avx2, allow.avx512f && machine.avx512f,
                   allow.avx512vl && machine.avx512vl};
  const size_t width = std::min(static_cast<size_t>(lanes), static_cast<size_t>(SipLanesFor(cpu)));
  const bool rotating = width > 1 && cpu.avx512f && cpu.avx512vl;
  if (width == 1 || headLength > kMaxBatchHead) {
    for (size_t i = 0; i < count; ++i)
      out[i] = SipMessageTag(messages[i], headLength);
    return;
  }
  for (size_t start = 0; start < count; start += kBatchChunk) {
    // Longest first, so that the messages of a group are alike and few words are left to each
    // lane alone (a batch mixes full packets with short acknowledgements).
    size_t by[kBatchChunk];
    const size_t n = std::min(kBatchChunk, count - start);
    for (size_t i = 0; i < n; ++i)
      by[i] = start + i;
    SortLongestFirst(messages, by, n);
    for (size_t g = 0; g < n;) {
      const size_t left = n - g;
      // The few left over take the narrower lanes rather than a wide group mostly of copies.
      const size_t lanesNow = left > 4 ? width : left >= 2 ? 4 : 1;
      const size_t inGroup = std::min(lanesNow, left);
      if (lanesNow == 1)
        out[by[g]] = SipMessageTag(messages[by[g]], headLength);
      else
        SipGroupTags(lanesNow, rotating, messages, by + g, inGroup, headLength, out);
      g += inGroup;
    }
  }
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

namespace {
// Kept free below the wiped area for the cleanse's own call (and a sanitizer's interceptor).
constexpr size_t kStackWipeMargin = 16 * 1024;

// The lowest address of the calling thread's stack, its guard page left out; 0 when unknown.
uintptr_t StackBottom() {
  thread_local uintptr_t bottom = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
      return uintptr_t{0};
    void* low = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
    pthread_attr_destroy(&attr);
    return known ? reinterpret_cast<uintptr_t>(low) : uintptr_t{0};
  }();
  return bottom;
}
} // namespace

__attribute__((noinline)) void WipeStackBelow(size_t bytes) {
  // A variable-length area, so that the frame is as deep as asked; the cleanse is a call the
  // compiler cannot see into, so the area counts as used. The area stays within the thread's
  // stack: an area reaching past its end would be written over whatever lies below the guard
  // page, as nothing probes the pages in between.
  bytes = bytes > kStackWipeBytes ? kStackWipeBytes : bytes;
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t bottom = StackBottom();
  if (bottom == 0 || frame < bottom + kStackWipeMargin)
    return;
  bytes = std::min(bytes, frame - bottom - kStackWipeMargin);
  if (bytes == 0)
    return;
  uint8_t* area = static_cast<uint8_t*>(__builtin_alloca(bytes));
  OPENSSL_cleanse(area, bytes);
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
