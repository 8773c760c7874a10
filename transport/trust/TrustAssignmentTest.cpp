/*
 * Applies signed trust lists and anchors through ApplyAssignment and checks the result, the error
 * detail and the log lines it leaves. Records are signed with the lab keys, wrapped in a
 * TrustPayload and handed to one TrustCache per test, which works in a temporary folder. Log
 * output is caught by a sink that fills a list shared by the tests, so SetUp clears it and reads
 * of it take its mutex. Steps inside a test build on each other: a later assignment is judged
 * against the list and anchors that earlier ones left in the cache.
 */
#include "transport/trust/TrustCache.h"

#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/trust/CompiledTrust.h"
#include "transport/trust/testing/TrustTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace Quorvane::TrustTest {
namespace {

namespace fs = std::filesystem;

// The sink is passed as a plain function, so the captured lines live at file level instead of in
// the fixture.
std::mutex g_logMu;
std::vector<std::string> g_log; // under g_logMu
void Capture(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_logMu);
  // Tag and message are joined by one space; Logged relies on that form when it compares whole
  // lines.
  g_log.push_back(std::string(tag) + " " + message);
}

class TrustAssignmentTest : public ::testing::Test {
protected:
  void SetUp() override {
    QV_REQUIRE_LAB_TRUST();
    lab_ = LabSet();
    char tmpl[] = "/tmp/qv-assign-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The cache folder itself is not created here, which lets CacheWriteFailureIsOnlyLogged put a
    // file in its place first.
    cache_ = std::make_unique<TrustCache>((root_ / "trust").string(), true);
    Transport::Log::SetSink(&Capture);
    std::lock_guard<std::mutex> lock(g_logMu);
    g_log.clear();
  }
  void TearDown() override {
    Transport::Log::SetSink(nullptr);
    std::error_code ec;
    // root_ is still empty when SetUp stopped before the temporary folder existed.
    if (!root_.empty())
      fs::remove_all(root_, ec);
  }

  // Runs one assignment with the lab keys. The defaults are the fixed clock kNow and the long
  // tenant form, so a test names just what it varies.
  Transport::Result<std::shared_ptr<const TenantAnchors>>
  Assign(const TrustPayload& trust, uint64_t now = kNow,
         const std::string& expectTenant = std::string("quorvane:v2-") + kTenant) {
    return cache_->ApplyAssignment(expectTenant, trust, now, TrustListSigningKeys(),
                                   AnchorSigningKeys(), CompiledRootPem());
  }
  TrustPayload Payload(SignedRecord slice, std::vector<SignedRecord> anchors = {}) const {
    TrustPayload p;
    p.present = true;
    p.slice = std::move(slice);
    p.anchors = std::move(anchors);
    return p;
  }
  SignedRecord Signed(const TrustAnchor& a) const { return lab_->SignAnchor(a); }
  SignedRecord List(std::vector<SignedRecord> entries, uint64_t issuedAt = kNow) const {
    return lab_->SignTrustList(ListSpec(std::move(entries), issuedAt));
  }
  // Matches a whole line, not a part of it, so the tests also pin the exact wording after the tag.
  static bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMu);
    for (const auto& l : g_log)
      if (l == "TransportRace " + text)
        return true;
    return false;
  }
  // Lines about applying trust items (the anchors built afterwards log on their own).
  static size_t ItemLines() {
    std::lock_guard<std::mutex> lock(g_logMu);
    size_t n = 0;
    for (const auto& l : g_log)
      n += l.find("anchor_cert_invalid") == std::string::npos ? 1 : 0;
    return n;
  }

  const Lab::LabTrustSet* lab_ = nullptr;
  fs::path root_;
  std::unique_ptr<TrustCache> cache_;
};

TEST_F(TrustAssignmentTest, TenantFormAndMissingTrust) {
  // A default payload has present == false, which stands for a reply without a trust block.
  TrustPayload none;
  auto r = Assign(none);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, nullptr); // unknown tenant: the compiled root decides

  TrustPayload valid = Payload(List({Signed(SampleAnchor(1))}));
  // The list itself is valid, so the refusal can come from the tenant text alone. The same text
  // without a trust block passes below.
  r = Assign(valid, kNow, "acme-corp");
  EXPECT_EQ(r.Code(), Transport::ErrorCode::trust_unverifiable);
  EXPECT_EQ(r.Detail(), "trust list sent for a tenant that is not V2");
  EXPECT_TRUE(Assign(none, kNow, "acme-corp").Ok());

  TrustPayload malformed = valid;
  // The slice is still the valid one; the flag alone has to cause the refusal.
  malformed.malformed = true;
  EXPECT_EQ(Assign(malformed).Detail(), "trust list malformed");

  // Without usable signing keys nothing is looked at.
  auto off = cache_->ApplyAssignment(std::string("v2-") + kTenant, malformed, kNow, {},
                                     AnchorSigningKeys(), CompiledRootPem());
  ASSERT_TRUE(off.Ok());
  EXPECT_EQ(*off, nullptr);
  // None of the steps above may have stored the list, although two of them carried a valid one.
  EXPECT_FALSE(cache_->HasTenant(kTenant));
}

TEST_F(TrustAssignmentTest, SliceDecisions) {
  SignedRecord a1 = Signed(SampleAnchor(1)), a2 = Signed(SampleAnchor(2));
  SignedRecord first = List({a1, a2});
  ASSERT_TRUE(Assign(Payload(first)).Ok());
  EXPECT_TRUE(cache_->HasTenant(kTenant));
  // Counted after the first assignment, so that any line logged by the repeat shows up as a
  // difference.
  size_t lines = ItemLines();
  // The same slice again is held and logs nothing.
  EXPECT_EQ(
      cache_->ApplyTrustList(TrustListSigningKeys(), AnchorSigningKeys(), first, kTenant, kNow)
          .decision,
      "held");
  ASSERT_TRUE(Assign(Payload(first)).Ok());
  EXPECT_EQ(ItemLines(), lines);
  // An older list is held; the held one stays.
  SignedRecord older = List({a1, a2}, kNow - kHour);
  EXPECT_EQ(
      cache_->ApplyTrustList(TrustListSigningKeys(), AnchorSigningKeys(), older, kTenant, kNow)
          .decision,
      "held");
  // The sequence number is still the one of the list issued at kNow, not that of the list issued
  // an hour earlier.
  EXPECT_EQ(cache_->ListSeq(kTenant), kNow / 1000);

  // A newer list that drops anchor 2, still valid and issued before completeAsOf, is refused.
  auto r = Assign(Payload(List({a1}, kNow + kMinute)), kNow + kMinute);
  EXPECT_EQ(r.Detail(), "trust list fewer_anchors");
  EXPECT_TRUE(
      Logged("trust slice refused tenant=" + std::string(kTenant) + " reason=fewer_anchors"));
  // A changed certificate under a held anchor id conflicts.
  TrustAnchor changed = SampleAnchor(2);
  // The certificate belongs to the identity of an anchor, so one extra byte under the same anchor
  // id is a conflict and not a new version.
  changed.certDer.push_back(7);
  r = Assign(Payload(List({a1, Signed(changed)}, kNow + kMinute)), kNow + kMinute);
  EXPECT_EQ(r.Detail(), "trust list anchor_conflict");
  // Thirty minutes ahead passes as clock behind; three hours ahead does not.
  ASSERT_TRUE(Assign(Payload(List({a1, a2}, kNow + 30 * kMinute))).Ok());
  EXPECT_TRUE(Logged("trust slice clock_behind tenant=" + std::string(kTenant)));
  EXPECT_EQ(Assign(Payload(List({a1, a2}, kNow + 3 * kHour))).Detail(),
            "trust list issued_in_future");
  // Issued ten minutes after the list now held (40 against 30 minutes), so it cannot be passed
  // over as an older one. The signature is genuine but made with the anchor key, which must not
  // count for a list.
  SignedRecord forged = List({a1, a2}, kNow + 40 * kMinute);
  forged.sig = lab_->Sign(lab_->AnchorSigningKey(), forged.rec);
  EXPECT_EQ(Assign(Payload(forged)).Detail(), "trust list bad_signature");
}

TEST_F(TrustAssignmentTest, OmittedAnchorsThatMayBeLeftOut) {
  TrustAnchor shortLived = SampleAnchor(2);
  // The anchor ends exactly when the second list is issued, while both assignments run with the
  // clock at kNow. It has therefore not expired by the clock, and the list's issue time must
  // decide.
  shortLived.notAfter = kNow + kMinute;
  ASSERT_TRUE(Assign(Payload(List({Signed(SampleAnchor(1)), Signed(shortLived)}))).Ok());
  // Expired by the new list's issue time: may be left out.
  ASSERT_TRUE(Assign(Payload(List({Signed(SampleAnchor(1))}, kNow + kMinute))).Ok());

  // Last issued at or after completeAsOf: may be left out too.
  TrustAnchor late = SampleAnchor(3, kTenant, kNow + 2 * kMinute);
  // Anchor 3 enters the cache on its own, without a list that names it, so the next list is the
  // first that could omit it.
  ASSERT_EQ(
      cache_->ApplyAnchor(AnchorSigningKeys(), Signed(late), kTenant, kNow + 2 * kMinute).decision,
      "accepted");
  Lab::TrustListSpec spec = ListSpec({Signed(SampleAnchor(1))}, kNow + 3 * kMinute);
  // Equal to the issue time of anchor 3, which tests the edge: an anchor issued exactly at
  // completeAsOf may be missing from the list.
  spec.completeAsOf = kNow + 2 * kMinute;
  EXPECT_TRUE(Assign(Payload(lab_->SignTrustList(spec)), kNow + 3 * kMinute).Ok());
}

TEST_F(TrustAssignmentTest, AnchorsOfTheAssignment) {
  SignedRecord a1 = Signed(SampleAnchor(1));
  ASSERT_TRUE(Assign(Payload(List({a1}))).Ok());
  TrustAnchor revoked = SampleAnchor(1);
  revoked.status = "revoked";
  revoked.issuedAt += kMinute;
  TrustAnchor back = SampleAnchor(1);
  // One minute newer than the revocation, yet it must not bring the anchor back, because status
  // outweighs issue time.
  back.issuedAt += 2 * kMinute;
  TrustAnchor otherTenant = SampleAnchor(5, kOtherTenant);
  SignedRecord bad = Signed(SampleAnchor(6));
  // Flipping one bit leaves a signature of the right length that no longer verifies.
  bad.sig.back() ^= 1;

  EXPECT_TRUE(Assign(Payload(List({a1}), {Signed(revoked), Signed(back)})).Ok());
  EXPECT_TRUE(Logged("trust anchor status_regression tenant=" + std::string(kTenant)));
  EXPECT_EQ(cache_->AnchorsValidAt(kTenant, kNow)[0].record.status, "revoked");

  // The refused anchor stands first, so the valid anchor 7 behind it shows whether the work stops
  // at the first refusal.
  auto r = Assign(Payload(List({a1}), {Signed(otherTenant), Signed(SampleAnchor(7))}));
  EXPECT_EQ(r.Detail(), "trust anchor wrong_tenant");
  EXPECT_TRUE(
      Logged("trust anchor refused tenant=" + std::string(kTenant) + " reason=wrong_tenant"));
  EXPECT_EQ(cache_->AnchorsValidAt(kTenant, kNow).size(), 1u); // anchor 7 was not applied
  EXPECT_EQ(Assign(Payload(List({a1}), {bad})).Detail(), "trust anchor bad_signature");
}

TEST_F(TrustAssignmentTest, FreshnessOfTheCachedList) {
  ASSERT_TRUE(Assign(Payload(List({Signed(SampleAnchor(1))}))).Ok());
  // The end of the grace period is exclusive: one microsecond earlier the cached list still
  // serves, at this value it does not.
  const uint64_t stale = kNow + kDay + 7 * kDay; // expiresAt + 7 days
  ASSERT_TRUE(Assign(TrustPayload(), stale - 1).Ok());
  auto r = Assign(TrustPayload(), stale);
  EXPECT_EQ(r.Code(), Transport::ErrorCode::trust_unverifiable);
  EXPECT_EQ(r.Detail(), "no fresh trust list for this tenant");
  EXPECT_TRUE(Logged("trust unverifiable tenant=" + std::string(kTenant) +
                     " seq=" + std::to_string(kNow / 1000)));
}

TEST_F(TrustAssignmentTest, YieldsUsableTenantAnchors) {
  // List, anchors and assignment all use this one clock reading instead of kNow, so their times
  // agree with each other.
  const uint64_t now = Transport::SystemNowMicros();
  Lab::TenantCa root = Lab::LabTrustSet::MakeTenantRoot("Tenant Root");
  Lab::TenantCa issuer = lab_->MakeTenantIssuer(kTenant, root);
  // The root of this issuer is left out of the list below, so anchor 3 is validly signed but has
  // no listed root above it.
  Lab::TenantCa stray = lab_->MakeTenantIssuer(kTenant, Lab::LabTrustSet::MakeTenantRoot("X"));
  auto rec = [&](const Lab::Cert& c, int id, const char* kind) {
    return Signed(Lab::LabTrustSet::AnchorFor(c, AnchorId(id), kTenant, kind, now - kMinute));
  };
  auto r = Assign(
      Payload(lab_->SignTrustList(ListSpec(
          {rec(root.cert, 1, "root"), rec(issuer.cert, 2, "issuer"), rec(stray.cert, 3, "issuer")},
          now))),
      now);
  ASSERT_TRUE(r.Ok()) << r.Detail();
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ((*r)->tenantId, kTenant);
  EXPECT_EQ((*r)->usage, "hosts");
  // One chain from three listed anchors: the issuer under the listed root. The stray issuer is
  // logged and left out without failing the assignment.
  EXPECT_EQ((*r)->chains.size(), 1u);
  EXPECT_TRUE(Logged("trust anchor_cert_invalid tenant=" + std::string(kTenant) + " " +
                     AnchorId(3) + ": not under a usable listed root"));

  // A later assignment without trust material still yields the cached anchors.
  auto again = Assign(TrustPayload(), now);
  ASSERT_TRUE(again.Ok());
  ASSERT_NE(*again, nullptr);
  EXPECT_EQ((*again)->chains.size(), 1u);
}

TEST_F(TrustAssignmentTest, CacheWriteFailureIsOnlyLogged) {
  fs::create_directories(root_);
  // A regular file where the cache folder belongs makes creating the tenant's folders fail.
  std::ofstream(root_ / "trust") << "a file";
  auto r = Assign(Payload(List({Signed(SampleAnchor(1))})));
  ASSERT_TRUE(r.Ok());
  // Taken after the assignment has returned, since Capture locks the same mutex and would deadlock
  // otherwise.
  std::lock_guard<std::mutex> lock(g_logMu);
  bool found = false;
  // Compares the start of the line up to "mkdir " and leaves out the system's error text that
  // follows.
  for (const auto& l : g_log)
    found = found || l.rfind("TransportRace trust cache_write_failed " +
                                 (root_ / "trust").string() + "/" + kTenant + "/anchors: mkdir ",
                             0) == 0;
  EXPECT_TRUE(found);
}

} // namespace
} // namespace Quorvane::TrustTest
