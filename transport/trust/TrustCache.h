#pragma once
// Per-tenant trust kept in memory and on disk: the last verified trust list (the "slice") and
// every accepted trust-anchor version. It refuses to move a tenant backwards.

#include "transport/base/Mutex.h"
#include "transport/base/Status.h"
#include "transport/trust/TenantAnchors.h"
#include "transport/trust/TrustRecords.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Trust {

// "$XDG_DATA_HOME/Quorvane/trust" (an absolute XDG_DATA_HOME only), else
// "$HOME/.local/share/Quorvane/trust"; empty without a usable HOME: the cache then stays in
// memory.
std::string DefaultCacheDir();
// The 36-character tenant id of "quorvane:v2-<uuid>" or "v2-<uuid>", else empty.
std::string ParseV2TenantId(std::string_view text);

// One trust file: {"rec":"<base64>","sig":"<base64>"} and a line feed.
std::string TrustFileText(const SignedRecord& record);
// Strict reader of a trust file; nullopt when it is missing, too large, not a regular file or not
// in the expected form.
std::optional<SignedRecord> ReadTrustFile(const std::string& path);
// "<anchorId>-<16 hex digits of SHA-256(rec)>.json"
std::string AnchorFileName(const TrustAnchor& anchor, std::span<const uint8_t> rec);
inline constexpr size_t kMaxTrustFile = 36864;
inline constexpr uint64_t kFreshnessGrace = 604800000000ULL; // 7 days after expiresAt

struct TrustOutcome {
  std::string decision; // "accepted", "held" or "rejected"
  std::string reason;
};

// The trust block of an assignment reply.
struct TrustPayload {
  bool present = false;
  bool malformed = false;
  SignedRecord slice;
  std::vector<SignedRecord> anchors;
};

struct AnchorState {
  TrustAnchor record;
  SignedRecord version;
  uint64_t newestIssuedAt = 0;
  std::set<Bytes> seenVersions;
};

struct TenantTrust {
  bool hasSlice = false;
  SignedRecord slice;
  TrustList list;
  std::map<std::string, AnchorState> anchors;
};

// Threads: any; every member that reads or changes the tenants or the write failures takes mu_.
class TrustCache {
public:
  TrustCache(std::string directory, bool allowClockBehind);

  const std::string& Directory() const { return directory_; }

  // Fills the cache from disk once; returns "<tenant>/<file>: <reason>" for every dropped entry.
  std::vector<std::string> LoadCache(const SigningKeySet& listKeys, const SigningKeySet& anchorKeys,
                                     uint64_t now);
  bool HasTenant(const std::string& tenantId) const;
  bool IsFresh(const std::string& tenantId, uint64_t now) const;
  uint64_t ListSeq(const std::string& tenantId) const;
  std::vector<AnchorSnapshot> AnchorsValidAt(const std::string& tenantId, uint64_t now) const;
  std::vector<std::string> TakeWriteFailures();

  TrustOutcome ApplyTrustList(const SigningKeySet& listKeys, const SigningKeySet& anchorKeys,
                              const SignedRecord& slice, const std::string& tenantId, uint64_t now);
  TrustOutcome ApplyAnchor(const SigningKeySet& anchorKeys, const SignedRecord& anchor,
                           const std::string& tenantId, uint64_t now);
  // Applies an assignment's trust block for expectTenant and yields the tenant's anchors (none
  // when the tenant has no cached trust or trust records cannot be checked). Failures carry
  // trust_unverifiable.
  Result<std::shared_ptr<const TenantAnchors>>
  ApplyAssignment(std::string_view expectTenant, const TrustPayload& trust, uint64_t now,
                  const SigningKeySet& listKeys, const SigningKeySet& anchorKeys,
                  std::string_view compiledRootPem);

private:
  // All of these run with mu_ held.
  TenantTrust& GetOrCreateTenant(const std::string& tenantId) QV_REQUIRES(mu_);
  void PruneExpired(TenantTrust& tenant, uint64_t now) QV_REQUIRES(mu_);
  static bool AnchorConflicts(const TenantTrust& tenant, const TrustAnchor& anchor);
  static bool UpsertAnchor(TenantTrust& tenant, const TrustAnchor& anchor,
                           const SignedRecord& version, std::vector<std::string>& regressed,
                           std::vector<SignedRecord>* toWrite);
  void WriteTenantFiles(const std::string& tenantId, const std::vector<SignedRecord>& versions,
                        const SignedRecord* slice) QV_REQUIRES(mu_);
  void WriteTrustFile(const std::string& path, const SignedRecord& record) QV_REQUIRES(mu_);
  std::string TenantDir(const std::string& tenantId) const;
  std::string AnchorsDir(const std::string& tenantId) const;

  const std::string directory_;
  const bool allowClockBehind_;
  // Guards every field below and every file operation of the cache. Taken last: nothing that
  // could call back into the cache runs while it is held.
  mutable Mutex mu_;
  std::map<std::string, TenantTrust> tenants_ QV_GUARDED_BY(mu_);
  std::vector<std::string> writeFailures_ QV_GUARDED_BY(mu_);
};

} // namespace Quorvane::Transport::Trust
