#pragma once
// Signed trust records: the trust-anchor record and the trust list, their binary form, and the
// signature checks against the compiled signing keys.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Trust {

using Bytes = std::vector<uint8_t>;

struct SignedRecord {
  Bytes rec;
  Bytes sig; // DER ECDSA-Sig-Value over SHA-256 of rec
};

// DER SubjectPublicKeyInfo of each P-256 key of the set.
using SigningKeySet = std::vector<Bytes>;

struct TrustAnchor {
  std::string anchorId;
  std::string tenantId;
  std::vector<std::string> usages;
  std::string kind;
  Bytes certDer;
  Bytes spkiSha256;
  uint64_t notBefore = 0;
  uint64_t notAfter = 0;
  std::string status;
  uint64_t issuedAt = 0;
  std::string aux1;
  std::string aux2;
};

struct TrustListEntry {
  TrustAnchor anchor;
  Bytes rec;
  Bytes sig;
};

struct TrustList {
  std::string tenantId;
  uint64_t seq = 0;
  uint64_t issuedAt = 0;
  uint64_t expiresAt = 0;
  uint64_t completeAsOf = 0;
  std::vector<TrustListEntry> entries;
};

inline constexpr char kTrustAnchorType[] = "qsb-trust-anchor-v1";
inline constexpr char kTrustListType[] = "qsb-trust-list-v1";
inline constexpr size_t kMaxRecordItem = 0x100000;
inline constexpr size_t kMaxTrustList = 0x8000;
inline constexpr size_t kMaxListEntries = 64;
inline constexpr uint64_t kMaxAnchorSpan = 788400000000000ULL;   // 25 years of 365 days
inline constexpr uint64_t kMaxListLifetime = 604800000000ULL;    // 7 days
inline constexpr uint64_t kMaxCompleteLag = 86400000000ULL;      // 1 day
inline constexpr uint64_t kClockSkewAllowance = 300000000ULL;    // 5 minutes
inline constexpr uint64_t kClockBehindAllowance = 7200000000ULL; // 2 hours

// 36 characters, lower-case hex, version 4, variant 8/9/a/b.
bool IsLowerUuidText(std::string_view text);

// The set holds the key only when its SHA-256 (lower-case hex) equals the pin.
SigningKeySet LoadPinnedKey(std::span<const uint8_t> keyDer, std::string_view pinHex);
const SigningKeySet& AnchorSigningKeys();
const SigningKeySet& TrustListSigningKeys();
bool SigningKeysAvailable();

bool VerifyWithKeys(const SigningKeySet& keys, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature);

bool ParseTrustAnchor(std::span<const uint8_t> rec, TrustAnchor& out);
bool ParseTrustList(std::span<const uint8_t> rec, TrustList& out);

struct TrustClock {
  uint64_t nowMicros = 0;
  bool allowClockBehind = false;
};

// Empty on success, else "too_large", "bad_signature", "malformed" or "issued_in_future".
std::string VerifyTrustList(const SigningKeySet& listKeys, const SigningKeySet& anchorKeys,
                            const SignedRecord& list, TrustClock clock, TrustList& out,
                            bool& clockBehind);

// The shared issue-time rule: in time (maybe clock behind), or refused.
enum class TimeRule { inTime, clockBehind, inFuture };
TimeRule CheckIssuedAt(uint64_t issuedAt, uint64_t now, bool allowClockBehind);

int StatusRank(std::string_view status);

} // namespace Quorvane::Transport::Trust
