#pragma once
// Shared fixtures of the trust tests: the lab trust set of this build and record builders.

#include "lab/trust/LabTrustSet.h"
#include "transport/trust/TrustRecords.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace Quorvane::TrustTest {

using namespace Quorvane::Transport::Trust;

inline const Lab::LabTrustSet* LabSet() {
  static const std::optional<Lab::LabTrustSet> set = Lab::LabTrustSet::Load();
  return set ? &*set : nullptr;
}

// A build with its own trust directory has no lab private halves: those tests cannot sign.
#define QV_REQUIRE_LAB_TRUST()                                                                     \
  if (!::Quorvane::TrustTest::LabSet())                                                            \
  GTEST_SKIP() << "no lab trust set in this build"

inline constexpr char kTenant[] = "3f2a6b1c-9d4e-4f80-a1b2-c3d4e5f60718";
inline constexpr char kOtherTenant[] = "0b1c2d3e-4f50-4617-b829-3a4b5c6d7e8f";
inline constexpr uint64_t kNow = 1800000000000000ULL; // microseconds
inline constexpr uint64_t kMinute = 60000000ULL;
inline constexpr uint64_t kHour = 60 * kMinute;
inline constexpr uint64_t kDay = 24 * kHour;

inline std::string AnchorId(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A record-level anchor; the certificate bytes are not looked at by the record checks.
inline TrustAnchor SampleAnchor(int n, const std::string& tenant = kTenant,
                                uint64_t issuedAt = kNow - kDay) {
  TrustAnchor a;
  a.anchorId = AnchorId(n);
  a.tenantId = tenant;
  a.usages = {"hosts"};
  a.kind = "issuer";
  a.certDer = {0x30, 0x03, 0x02, 0x01, static_cast<uint8_t>(n)};
  a.spkiSha256.assign(32, static_cast<uint8_t>(n));
  a.notBefore = issuedAt - kDay;
  a.notAfter = issuedAt + 365 * kDay;
  a.status = "active";
  a.issuedAt = issuedAt;
  return a;
}

inline Lab::TrustListSpec ListSpec(std::vector<SignedRecord> entries, uint64_t issuedAt = kNow,
                                   const std::string& tenant = kTenant) {
  Lab::TrustListSpec s;
  s.tenantId = tenant;
  s.issuedAt = issuedAt;
  s.expiresAt = issuedAt + kDay;
  s.completeAsOf = issuedAt - kMinute;
  s.entries = std::move(entries);
  return s;
}

} // namespace Quorvane::TrustTest
