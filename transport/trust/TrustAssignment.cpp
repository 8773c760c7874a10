/*
 * Applies the trust data that arrives with an assignment and turns the cached anchors into chains
 * for host checks. ApplyAssignment takes the list first, then the single anchors, then requires a
 * fresh list before it builds. The two lower methods verify signatures and times before taking
 * mu_, then update the tenant's state and files under it. They answer "accepted", "held" or
 * "rejected", and only "rejected" fails the assignment.
 */
#include "transport/base/Log.h"
#include "transport/trust/TokenTenant.h"
#include "transport/trust/TrustCache.h"

#include <algorithm>

namespace Quorvane::Transport::Trust {
namespace {
constexpr char kTag[] = "TransportRace";
} // namespace

TrustOutcome TrustCache::ApplyTrustList(const SigningKeySet& listKeys,
                                        const SigningKeySet& anchorKeys, const SignedRecord& slice,
                                        const std::string& tenantId, uint64_t now) {
  TrustList list;
  bool clockBehind = false;
  std::string reason =
      VerifyTrustList(listKeys, anchorKeys, slice, {now, allowClockBehind_}, list, clockBehind);
  if (reason.empty() && list.tenantId != tenantId)
    reason = "wrong_tenant";
  if (!reason.empty())
    return {"rejected", reason};

  MutexLock lock(mu_);
  TenantTrust& tenant = GetOrCreateTenant(tenantId);
  PruneExpired(tenant, now);
  // A repeated or older list is no error. With seq 7 held, 7 and 6 are held and 8 goes on.
  if (tenant.hasSlice && list.seq <= tenant.list.seq)
    return {"held", ""};
  // Conflicts and missing anchors are checked before the first upsert, so a rejected list does not
  // get half applied.
  for (const auto& e : list.entries)
    if (AnchorConflicts(tenant, e.anchor))
      return {"rejected", "anchor_conflict"};
  for (const auto& held : tenant.anchors) {
    const std::string& id = held.first;
    const AnchorState& state = held.second;
    bool listed = std::any_of(list.entries.begin(), list.entries.end(),
                              [&](const TrustListEntry& e) { return e.anchor.anchorId == id; });
    if (listed)
      continue;
    // A list may not silently drop an anchor it should know. With issuedAt 100 and completeAsOf
    // 90, a held anchor with notAfter 200 and newestIssuedAt 80 must be listed; with
    // newestIssuedAt 95 it may be absent.
    if (state.record.notAfter > list.issuedAt && state.newestIssuedAt < list.completeAsOf)
      return {"rejected", "fewer_anchors"};
  }
  std::vector<SignedRecord> toWrite;
  std::vector<std::string> regressed;
  for (const auto& e : list.entries)
    UpsertAnchor(tenant, e.anchor, {e.rec, e.sig}, regressed, &toWrite);
  tenant.slice = slice;
  tenant.list = std::move(list);
  tenant.hasSlice = true;
  // Comes after the upserts, which fill toWrite, and after the new slice is stored, since it is
  // passed by address from the tenant.
  WriteTenantFiles(tenantId, toWrite, &tenant.slice);
  if (!regressed.empty())
    return {"accepted", "status_regression"};
  return {"accepted", clockBehind ? "clock_behind" : ""};
}

TrustOutcome TrustCache::ApplyAnchor(const SigningKeySet& anchorKeys, const SignedRecord& signed_,
                                     const std::string& tenantId, uint64_t now) {
  TrustAnchor anchor;
  std::string reason;
  TimeRule time = TimeRule::inTime;
  // The first failing test sets the reason, and the record is parsed only after its signature
  // holds. The time result is assigned inside the condition because the final return needs it to
  // report clock_behind.
  if (!VerifyWithKeys(anchorKeys, signed_.rec, signed_.sig))
    reason = "bad_signature";
  else if (!ParseTrustAnchor(signed_.rec, anchor))
    reason = "malformed";
  else if ((time = CheckIssuedAt(anchor.issuedAt, now, allowClockBehind_)) == TimeRule::inFuture)
    reason = "issued_in_future";
  else if (anchor.tenantId != tenantId)
    reason = "wrong_tenant";
  if (!reason.empty())
    return {"rejected", reason};

  MutexLock lock(mu_);
  TenantTrust& tenant = GetOrCreateTenant(tenantId);
  PruneExpired(tenant, now);
  // An anchor that has already expired is held, not rejected, so it does not fail the assignment.
  if (anchor.notAfter <= now)
    return {"held", ""};
  std::vector<SignedRecord> toWrite;
  std::vector<std::string> regressed;
  if (!UpsertAnchor(tenant, anchor, signed_, regressed, &toWrite))
    return {"rejected", "anchor_conflict"};
  WriteTenantFiles(tenantId, toWrite, nullptr);
  if (!regressed.empty())
    return {"held", "status_regression"};
  // Nothing to write means the anchor brought nothing new.
  if (toWrite.empty())
    return {"held", ""};
  return {"accepted", time == TimeRule::clockBehind ? "clock_behind" : ""};
}

// Has three results: an error, a null pointer when no tenant anchors apply, or the built chains.
// Callers must tell null from failure.
Result<std::shared_ptr<const TenantAnchors>>
TrustCache::ApplyAssignment(std::string_view expectTenant, const TrustPayload& trust, uint64_t now,
                            const SigningKeySet& listKeys, const SigningKeySet& anchorKeys,
                            std::string_view compiledRootPem) {
  using Anchors = std::shared_ptr<const TenantAnchors>;
  auto fail = [](std::string detail) {
    return Result<Anchors>(ErrorCode::trust_unverifiable, std::move(detail));
  };
  const std::string tenantId = ParseV2TenantId(AfterFirstColon(expectTenant));
  if (listKeys.empty() || anchorKeys.empty())
    return Anchors();

  if (trust.present) {
    if (tenantId.empty())
      return fail("trust list sent for a tenant that is not V2");
    if (trust.malformed)
      return fail("trust list malformed");
    TrustOutcome slice = ApplyTrustList(listKeys, anchorKeys, trust.slice, tenantId, now);
    if (slice.decision == "rejected") {
      Log::Write(kTag, "trust slice refused tenant=%s reason=%s", tenantId.c_str(),
                 slice.reason.c_str());
      return fail("trust list " + slice.reason);
    }
    if (!slice.reason.empty())
      Log::Write(kTag, "trust slice %s tenant=%s", slice.reason.c_str(), tenantId.c_str());
    // Runs even if the list was only held, so a resent list can still bring new anchors. If one is
    // rejected, the list and the anchors applied before it stay in the cache.
    for (const auto& a : trust.anchors) {
      TrustOutcome o = ApplyAnchor(anchorKeys, a, tenantId, now);
      if (o.decision == "rejected") {
        Log::Write(kTag, "trust anchor refused tenant=%s reason=%s", tenantId.c_str(),
                   o.reason.c_str());
        return fail("trust anchor " + o.reason);
      }
      if (!o.reason.empty())
        Log::Write(kTag, "trust anchor %s tenant=%s", o.reason.c_str(), tenantId.c_str());
    }
    // Failed writes are logged and do not stop the assignment.
    for (const auto& f : TakeWriteFailures())
      Log::Write(kTag, "trust cache_write_failed %s", f.c_str());
  }

  // Also reached without a trust payload, so a tenant already in the cache needs a fresh list on
  // each assignment.
  if (!tenantId.empty() && HasTenant(tenantId)) {
    if (!IsFresh(tenantId, now)) {
      Log::Write(kTag, "trust unverifiable tenant=%s seq=%llu", tenantId.c_str(),
                 static_cast<unsigned long long>(ListSeq(tenantId)));
      return fail("no fresh trust list for this tenant");
    }
    auto built = std::make_shared<TenantAnchors>(
        BuildTenantAnchors(tenantId, "hosts", AnchorsValidAt(tenantId, now), now, compiledRootPem));
    // Unusable anchors are only logged; the rest still form chains.
    for (const auto& u : built->unusable)
      Log::Write(kTag, "trust anchor_cert_invalid tenant=%s %s", tenantId.c_str(), u.c_str());
    return Anchors(std::move(built));
  }
  return Anchors();
}

} // namespace Quorvane::Transport::Trust
