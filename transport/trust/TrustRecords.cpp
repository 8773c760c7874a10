/*
 * Decodes big-endian, length-prefixed trust records and checks their ECDSA signatures against
 * pinned P-256 keys. VerifyTrustList drives the work: size, list signature, decoding, issue time,
 * then the signature and issue time of each entry. The parsers and VerifyTrustList build a local
 * result and move it to the caller's object only on success, so a refusal leaves that object
 * unchanged. The two compiled key sets are the only shared state; each is built on first use and
 * stays constant afterwards.
 */
#include "transport/trust/TrustRecords.h"

#include "transport/base/Encoding.h"
#include "transport/crypto/Crypto.h"
#include "transport/trust/CompiledTrust.h"

#include <openssl/base.h>
#include <openssl/bytestring.h>
#include <openssl/ec_key.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/x509.h>

#if !defined(OPENSSL_IS_BORINGSSL)
#error "BoringSSL required"
#endif

namespace Quorvane::Transport::Trust {
namespace {

// Reads record items in one pass; once a read fails every later read fails too.
class RecordReader {
public:
  explicit RecordReader(std::span<const uint8_t> data) : data_(data) {}

  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == data_.size(); }
  void Fail() { ok_ = false; }

  std::span<const uint8_t> Bytes() {
    uint32_t len = Count();
    if (!ok_)
      return {};
    // pos_ never passes data_.size(), so this subtraction cannot wrap, whereas the length comes
    // from the record and may be anything up to 0xFFFFFFFF.
    if (len > kMaxRecordItem || data_.size() - pos_ < len) {
      ok_ = false;
      return {};
    }
    auto out = data_.subspan(pos_, len);
    pos_ += len;
    return out;
  }
  std::string Text() {
    auto b = Bytes();
    return std::string(b.begin(), b.end());
  }
  uint32_t Count() {
    if (!ok_ || data_.size() - pos_ < 4) {
      ok_ = false;
      return 0;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = (v << 8) | data_[pos_ + i];
    pos_ += 4;
    return v;
  }
  uint64_t Number() {
    if (!ok_ || data_.size() - pos_ < 8) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v = (v << 8) | data_[pos_ + i];
    pos_ += 8;
    return v;
  }
  // Accepts 1 to 2^63 - 1. A refused value is still returned, so callers have to look at Ok()
  // before using it.
  uint64_t Time() {
    uint64_t v = Number();
    if (v == 0 || (v >> 63) != 0)
      ok_ = false;
    return v;
  }
  void Type(std::string_view expected) {
    auto b = Bytes();
    if (!ok_ || std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) != expected)
      ok_ = false;
  }

private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

bool UsageTextValid(const std::string& u) {
  if (u.empty() || u.size() > 32)
    return false;
  if (u[0] < 'a' || u[0] > 'z')
    return false;
  for (char c : u) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// Checks framing, the usage count and time ranges; the other field rules belong to
// ParseTrustAnchor. On failure the anchor is left partly filled.
bool ReadAnchor(RecordReader& r, TrustAnchor& a) {
  r.Type(kTrustAnchorType);
  a.anchorId = r.Text();
  a.tenantId = r.Text();
  uint32_t usageCount = r.Count();
  if (usageCount > 8)
    r.Fail();
  a.usages.clear();
  // Testing Ok() on each turn ends the loop at the first failed read, and skips it altogether when
  // the count was over 8.
  for (uint32_t i = 0; r.Ok() && i < usageCount; ++i)
    a.usages.push_back(r.Text());
  a.kind = r.Text();
  auto cert = r.Bytes();
  a.certDer.assign(cert.begin(), cert.end());
  auto spki = r.Bytes();
  a.spkiSha256.assign(spki.begin(), spki.end());
  a.notBefore = r.Time();
  a.notAfter = r.Time();
  a.status = r.Text();
  a.issuedAt = r.Time();
  a.aux1 = r.Text();
  a.aux2 = r.Text();
  return r.Ok();
}

// A time rule in the list check: fills the reason, or marks clock behind.
bool ListTimeOk(uint64_t issuedAt, TrustClock clock, bool& clockBehind) {
  switch (CheckIssuedAt(issuedAt, clock.nowMicros, clock.allowClockBehind)) {
  case TimeRule::inTime:
    return true;
  case TimeRule::clockBehind:
    // The flag is set but never cleared, so one variable can gather the result over the list and
    // its entries.
    clockBehind = true;
    return true;
  case TimeRule::inFuture:
    return false;
  }
  return false;
}

} // namespace

bool IsLowerUuidText(std::string_view t) {
  if (t.size() != 36)
    return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-')
        return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 starts the third group and 19 the fourth: in 00000000-0000-4000-8000-000000000001
  // they hold '4' and '8'.
  if (t[14] != '4')
    return false;
  char v = t[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b';
}

SigningKeySet LoadPinnedKey(std::span<const uint8_t> keyDer, std::string_view pinHex) {
  // An empty set makes VerifyWithKeys refuse everything, so a missing or wrong pin disables
  // verification with this key rather than loosening it.
  if (pinHex.empty())
    return {};
  uint8_t digest[Crypto::kSha256Size];
  Crypto::Sha256(keyDer.data(), keyDer.size(), digest);
  if (Encoding::HexEncode(digest, sizeof digest) != pinHex)
    return {};
  return {Bytes(keyDer.begin(), keyDer.end())};
}

const SigningKeySet& AnchorSigningKeys() {
  // Initialised once, even when threads race to the first call. A pin mismatch therefore leaves
  // the set empty for the life of the process.
  static const SigningKeySet set =
      LoadPinnedKey(CompiledAnchorSigningKey(), CompiledAnchorSigningPin());
  return set;
}

const SigningKeySet& TrustListSigningKeys() {
  static const SigningKeySet set =
      LoadPinnedKey(CompiledTrustListSigningKey(), CompiledTrustListSigningPin());
  return set;
}

bool SigningKeysAvailable() {
  if (AnchorSigningKeys().empty())
    return false;
  return !TrustListSigningKeys().empty();
}

// The message is hashed once, and a match with one key of the set is enough. Unusable keys are
// passed over.
bool VerifyWithKeys(const SigningKeySet& keys, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  if (signature.empty())
    return false;
  uint8_t digest[Crypto::kSha256Size];
  Crypto::Sha256(message.data(), message.size(), digest);
  for (const auto& key : keys) {
    const uint8_t* p = key.data();
    bssl::UniquePtr<EVP_PKEY> pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.size())));
    bool verified = false;
    // d2i_PUBKEY moves p past what it consumed, so comparing p with the end refuses a key followed
    // by extra bytes.
    if (pkey && p == key.data() + key.size() && EVP_PKEY_id(pkey.get()) == EVP_PKEY_EC) {
      const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey.get());
      const EC_GROUP* group = ec ? EC_KEY_get0_group(ec) : nullptr;
      if (group && EC_GROUP_get_curve_name(group) == NID_X9_62_prime256v1) {
        verified =
            ECDSA_verify(0, digest, sizeof digest, signature.data(), signature.size(), ec) == 1;
      }
    }
    // Failed parsing or verification leaves entries in the thread's BoringSSL error queue, where
    // later calls could mistake them for their own.
    ERR_clear_error();
    if (verified)
      return true;
  }
  return false;
}

bool ParseTrustAnchor(std::span<const uint8_t> rec, TrustAnchor& out) {
  RecordReader r(rec);
  TrustAnchor a;
  if (!ReadAnchor(r, a) || !r.AtEnd())
    return false;
  if (!IsLowerUuidText(a.anchorId) || !IsLowerUuidText(a.tenantId))
    return false;
  if (a.usages.empty())
    return false;
  if (a.kind != "root" && a.kind != "issuer" && a.kind != "bridge")
    return false;
  if (a.certDer.empty() || a.certDer.size() > 4096)
    return false;
  if (a.spkiSha256.size() != 32)
    return false;
  // The order test comes first so that the unsigned subtraction cannot wrap.
  if (!(a.notBefore < a.notAfter) || a.notAfter - a.notBefore > kMaxAnchorSpan)
    return false;
  if (StatusRank(a.status) < 0)
    return false;
  for (size_t i = 0; i < a.usages.size(); ++i) {
    if (!UsageTextValid(a.usages[i]))
      return false;
    // Strictly ascending order rules out duplicates too: "hosts", "service" passes, while "hosts",
    // "hosts" fails.
    if (i > 0 && !(a.usages[i - 1] < a.usages[i]))
      return false;
  }
  out = std::move(a);
  return true;
}

bool ParseTrustList(std::span<const uint8_t> rec, TrustList& out) {
  if (rec.size() > kMaxTrustList)
    return false;
  RecordReader r(rec);
  TrustList l;
  r.Type(kTrustListType);
  l.tenantId = r.Text();
  l.seq = r.Number();
  l.issuedAt = r.Time();
  l.expiresAt = r.Time();
  l.completeAsOf = r.Time();
  uint32_t count = r.Count();
  if (!r.Ok() || count > kMaxListEntries)
    return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto entryRec = r.Bytes();
    auto entrySig = r.Bytes();
    if (!r.Ok())
      return false;
    TrustListEntry e;
    if (!ParseTrustAnchor(entryRec, e.anchor))
      return false;
    // The entry signature covers these exact bytes, so they are kept for VerifyTrustList instead
    // of being encoded again from the decoded fields.
    e.rec.assign(entryRec.begin(), entryRec.end());
    e.sig.assign(entrySig.begin(), entrySig.end());
    l.entries.push_back(std::move(e));
  }
  if (!r.AtEnd())
    return false;
  if (!IsLowerUuidText(l.tenantId))
    return false;
  // Times are in microseconds and seq is the same instant in milliseconds, rounded down: issuedAt
  // 1800000000000999 requires seq 1800000000000.
  if (l.seq != l.issuedAt / 1000)
    return false;
  if (!(l.issuedAt < l.expiresAt) || l.expiresAt - l.issuedAt > kMaxListLifetime)
    return false;
  if (l.completeAsOf > l.issuedAt || l.issuedAt - l.completeAsOf > kMaxCompleteLag)
    return false;
  if (l.entries.empty())
    return false;
  for (size_t i = 0; i < l.entries.size(); ++i) {
    if (l.entries[i].anchor.tenantId != l.tenantId)
      return false;
    // Comparing each pair is affordable because the count limit of 64 allows at most 2016
    // comparisons.
    for (size_t j = 0; j < i; ++j)
      if (l.entries[j].anchor.anchorId == l.entries[i].anchor.anchorId)
        return false;
  }
  out = std::move(l);
  return true;
}

// Both limits are inclusive. An issue time 300000000 microseconds ahead is inTime; at 300000001 it
// is clockBehind if allowed, otherwise inFuture; beyond 7200000000 it is inFuture either way.
TimeRule CheckIssuedAt(uint64_t issuedAt, uint64_t now, bool allowClockBehind) {
  // Saturating: a clock near the end of time must not wrap around into the past.
  auto plus = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  if (issuedAt <= plus(now, kClockSkewAllowance))
    return TimeRule::inTime;
  if (allowClockBehind && issuedAt <= plus(now, kClockBehindAllowance))
    return TimeRule::clockBehind;
  return TimeRule::inFuture;
}

// The signature is checked over the raw bytes before decoding, so "malformed" means a correctly
// signed list that breaks a rule. clockBehind is only ever raised, and only on success, so the
// caller must set it to false first.
std::string VerifyTrustList(const SigningKeySet& listKeys, const SigningKeySet& anchorKeys,
                            const SignedRecord& list, TrustClock clock, TrustList& out,
                            bool& clockBehind) {
  if (list.rec.size() > kMaxTrustList)
    return "too_large";
  if (!VerifyWithKeys(listKeys, list.rec, list.sig))
    return "bad_signature";
  TrustList decoded;
  if (!ParseTrustList(list.rec, decoded))
    return "malformed";
  bool behind = false;
  if (!ListTimeOk(decoded.issuedAt, clock, behind))
    return "issued_in_future";
  // Entries need their own signature from the anchor keys; the list signature does not vouch for
  // them. One bad entry refuses the whole list.
  for (const auto& e : decoded.entries) {
    if (!VerifyWithKeys(anchorKeys, e.rec, e.sig))
      return "bad_signature";
    if (!ListTimeOk(e.anchor.issuedAt, clock, behind))
      return "issued_in_future";
  }
  if (behind)
    clockBehind = true;
  out = std::move(decoded);
  return "";
}

// Comparison is exact and case-sensitive. The negative result for unknown text is what
// ParseTrustAnchor uses to refuse a status.
int StatusRank(std::string_view status) {
  if (status == "active")
    return 0;
  if (status == "retiring")
    return 1;
  if (status == "revoked")
    return 2;
  return -1;
}

} // namespace Quorvane::Transport::Trust
