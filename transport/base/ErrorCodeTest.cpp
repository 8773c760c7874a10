/*
 * Holds the error vocabulary to a separate table of value, name and result code, so a shifted or
 * changed entry in the implementation fails here. The same rows drive the lookup by value and,
 * without those that have no code, the lookup from name back to value. The other tests fix the
 * certificate range, the texts and fallbacks of the kind, preference and close code functions, and
 * the limits of a trace id.
 */
#include "transport/base/ErrorCode.h"

#include <gtest/gtest.h>

namespace Quorvane::Transport {
namespace {

// Plain numbers instead of enumerators, so that rows can stand for values without one, such as 37,
// 42 and 0xffffffff.
struct CodeRow {
  uint32_t value;
  const char* name;
  int result;
};

// Every value 0..41 with its name and flat result code, including the three values without a code.
const CodeRow kCodes[] = {
    {0, "ok", 0},
    {1, "bad_version", 12},
    {2, "frame_too_large", 12},
    {3, "unknown_type", 12},
    {4, "auth_timeout", 4},
    {5, "token_invalid", 4},
    {6, "token_expired", 4},
    {7, "token_replayed", 4},
    {8, "tenant_mismatch", 4},
    {9, "target_mismatch", 4},
    {10, "host_offline", 3},
    {11, "host_unreachable", 3},
    {12, "cap_required", 4},
    {13, "binding_failed", 8},
    {14, "cert_untrusted", 5},
    {15, "cert_cn_mismatch", 5},
    {16, "cert_tenant_mismatch", 5},
    {17, "cert_expired", 5},
    {18, "cert_unexpected", 5},
    {19, "cert_revoked", 5},
    {20, "rate_limited", 3},
    {21, "quota_exceeded", 12},
    {22, "address_flapping", 3},
    {23, "relay_unavailable", 9},
    {24, "draining", 3},
    {25, "internal", 12},
    {26, "invalid_arg", 1},
    {27, "no_memory", 2},
    {28, "network", 3},
    {29, "timeout", 6},
    {30, "closed", 7},
    {31, "no_identity", 10},
    {32, "identity_incomplete", 12},
    {33, "identity_invalid", 12},
    {34, "dcv_session_active", 11},
    {35, "send_backlog_full", 13},
    {36, "assigned_host_mismatch", 5},
    {37, "internal", 12},
    {38, "internal", 12},
    {39, "internal", 12},
    {40, "trust_unverifiable", 4},
    {41, "client_update_required", 4},
    {42, "internal", 12},
    {0xffffffffu, "internal", 12},
};

TEST(ErrorCodeTest, NamesAndResultCodesMatchTheTable) {
  for (const auto& row : kCodes) {
    SCOPED_TRACE(row.value);
    // Compares the characters, not the pointers, so it does not matter which literal the text
    // comes from.
    EXPECT_STREQ(ErrorCodeName(row.value), row.name);
    EXPECT_EQ(static_cast<int>(ResultCodeOf(row.value)), row.result);
  }
}

TEST(ErrorCodeTest, NamesMapBackToCodes) {
  for (const auto& row : kCodes) {
    // These rows are named "internal", which maps back to 25 and not to their own value.
    if (row.value > 41 || (row.value >= 37 && row.value <= 39))
      continue;
    EXPECT_EQ(static_cast<uint32_t>(ErrorCodeFromName(row.name)), row.value) << row.name;
  }
  EXPECT_EQ(ErrorCodeFromName("no_such_code"), ErrorCode::internal);
}

TEST(ErrorCodeTest, CertFamilyIsFourteenToNineteen) {
  for (int v = 0; v <= 41; ++v) {
    // The loop includes 37 to 39, which have no enumerator; the cast is still defined because
    // ErrorCode has a fixed underlying type. Value 36 must answer false although its result code
    // is the certificate one.
    EXPECT_EQ(IsCertError(static_cast<ErrorCode>(v)), v >= 14 && v <= 19) << v;
  }
}

// Each function has its own fallback: 4 as a path kind gives "none", 7 as a candidate kind gives
// "reflexive", 9 as a preference gives "auto".
TEST(ErrorCodeTest, KindNamesAndFallbacks) {
  EXPECT_STREQ(PathKindName(0u), "none");
  EXPECT_STREQ(PathKindName(1u), "direct");
  EXPECT_STREQ(PathKindName(2u), "relay-udp");
  EXPECT_STREQ(PathKindName(3u), "relay-tcp");
  EXPECT_STREQ(PathKindName(4u), "none");
  EXPECT_STREQ(CandidateKindName(0u), "lan");
  EXPECT_STREQ(CandidateKindName(1u), "reflexive");
  EXPECT_STREQ(CandidateKindName(2u), "relay");
  EXPECT_STREQ(CandidateKindName(7u), "reflexive");
  EXPECT_STREQ(PathPreferenceName(0u), "auto");
  EXPECT_STREQ(PathPreferenceName(1u), "direct");
  EXPECT_STREQ(PathPreferenceName(2u), "relay");
  EXPECT_STREQ(PathPreferenceName(3u), "relay-tcp");
  EXPECT_STREQ(PathPreferenceName(9u), "auto");
  EXPECT_STREQ(CloseReasonName(0x434C01), "client_left");
  EXPECT_STREQ(CloseReasonName(0x434C02), "host_left");
  EXPECT_STREQ(CloseReasonName(0), "other");
}

TEST(ErrorCodeTest, TraceIdRule) {
  // Lengths 15 and 16, then 32 and 33, stand on either side of the two limits. The texts with a
  // dash or an underscore are 21 characters long, so only the character can be what refuses them.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0123456789012345", true},                   // 16 digits
      {"012345678901234", false},                   // 15
      {"01234567890123456789012345678901", true},   // 32
      {"012345678901234567890123456789012", false}, // 33
      {"01234567-901234567890", false},             // dash
      {"01234567_901234567890", false},             // underscore
      {"01HZY3K9ZQ8V5A7B2C4D6E8F0G", true},         // a ULID
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidTraceId(c.text), c.valid) << c.text;
}

} // namespace
} // namespace Quorvane::Transport
