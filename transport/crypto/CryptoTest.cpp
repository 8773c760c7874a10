/*
 * Checks the transport's crypto functions against published test vectors, against one another, and
 * by looking for memory they were meant to clear. The SipHash tests build on each other: SipHash24
 * is compared with reference tags and with SIPHASH_24, then serves as the expected value for the
 * pair and batch forms. Random inputs come from fixed seeds, so a failure repeats on the same
 * machine. The stack test starts threads that leave a known byte pattern behind, wipe it or skip
 * the wipe, and search their own stack for what is left.
 */
#include "transport/crypto/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/siphash.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include <algorithm>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "transport/base/Encoding.h"

namespace Quorvane::Transport {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}
std::vector<uint8_t> Fill(uint8_t value, size_t n) {
  return std::vector<uint8_t>(n, value);
}
// Both ends are included. The counter is an int because a uint8_t would wrap from 0xff to 0 and
// never pass `to`: Range(0xb0, 0xff) must stop after 80 bytes.
std::vector<uint8_t> Range(uint8_t from, uint8_t to) {
  std::vector<uint8_t> v;
  for (int b = from; b <= to; ++b)
    v.push_back(static_cast<uint8_t>(b));
  return v;
}
std::string Hex(const uint8_t* p, size_t n) {
  return Encoding::HexEncode(p, n);
}

TEST(CryptoTest, Sha256AndSha1KnownAnswers) {
  uint8_t out[32];
  auto abc = Bytes("abc");
  Crypto::Sha256(abc.data(), abc.size(), out);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Crypto::Sha256(nullptr, 0, out);
  EXPECT_EQ(Hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  uint8_t sha1[20];
  Crypto::Sha1(abc.data(), abc.size(), sha1);
  EXPECT_EQ(Hex(sha1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (5 is a truncated output).
TEST(CryptoTest, HmacSha256Rfc4231) {
  const struct {
    std::vector<uint8_t> key, data;
    const char* mac;
  } cases[] = {
      {Fill(0x0b, 20), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Fill(0xaa, 20), Fill(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Range(0x01, 0x19), Fill(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Fill(0xaa, 131), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Fill(0xaa, 131),
       Bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    uint8_t out[32];
    Crypto::HmacSha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
    EXPECT_EQ(Hex(out, 32), c.mac);
  }
}

// HMAC replaces a key longer than SHA-256's 64-byte block by its digest. 65 bytes is the shortest
// such key, so a limit that is off by one shows here.
TEST(CryptoTest, HmacKeyOverBlockSizeIsHashedFirst) {
  auto msg = Bytes("message");
  auto key65 = Fill(0x42, 65);
  uint8_t hashedKey[32], a[32], b[32];
  Crypto::Sha256(key65.data(), key65.size(), hashedKey);
  Crypto::HmacSha256(key65.data(), 65, msg.data(), msg.size(), a);
  Crypto::HmacSha256(hashedKey, 32, msg.data(), msg.size(), b);
  EXPECT_EQ(Hex(a, 32), Hex(b, 32));
  // A 64-byte key is used as it stands, so it is not the same as its hash.
  auto key64 = Fill(0x42, 64);
  Crypto::Sha256(key64.data(), 64, hashedKey);
  Crypto::HmacSha256(key64.data(), 64, msg.data(), msg.size(), a);
  Crypto::HmacSha256(hashedKey, 32, msg.data(), msg.size(), b);
  EXPECT_NE(Hex(a, 32), Hex(b, 32));
}

// RFC 5869 test cases 1 to 3 (SHA-256).
TEST(CryptoTest, HkdfRfc5869) {
  const struct {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  } cases[] = {
      {Fill(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Fill(0x0b, 22),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Two hex digits make one byte, so the expected text also sets the length asked for: 84 digits
    // give 42 bytes, one whole 32-byte HKDF block and 10 bytes of a second. Each case ends inside
    // a block.
    std::vector<uint8_t> out(std::string(c.okm).size() / 2);
    Crypto::HkdfSha256(c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(), c.info.data(),
                       c.info.size(), out.data(), out.size());
    EXPECT_EQ(Encoding::HexEncode(out), c.okm);
  }
  uint8_t untouched[4] = {1, 2, 3, 4};
  auto ikm = Fill(0x0b, 22);
  Crypto::HkdfSha256(ikm.data(), ikm.size(), nullptr, 0, nullptr, 0, untouched, 0);
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[3], 4);
}

// Starts at p[7] and shifts towards p[0], which ends in the lowest byte: bytes 00 to 07 give
// 0x0706050403020100 whatever the machine's byte order.
uint64_t LoadLe(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = v << 8 | p[i];
  return v;
}

// Reference vectors: key 00..0f, message 00..n-1.
TEST(CryptoTest, SipHashReferenceVectors) {
  // SipHash takes 8-byte words and packs the leftover bytes with the length into a last one.
  // Lengths 0 to 7 have only that last word, 8 adds a full word with nothing left over, and 15 has
  // seven bytes left, the most there can be.
  const std::pair<size_t, uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  auto key = Range(0x00, 0x0f);
  uint64_t k0 = LoadLe(key.data()), k1 = LoadLe(key.data() + 8);
  auto msg = Range(0x00, 0x3f);
  for (auto [n, tag] : vectors) {
    EXPECT_EQ(Crypto::SipHash24(k0, k1, msg.data(), n, nullptr, 0), tag) << n;
  }
}

TEST(CryptoTest, SipHashIsTheSameHoweverTheMessageIsSplit) {
  std::mt19937 rng(7);
  std::vector<uint8_t> msg(300);
  for (auto& b : msg)
    b = static_cast<uint8_t>(rng());
  uint64_t key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  for (size_t len : {0u, 1u, 7u, 8u, 9u, 36u, 63u, 64u, 300u}) {
    uint64_t expected = SIPHASH_24(key, msg.data(), len);
    // Up to 40 bytes each split point is tried. Beyond that the step is 5, which shares no factor
    // with 8, so the splits 0, 5, 10 and on still fall on all eight offsets within a word.
    for (size_t split = 0; split <= len; split += (len > 40 ? 5 : 1)) {
      EXPECT_EQ(
          Crypto::SipHash24(key[0], key[1], msg.data(), split, msg.data() + split, len - split),
          expected)
          << len << "/" << split;
    }
  }
}

// Two heads over one body in one pass: each tag must be what SipHash24 gives alone, wherever the
// head ends within a word and however long the body is.
TEST(CryptoTest, SipHashPairEqualsTwoSingleHashes) {
  std::mt19937 rng(11);
  std::vector<uint8_t> headA(40), headB(40), body(300);
  for (auto* v : {&headA, &headB, &body})
    for (auto& b : *v)
      b = static_cast<uint8_t>(rng());
  const uint64_t keyA[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  const uint64_t keyB[2] = {0x1716151413121110ULL, 0x1f1e1d1c1b1a1918ULL};
  // Heads of 8 and 40 bytes end on a word boundary, 28 and 36 end four bytes into a word, and a
  // head of 1 with a body of 3 does not fill even one word.
  for (size_t head : {0u, 1u, 7u, 8u, 28u, 36u, 40u}) {
    for (size_t length : {0u, 1u, 3u, 4u, 5u, 8u, 13u, 64u, 299u, 300u}) {
      uint64_t tagA = 0, tagB = 0;
      Crypto::SipHash24Pair(keyA, headA.data(), keyB, headB.data(), head, body.data(), length, tagA,
                            tagB);
      EXPECT_EQ(tagA, Crypto::SipHash24(keyA[0], keyA[1], headA.data(), head, body.data(), length))
          << head << "/" << length;
      EXPECT_EQ(tagB, Crypto::SipHash24(keyB[0], keyB[1], headB.data(), head, body.data(), length))
          << head << "/" << length;
    }
  }
}

// Every width and instruction set the processor has must give exactly what SipHash24 gives
// message by message: groups with a lane or two left over, messages of mixed lengths (full
// packets beside short ones, which the batch reorders), heads that end inside a word, bodies too
// short to finish the head's last word, and more messages than one pass takes. Each head and
// body is an allocation of its own, so a lane that reads past one is caught (ASan).
TEST(CryptoTest, SipHashBatchEqualsSingleHashes) {
  std::mt19937 rng(23);
  const Crypto::SipCpu machine = Crypto::SipCpuOfThisMachine();
  struct Width {
    Crypto::SipLanes lanes;
    Crypto::SipCpu allow;
    bool runs;
  };
  // Four lanes run twice, once held to AVX2 and once with everything allowed, since `allow` may
  // change the instructions used at the same width. A width the processor lacks is skipped, so a
  // pass there says nothing about it.
  const Width widths[] = {
      {Crypto::SipLanes::one, Crypto::kAnySipCpu, true},
      {Crypto::SipLanes::four, {true, false, false}, machine.avx2},
      {Crypto::SipLanes::four, Crypto::kAnySipCpu, machine.avx2},
      {Crypto::SipLanes::eight, Crypto::kAnySipCpu, machine.avx2 && machine.avx512f},
  };
  for (const Width& width : widths) {
    if (!width.runs)
      continue;
    for (size_t head : {0u, 1u, 7u, 8u, 28u, 36u, 64u}) {
      // In groups of eight, 9 and 17 leave one message over; in groups of four, 5, 9 and 17 leave
      // one and 70 leaves two. A count of 0 must be accepted too.
      for (size_t count : {0u, 1u, 2u, 3u, 5u, 8u, 9u, 17u, 70u}) {
        std::vector<Crypto::SipMessage> messages(count);
        std::vector<std::vector<uint8_t>> heads(count), bodies(count);
        for (size_t i = 0; i < count; ++i) {
          // Mostly one full size, some short and some a byte or two either side.
          const size_t shape = rng() % 6;
          heads[i].resize(head);
          // Shapes 0 to 2, half of the draws, give 1200 bytes, shape 3 gives 0 to 59, and shapes 4
          // and 5 give 1199 to 1201, so messages of nearly equal length can end with different
          // leftovers.
          bodies[i].resize(shape < 3 ? 1200 : shape == 3 ? rng() % 60 : 1199 + rng() % 3);
          for (auto* bytes : {&heads[i], &bodies[i]})
            for (auto& b : *bytes)
              b = static_cast<uint8_t>(rng());
          Crypto::SipMessage& m = messages[i];
          // mt19937 yields 32 bits a call, so each key half takes two. Which draw lands in the
          // upper part is up to the compiler; that does not matter, as the expected tag is
          // computed from the same stored key.
          m.k0 = rng() | static_cast<uint64_t>(rng()) << 32;
          m.k1 = rng() | static_cast<uint64_t>(rng()) << 32;
          m.head = heads[i].data();
          m.body = bodies[i].data();
          m.bodyLength = bodies[i].size();
        }
        std::vector<uint64_t> out(count, 0);
        Crypto::SipHash24Batch(messages.data(), count, head, out.data(), width.lanes, width.allow);
        for (size_t i = 0; i < count; ++i) {
          const Crypto::SipMessage& m = messages[i];
          EXPECT_EQ(out[i], Crypto::SipHash24(m.k0, m.k1, m.head, head, m.body, m.bodyLength))
              << "lanes " << static_cast<int>(width.lanes) << " avx512 " << width.allow.avx512f
              << " head " << head << " count " << count << " message " << i << " body "
              << m.bodyLength;
        }
      }
    }
  }
}

// The lanes a processor's features allow: code built for AVX-512F may also use AVX2, so eight
// lanes need both, and without AVX2 nothing wider than one runs.
TEST(CryptoTest, SipLanesNeedEveryInstructionSetTheyUse) {
  struct Case {
    Crypto::SipCpu cpu;
    Crypto::SipLanes lanes;
  };
  // AVX-512VL does not change the width: with AVX2 alone it stays at four, and with AVX-512F but
  // no AVX2 at one.
  const Case cases[] = {
      {{false, false, false}, Crypto::SipLanes::one},
      {{true, false, false}, Crypto::SipLanes::four},
      {{true, false, true}, Crypto::SipLanes::four},
      {{true, true, false}, Crypto::SipLanes::eight},
      {{true, true, true}, Crypto::SipLanes::eight},
      {{false, true, false}, Crypto::SipLanes::one},
      {{false, true, true}, Crypto::SipLanes::one},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Crypto::SipLanesFor(c.cpu), c.lanes)
        << "avx2 " << c.cpu.avx2 << " avx512f " << c.cpu.avx512f << " avx512vl " << c.cpu.avx512vl;
}

TEST(CryptoTest, ConstantTimeEqualAndSecureZero) {
  uint8_t a[100], b[100];
  for (int i = 0; i < 100; ++i)
    a[i] = b[i] = static_cast<uint8_t>(i);
  EXPECT_TRUE(Crypto::ConstantTimeEqual(a, b, 0));
  EXPECT_TRUE(Crypto::ConstantTimeEqual(a, b, 100));
  // One bit in the last byte: a comparison that stopped a byte or a word early would still say
  // equal.
  b[99] ^= 1;
  EXPECT_FALSE(Crypto::ConstantTimeEqual(a, b, 100));
  Crypto::SecureZero(a, sizeof a);
  for (uint8_t v : a)
    EXPECT_EQ(v, 0);
}

TEST(CryptoTest, RandomBytesFillsAndAcceptsZeroLength) {
  EXPECT_TRUE(Crypto::RandomBytes(nullptr, 0));
  uint8_t x[32] = {0}, y[32] = {0};
  ASSERT_TRUE(Crypto::RandomBytes(x, sizeof x));
  ASSERT_TRUE(Crypto::RandomBytes(y, sizeof y));
  EXPECT_NE(Hex(x, 32), Hex(y, 32));
}

// A deep call leaves a secret on the stack; the wipe from a shallower frame takes it away. The
// stack is read through /proc so the search itself reads no stack memory the sanitizer guards.
__attribute__((noinline)) void LeaveOnTheStack(uint8_t seed) {
  // volatile keeps the stores although nothing reads the array, and noinline gives it a frame of
  // its own below the caller's. The bytes repeat every 256, so the 4096 bytes hold the same
  // sequence 16 times.
  volatile uint8_t secret[4096];
  for (size_t i = 0; i < sizeof secret; ++i)
    secret[i] = static_cast<uint8_t>(seed + i * 7);
}

// Returns 1 when the pattern occurs between bottom and top, 0 when it does not, and SIZE_MAX when
// the memory could not be read. It does not count occurrences.
size_t PatternRunsBelow(uintptr_t top, uintptr_t bottom, uint8_t seed) {
  std::vector<uint8_t> pattern(64);
  // These are bytes 64 to 127 of what LeaveOnTheStack wrote: with seed 0x5b the first is 0x5b + 64
  // * 7, cut to 0x1b. The vector's bytes are on the heap, outside the range searched.
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<uint8_t>(seed + (i + 64) * 7);
  std::vector<uint8_t> copy(top - bottom);
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  const ssize_t got = ::pread(mem, copy.data(), copy.size(), static_cast<off_t>(bottom));
  ::close(mem);
  // A failed open or a short read must not pass for a wiped stack; SIZE_MAX equals neither value
  // the test expects.
  if (got != static_cast<ssize_t>(copy.size()))
    return SIZE_MAX;
  return std::search(copy.begin(), copy.end(), pattern.begin(), pattern.end()) != copy.end();
}

struct StackRun {
  size_t stackBytes;
  bool wipe;
  size_t left = SIZE_MAX;
};

void* RunOnSmallStack(void* argument) {
  auto& run = *static_cast<StackRun*>(argument);
  pthread_attr_t attr;
  void* low = nullptr;
  size_t size = 0;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  const uint8_t seed = 0x5b;
  LeaveOnTheStack(seed);
  if (run.wipe)
    Crypto::WipeStackBelow();
  // The stack grows down, so what deeper calls left is below this frame's address. The search's
  // own calls may overwrite part of it; without a wipe, one surviving copy of the pattern is
  // enough.
  const auto top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  run.left = PatternRunsBelow(top, reinterpret_cast<uintptr_t>(low), seed);
  return nullptr;
}

TEST(CryptoTest, WipeStackBelowZeroesWhatDeeperCallsLeftAndStaysWithinTheStack) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  if (__asan_get_current_fake_stack() != nullptr)
    GTEST_SKIP() << "locals live off the thread's stack under the sanitizer's fake stacks";
#endif
#endif
  // A stack smaller than the area asked for: only what fits is zeroed, nothing past its end.
  for (StackRun run : {StackRun{1 << 20, false}, StackRun{1 << 20, true}, StackRun{48 << 10, true},
                       StackRun{96 << 10, true}}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, run.stackBytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, RunOnSmallStack, &run), 0);
    pthread_attr_destroy(&attr);
    // `run` is a loop variable the thread points to; the join keeps it alive until the thread is
    // done and makes `left` readable here.
    pthread_join(thread, nullptr);
    // The run without a wipe is the control: it must find the pattern, or the zeros of the other
    // runs would prove nothing.
    EXPECT_EQ(run.left, run.wipe ? 0u : 1u) << run.stackBytes << " wipe " << run.wipe;
  }
}

} // namespace
} // namespace Quorvane::Transport
