#pragma once

#include <cstddef>
#include <cstdint>

namespace Quorvane::Transport::Crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha1Size = 20;

void Sha256(const uint8_t* data, size_t length, uint8_t out[kSha256Size]);
// Only for the WebSocket accept check.
void Sha1(const uint8_t* data, size_t length, uint8_t out[kSha1Size]);
void HmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                uint8_t out[kSha256Size]);
// RFC 5869; outLength at most 8160. An empty salt equals the RFC's salt of zeros.
void HkdfSha256(const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength,
                const uint8_t* info, size_t infoLength, uint8_t* out, size_t outLength);
// SipHash-2-4 of piece1 || piece2, read in place (relay packets tag header and body without a
// copy). k0/k1 are the key bytes 0-7 and 8-15 loaded little-endian.
uint64_t SipHash24(uint64_t k0, uint64_t k1, const uint8_t* piece1, size_t length1,
                   const uint8_t* piece2, size_t length2);
// SipHash-2-4 of headA || body under keyA and of headB || body under keyB, in one pass over the
// body: a relay checks what it received and tags what it forwards over the same payload. Keys
// as for SipHash24 ({k0, k1}).
void SipHash24Pair(const uint64_t keyA[2], const uint8_t* headA, const uint64_t keyB[2],
                   const uint8_t* headB, size_t headLength, const uint8_t* body, size_t bodyLength,
                   uint64_t& tagA, uint64_t& tagB);
// One message of SipHash24Batch: head || body under {k0, k1}, the key as for SipHash24.
struct SipMessage {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
  const uint8_t* head = nullptr;
  const uint8_t* body = nullptr;
  size_t bodyLength = 0;
};
// How many messages SipHash24Batch takes through the rounds side by side.
enum class SipLanes { one = 1, four = 4, eight = 8 };
// Vector instructions SipHash24Batch may use, each where the processor has it and the operating
// system saves its registers (as __builtin_cpu_supports tells).
struct SipCpu {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512vl = false;
};
inline constexpr SipCpu kAnySipCpu{true, true, true};
SipCpu SipCpuOfThisMachine();
// The widest lanes `cpu` runs: eight with AVX-512F and AVX2, four with AVX2, else one. AVX-512F
// without AVX2 (a virtual machine may hide one and not the other) is not enough for eight: code
// built for AVX-512F may use AVX2 instructions, and a batch's last few messages take four lanes.
SipLanes SipLanesFor(const SipCpu& cpu);
// SipLanesFor this processor.
SipLanes SipHash24BatchLanes();
// out[i] = SipHash24(k0, k1, head, headLength, body, bodyLength) of messages[i]; every head is
// headLength bytes. One SipHash is a chain of dependent rounds that leaves most of a processor
// idle; messages side by side in vector registers cost a fraction of that each, so a batch of
// relay packets is tagged or checked this way. `lanes` and `allow` narrow what it uses (tests
// reach each width and instruction set that way); what the processor lacks is never used.
void SipHash24Batch(const SipMessage* messages, size_t count, size_t headLength, uint64_t* out,
                    SipLanes lanes = SipHash24BatchLanes(), const SipCpu& allow = kAnySipCpu);
// Time depends only on the length.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length);
// Stores the optimiser may not remove.
void SecureZero(void* buffer, size_t length);
// Zeroes `bytes` of the calling thread's stack below the caller's frame: what deeper calls left
// there (a decrypted record, a decoded secret) stays in a live thread's stack until something
// overwrites it. A thread that waits long between such calls runs this from a shallow frame. On a
// stack with less room left, only as much as fits is zeroed.
inline constexpr size_t kStackWipeBytes = 64 * 1024;
void WipeStackBelow(size_t bytes = kStackWipeBytes);
// True only when every byte came from the system's random source.
bool RandomBytes(uint8_t* buffer, size_t length);

} // namespace Quorvane::Transport::Crypto
