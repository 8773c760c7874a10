#pragma once

#include <cstdint>
#include <string_view>

namespace Quorvane::Transport {

// Internal error codes. Codes cross to the rendezvous service by name only; the numbers are local.
enum class ErrorCode : int32_t {
  ok = 0,
  bad_version = 1,
  frame_too_large = 2,
  unknown_type = 3,
  auth_timeout = 4,
  token_invalid = 5,
  token_expired = 6,
  token_replayed = 7,
  tenant_mismatch = 8,
  target_mismatch = 9,
  host_offline = 10,
  host_unreachable = 11,
  cap_required = 12,
  binding_failed = 13,
  cert_untrusted = 14,
  cert_cn_mismatch = 15,
  cert_tenant_mismatch = 16,
  cert_expired = 17,
  cert_unexpected = 18,
  cert_revoked = 19,
  rate_limited = 20,
  quota_exceeded = 21,
  address_flapping = 22,
  relay_unavailable = 23,
  draining = 24,
  internal = 25,
  invalid_arg = 26,
  no_memory = 27,
  network = 28,
  timeout = 29,
  closed = 30,
  no_identity = 31,
  identity_incomplete = 32,
  identity_invalid = 33,
  dcv_session_active = 34,
  send_backlog_full = 35,
  assigned_host_mismatch = 36,
  trust_unverifiable = 40,
  client_update_required = 41,
};

// Result codes of the flat interface (ct_result).
enum class ResultCode : int32_t {
  ok = 0,
  invalid_arg = 1,
  no_memory = 2,
  network = 3,
  auth = 4,
  cert = 5,
  timeout = 6,
  closed = 7,
  binding_failed = 8,
  relay_unavailable = 9,
  no_identity = 10,
  dcv_session_active = 11,
  other = 12,
  send_backlog_full = 13,
};

enum class PathKind : uint8_t { none = 0, direct = 1, relay_udp = 2, relay_tcp = 3 };
enum class CandidateKind : uint8_t { lan = 0, reflexive = 1, relay = 2 };
enum class PathPreferenceMode : uint8_t { automatic = 0, direct = 1, relay = 2, relay_tcp = 3 };

enum class Role : uint8_t { client = 0, host = 1 };

// QUIC application close codes.
inline constexpr uint64_t kCloseClientLeft = 0x434C01;
inline constexpr uint64_t kCloseHostLeft = 0x434C02;

// Names are static texts; unknown values fall back as the vocabulary prescribes.
const char* ErrorCodeName(ErrorCode code);
const char* ErrorCodeName(uint32_t value);
// Inverse of ErrorCodeName for names received from the rendezvous service; internal when unknown.
ErrorCode ErrorCodeFromName(std::string_view name);
ResultCode ResultCodeOf(ErrorCode code);
ResultCode ResultCodeOf(uint32_t value);
bool IsCertError(ErrorCode code);

const char* PathKindName(uint32_t kind);
inline const char* PathKindName(PathKind kind) {
  return PathKindName(static_cast<uint32_t>(kind));
}
const char* CandidateKindName(uint32_t kind);
inline const char* CandidateKindName(CandidateKind kind) {
  return CandidateKindName(static_cast<uint32_t>(kind));
}
const char* PathPreferenceName(uint32_t mode);
inline const char* PathPreferenceName(PathPreferenceMode mode) {
  return PathPreferenceName(static_cast<uint32_t>(mode));
}
const char* CloseReasonName(uint64_t code);

// 16 to 32 characters of [0-9A-Za-z].
bool IsValidTraceId(std::string_view text);

} // namespace Quorvane::Transport
