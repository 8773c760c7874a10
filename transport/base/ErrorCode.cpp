/*
 * Maps error codes, path and candidate kinds, preferences and close codes to fixed texts, and
 * error codes to the coarser result codes. Errors go through two tables indexed by the numeric
 * value; the typed overloads cast and forward to the numeric ones, so both share one range check
 * and one fallback. There is no mutable state, and the returned texts are literals that callers
 * never free.
 */
#include "transport/base/ErrorCode.h"

#include <array>

namespace Quorvane::Transport {
namespace {

// One past the highest ErrorCode, 41. A new code needs this raised and an entry in both tables: a
// missing initialiser still compiles and leaves a null name or result 0, which reads as ok.
constexpr size_t kTableSize = 42;

// Indexed by ErrorCode value; values 37 to 39 have no code and map to "internal" / other.
constexpr std::array<const char*, kTableSize> kNames = {
    "ok",
    "bad_version",
    "frame_too_large",
    "unknown_type",
    "auth_timeout",
    "token_invalid",
    "token_expired",
    "token_replayed",
    "tenant_mismatch",
    "target_mismatch",
    "host_offline",
    "host_unreachable",
    "cap_required",
    "binding_failed",
    "cert_untrusted",
    "cert_cn_mismatch",
    "cert_tenant_mismatch",
    "cert_expired",
    "cert_unexpected",
    "cert_revoked",
    "rate_limited",
    "quota_exceeded",
    "address_flapping",
    "relay_unavailable",
    "draining",
    "internal",
    "invalid_arg",
    "no_memory",
    "network",
    "timeout",
    "closed",
    "no_identity",
    "identity_incomplete",
    "identity_invalid",
    "dcv_session_active",
    "send_backlog_full",
    "assigned_host_mismatch",
    "internal",
    "internal",
    "internal",
    "trust_unverifiable",
    "client_update_required",
};

// Each entry is a ResultCode number at the index of its ErrorCode: index 29, timeout, holds 6,
// ResultCode::timeout.
constexpr std::array<uint8_t, kTableSize> kResults = {
    0, 12, 12, 12, 4,  4,  4, 4,  4,  4,  // 0-9
    3, 3,  4,  8,  5,  5,  5, 5,  5,  5,  // 10-19
    3, 12, 3,  9,  3,  12, 1, 2,  3,  6,  // 20-29
    7, 10, 12, 12, 11, 13, 5, 12, 12, 12, // 30-39
    4, 4,                                 // 40-41
};

} // namespace

const char* ErrorCodeName(uint32_t value) {
  return value < kTableSize ? kNames[value] : "internal";
}

const char* ErrorCodeName(ErrorCode code) {
  // A negative code turns into a large unsigned value here and so gets the fallback instead of
  // indexing the table.
  return ErrorCodeName(static_cast<uint32_t>(code));
}

ErrorCode ErrorCodeFromName(std::string_view name) {
  for (uint32_t i = 0; i < kTableSize; ++i) {
    // These entries also read "internal"; skipping them means a number without an enumerator is
    // never returned.
    if (i >= 37 && i <= 39)
      continue;
    if (name == kNames[i])
      return static_cast<ErrorCode>(i);
  }
  return ErrorCode::internal;
}

ResultCode ResultCodeOf(uint32_t value) {
  return static_cast<ResultCode>(value < kTableSize ? kResults[value] : 12);
}

ResultCode ResultCodeOf(ErrorCode code) {
  return ResultCodeOf(static_cast<uint32_t>(code));
}

bool IsCertError(ErrorCode code) {
  auto v = static_cast<int32_t>(code);
  // Narrower than ResultCode::cert: assigned_host_mismatch, 36, has that result but is not in this
  // range.
  return v >= 14 && v <= 19;
}

const char* PathKindName(uint32_t kind) {
  switch (kind) {
  case 1:
    return "direct";
  case 2:
    return "relay-udp";
  case 3:
    return "relay-tcp";
  default:
    return "none";
  }
}

// Kind 1 has no case of its own; it shares the default with unknown values.
const char* CandidateKindName(uint32_t kind) {
  switch (kind) {
  case 0:
    return "lan";
  case 2:
    return "relay";
  default:
    return "reflexive";
  }
}

const char* PathPreferenceName(uint32_t mode) {
  switch (mode) {
  case 1:
    return "direct";
  case 2:
    return "relay";
  case 3:
    return "relay-tcp";
  default:
    return "auto";
  }
}

const char* CloseReasonName(uint64_t code) {
  if (code == kCloseClientLeft)
    return "client_left";
  if (code == kCloseHostLeft)
    return "host_left";
  return "other";
}

bool IsValidTraceId(std::string_view text) {
  if (text.size() < 16 || text.size() > 32)
    return false;
  for (char c : text) {
    // Explicit ranges keep the answer independent of the locale and of whether char is signed.
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum)
      return false;
  }
  return true;
}

} // namespace Quorvane::Transport
