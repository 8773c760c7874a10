/*
 * Exercises the life of a tenant's anchors: judging single records, pairing them into chains,
 * naming host leaves and verifying leaves against the chains. The fixture issues a tenant root and
 * an issuer under it for each test. Snap turns a certificate into an anchor record, Build runs the
 * snapshots through BuildTenantAnchors, and Leaf supplies the host certificates to check. Expected
 * reasons are compared as exact strings, so a changed wording fails here too.
 */
#include "transport/trust/TenantAnchors.h"

#include "transport/base/Clock.h"
#include "transport/trust/CompiledTrust.h"
#include "transport/trust/testing/TrustTestSupport.h"

#include <gtest/gtest.h>

namespace Quorvane::TrustTest {
namespace {

using Lab::CertSpec;
using Lab::TenantCa;

// now_ is read once in SetUp, so record times, rule checks and chain building within a test
// compare against the same instant.
class TenantAnchorsTest : public ::testing::Test {
protected:
  void SetUp() override {
    QV_REQUIRE_LAB_TRUST();
    lab_ = LabSet();
    now_ = Transport::SystemNowMicros();
    root_ = Lab::LabTrustSet::MakeTenantRoot("Tenant Root");
    issuer_ = lab_->MakeTenantIssuer(kTenant, root_);
  }

  // Copies issuedAt into newestIssuedAt and leaves version default-constructed. Tests then change
  // fields of record to spoil one property at a time.
  AnchorSnapshot Snap(const Lab::Cert& cert, int id, const std::string& kind) const {
    AnchorSnapshot s;
    s.record = Lab::LabTrustSet::AnchorFor(cert, AnchorId(id), kTenant, kind, now_);
    s.newestIssuedAt = s.record.issuedAt;
    return s;
  }

  // Takes the spec exactly as given, so a test can issue a CA that breaks a rule. The new key is
  // certified with the parent's key, which makes parent the direct issuer.
  TenantCa IssuerWith(const CertSpec& spec, const TenantCa& parent) const {
    TenantCa ca;
    ca.key = Lab::NewEcKey();
    ca.cert = Lab::IssueCert(spec, ca.key, &parent.cert, parent.key);
    return ca;
  }

  TenantAnchors Build(const std::vector<AnchorSnapshot>& anchors) const {
    return BuildTenantAnchors(kTenant, "hosts", anchors, now_, CompiledRootPem());
  }

  // Fills only the fields the caller left empty. A spec that sets just validity offsets still gets
  // a matching common name and host name, so it fails for its dates and not for its name.
  Lab::HostIdentity Leaf(const TenantCa& issuer, CertSpec spec = {}) const {
    const std::string machine = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    if (spec.commonName.empty())
      spec.commonName = machine;
    if (spec.dnsNames.empty())
      spec.dnsNames = {lab_->V2HostName(machine, kTenant)};
    return Lab::LabTrustSet::IssueHost(spec, issuer.cert, issuer.key, {&issuer.cert});
  }

  const Lab::LabTrustSet* lab_ = nullptr;
  uint64_t now_ = 0;
  TenantCa root_, issuer_;
};

// Each row edits a fresh, valid issuer spec, so edits never add up between rows. An empty reason
// means the anchor is accepted.
TEST_F(TenantAnchorsTest, IssuingCaRuleTable) {
  struct Case {
    const char* name;
    std::function<void(CertSpec&)> edit;
    std::string reason;
  };
  const std::string ext = ".v2-" + std::string(kTenant) + std::string(HostsDomainSuffix());
  const std::string idn = std::string(kTenant) + std::string(IdentityDomainSuffix());
  // The reasons also pin which rule reports first: clearing the permitted subtrees yields the
  // criticality message, not the subtree mismatch.
  const Case cases[] = {
      {"as issued", [](CertSpec&) {}, ""},
      {"subtrees reversed",
       [&](CertSpec& s) {
         // The same two names in the other order must pass, because the comparison is of the set
         // and not of the sequence.
         s.permittedDnsSubtrees = {idn, ext};
       },
       ""},
      {"excluded and IP subtrees ignored",
       [](CertSpec& s) {
         // Only permitted DNS names count towards the exact match, so these additions must not
         // cause a refusal.
         s.excludedDnsSubtrees = {"bad.example"};
         s.permittedIpSubtrees = {"10.0.0.0/255.0.0.0"};
       },
       ""},
      {"no pathlen", [](CertSpec& s) { s.pathLen = -1; }, "an issuing CA must have pathlen 0"},
      {"pathlen 1", [](CertSpec& s) { s.pathLen = 1; }, "an issuing CA must have pathlen 0"},
      {"constraints not critical", [](CertSpec& s) { s.nameConstraintsCritical = false; },
       "name constraints must be critical"},
      {"no constraints", [](CertSpec& s) { s.permittedDnsSubtrees.clear(); },
       "name constraints must be critical"},
      {"third subtree", [](CertSpec& s) { s.permittedDnsSubtrees.push_back("extra.example"); },
       "permitted DNS subtrees are not exactly the tenant's"},
      {"one subtree missing", [](CertSpec& s) { s.permittedDnsSubtrees.pop_back(); },
       "permitted DNS subtrees are not exactly the tenant's"},
      {"other tenant's subtrees",
       [&](CertSpec& s) {
         // Well formed and critical, but for another tenant, so only the comparison with the
         // record's own tenant can catch it.
         s.permittedDnsSubtrees = {".v2-" + std::string(kOtherTenant) +
                                       std::string(HostsDomainSuffix()),
                                   std::string(kOtherTenant) + std::string(IdentityDomainSuffix())};
       },
       "permitted DNS subtrees are not exactly the tenant's"},
  };
  for (const auto& c : cases) {
    CertSpec spec = lab_->TenantIssuerSpec(kTenant, "Issuer");
    c.edit(spec);
    TenantCa ca = IssuerWith(spec, root_);
    EXPECT_EQ(CheckAnchorRules(Snap(ca.cert, 2, "issuer").record, now_, CompiledRootPem()),
              c.reason)
        << c.name;
  }
}

TEST_F(TenantAnchorsTest, RootAndRecordRules) {
  auto rules = [&](const TrustAnchor& a) { return CheckAnchorRules(a, now_, CompiledRootPem()); };
  EXPECT_EQ(rules(Snap(root_.cert, 1, "root").record), "");
  // The issuer is a valid CA signed by root_, so listing it as a root leaves self-signature as the
  // rule it breaks.
  EXPECT_EQ(rules(Snap(issuer_.cert, 1, "root").record), "a root must be self-signed");
  TrustAnchor a = Snap(root_.cert, 1, "root").record;
  // One flipped bit is enough: the stored hash must equal the one computed from the certificate's
  // key.
  a.spkiSha256[0] ^= 1;
  EXPECT_EQ(rules(a), "spkiSha256 is not the certificate's");
  a = Snap(root_.cert, 1, "root").record;
  // A single byte after the DER makes the record fail, so trailing data is not ignored.
  a.certDer.push_back(0);
  EXPECT_EQ(rules(a), "certificate does not parse");
  a = Snap(root_.cert, 1, "cross").record;
  EXPECT_EQ(rules(a), "unknown kind");
  // A host leaf is neither a CA nor self-signed. The expected reason shows that the CA test comes
  // before the self-signature test.
  Lab::HostIdentity leaf = Leaf(issuer_);
  EXPECT_EQ(rules(Snap(leaf.leaf, 1, "root").record), "not a CA certificate");
  CertSpec expired = lab_->TenantIssuerSpec(kTenant, "Old");
  // Both offsets are negative, which puts the whole validity period in the past.
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  EXPECT_EQ(rules(Snap(IssuerWith(expired, root_).cert, 1, "issuer").record),
            "certificate is not valid now");
  // Bridges: signed by the compiled root, not by a listed root.
  TenantCa bridge = lab_->MakeBridge(kTenant);
  EXPECT_EQ(rules(Snap(bridge.cert, 3, "bridge").record), "");
  // The issuer chains to the tenant's root, which does not count for a bridge even though that
  // root may be listed.
  EXPECT_EQ(rules(Snap(issuer_.cert, 3, "bridge").record),
            "a bridge must be signed by the compiled Broker Root");
  // The bridge accepted above is refused once no compiled root is passed in, with a reason of its
  // own.
  EXPECT_EQ(CheckAnchorRules(Snap(bridge.cert, 3, "bridge").record, now_, ""),
            "no compiled Broker Root to check a bridge against");
}

// Mixes usable anchors with ones that must be dropped, then checks the counts, the chain order and
// which drops are reported.
TEST_F(TenantAnchorsTest, BuildPairsIssuersWithRootsAndSkipsQuietly) {
  // A second root with the same name and key (a re-issued root) also signs the issuer.
  CertSpec rootSpec;
  rootSpec.commonName = "Tenant Root";
  rootSpec.organization = "Quorvane Lab Tenant";
  rootSpec.isCa = true;
  TenantCa root2;
  // Sharing the key and the name means the issuer's one signature verifies under both roots, so
  // each root should give it a chain.
  root2.key.key = bssl::UpRef(root_.key.key);
  root2.cert = Lab::IssueCert(rootSpec, root2.key, nullptr, root2.key);
  TenantCa orphanRoot = Lab::LabTrustSet::MakeTenantRoot("Other Root");
  // This issuer is sound in itself, but its root appears below only in records that must be
  // skipped. If one of those were wrongly used, the orphan would gain a chain and the counts would
  // change.
  TenantCa orphan = lab_->MakeTenantIssuer(kTenant, orphanRoot);
  TenantCa bridge = lab_->MakeBridge(kTenant);

  AnchorSnapshot revoked = Snap(orphanRoot.cert, 10, "root");
  revoked.record.status = "revoked";
  AnchorSnapshot soon = Snap(orphanRoot.cert, 11, "root");
  // Six minutes ahead is too early to be used, while four minutes ahead is accepted at the end of
  // this test, so the allowance lies between the two.
  soon.record.notBefore = now_ + 6 * kMinute;
  AnchorSnapshot service = Snap(orphanRoot.cert, 12, "root");
  service.record.usages = {"service"};
  AnchorSnapshot other = Snap(orphanRoot.cert, 13, "root");
  other.record.tenantId = kOtherTenant;
  AnchorSnapshot notRoot = Snap(issuer_.cert, 14, "root");
  // A retiring anchor still builds chains; only the revoked one is dropped for its status.
  AnchorSnapshot retiring = Snap(issuer_.cert, 3, "issuer");
  retiring.record.status = "retiring";

  TenantAnchors built = Build({Snap(root_.cert, 1, "root"), Snap(root2.cert, 2, "root"), retiring,
                               Snap(orphan.cert, 4, "issuer"), Snap(bridge.cert, 5, "bridge"),
                               revoked, soon, service, other, notRoot});
  EXPECT_EQ(built.roots, 2u);
  EXPECT_EQ(built.issuers, 1u);
  EXPECT_EQ(built.bridges, 1u);
  // One issuer under two roots gives two chains and the bridge adds one: 1 x 2 + 1 = 3.
  ASSERT_EQ(built.chains.size(), 3u);
  EXPECT_EQ(built.chains[0].anchorId, AnchorId(3));
  EXPECT_EQ(built.chains[1].anchorId, AnchorId(3));
  EXPECT_EQ(built.chains[2].anchorId, AnchorId(5));
  EXPECT_EQ(built.chains[2].root, lab_->Root().Der());
  // Revoked, early, wrong-usage and other-tenant records leave no entry; only certificates that
  // fail a rule or lack a root do. Order matters as well: 14 precedes 4 although it was passed
  // last.
  EXPECT_EQ(built.unusable,
            (std::vector<std::string>{AnchorId(14) + ": a root must be self-signed",
                                      AnchorId(4) + ": not under a usable listed root"}));

  // notBefore 4 minutes ahead is looked at (and here its certificate is already valid).
  AnchorSnapshot nearly = Snap(root_.cert, 1, "root");
  nearly.record.notBefore = now_ + 4 * kMinute;
  EXPECT_EQ(Build({nearly}).roots, 1u);
}

// Each row changes one aspect of a valid host leaf. The host name starts with the machine id, so
// name.substr(machine.size()) keeps the tenant part while the label is swapped.
TEST_F(TenantAnchorsTest, CertNameTable) {
  const std::string machine = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string name = lab_->V2HostName(machine, kTenant);
  std::string upperMachine = machine;
  for (char& c : upperMachine)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::function<void(CertSpec&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"as issued", [](CertSpec&) {}, true},
      {"CN upper case", [&](CertSpec& s) { s.commonName = upperMachine; }, false},
      {"second DNS name", [&](CertSpec& s) { s.dnsNames.push_back("x" + name); }, false},
      {"IP address", [](CertSpec& s) { s.ipAddresses = {"127.0.0.1"}; }, false},
      {"URI", [](CertSpec& s) { s.uris = {"quorvane:tenant:x"}; }, false},
      {"DNS upper case",
       [&](CertSpec& s) { s.dnsNames = {upperMachine + name.substr(machine.size())}; }, false},
      {"other tenant", [&](CertSpec& s) { s.dnsNames = {lab_->V2HostName(machine, kOtherTenant)}; },
       false},
      {"label not a UUID",
       [&](CertSpec& s) {
         // Common name and DNS label agree here, so the refusal comes from the label's form and
         // not from a mismatch.
         s.commonName = "host";
         s.dnsNames = {"host" + name.substr(machine.size())};
       },
       false},
  };
  for (const auto& c : cases) {
    CertSpec spec;
    spec.commonName = machine;
    spec.dnsNames = {name};
    c.edit(spec);
    Lab::HostIdentity leaf = Leaf(issuer_, spec);
    EXPECT_EQ(CheckCertName(leaf.leaf.x509.get(), kTenant, "hosts", "").empty(), c.ok) << c.name;
  }
  Lab::HostIdentity leaf = Leaf(issuer_);
  EXPECT_EQ(CheckCertName(leaf.leaf.x509.get(), kTenant, "hosts", machine), "");
  // An empty expected label accepts the leaf's own machine id, but a given label has to match it.
  EXPECT_EQ(CheckCertName(leaf.leaf.x509.get(), kTenant, "hosts", AnchorId(1)), "cert_name");
  EXPECT_EQ(CheckCertName(leaf.leaf.x509.get(), kTenant, "other", ""), "cert_name");
  EXPECT_EQ(CheckCertName(nullptr, kTenant, "hosts", ""), "cert_name");
  CertSpec svc;
  svc.commonName = "svc";
  // A service leaf carries the tenant's identity name and needs no UUID as its common name. The
  // two usages are not interchangeable: the host leaf is refused as a service below.
  svc.dnsNames = {std::string(kTenant) + std::string(IdentityDomainSuffix())};
  EXPECT_EQ(CheckCertName(Leaf(issuer_, svc).leaf.x509.get(), kTenant, "service", ""), "");
  EXPECT_EQ(CheckCertName(leaf.leaf.x509.get(), kTenant, "service", ""), "cert_name");
}

TEST_F(TenantAnchorsTest, VerifyAgainstListedChains) {
  TenantCa bridge = lab_->MakeBridge(kTenant);
  TenantAnchors anchors = Build({Snap(root_.cert, 1, "root"), Snap(issuer_.cert, 2, "issuer"),
                                 Snap(bridge.cert, 3, "bridge")});
  // One chain is the issuer under the tenant root, the other the bridge under the compiled root.
  ASSERT_EQ(anchors.chains.size(), 2u);
  struct Case {
    const char* name;
    Lab::HostIdentity leaf;
    std::string result;
    bool expired;
  };
  CertSpec old;
  old.notBeforeOffset = -7200;
  old.notAfterOffset = -3600;
  // Signed by the listed root but not listed itself. A chain needs its intermediate in the list,
  // so the root alone does not admit this issuer's leaves.
  TenantCa unlisted = lab_->MakeTenantIssuer(kTenant, root_);
  // An issuer below the listed issuer: its leaves need two intermediates.
  CertSpec subSpec = lab_->TenantIssuerSpec(kTenant, "Sub");
  TenantCa sub = IssuerWith(subSpec, issuer_);
  Case cases[] = {
      {"under issuer", Leaf(issuer_), "", false},
      {"under bridge", Leaf(bridge), "", false},
      {"expired", Leaf(issuer_, old), "not_tenant_anchor", true},
      {"unlisted issuer", Leaf(unlisted), "not_tenant_anchor", false},
      {"two intermediates", Leaf(sub), "not_tenant_anchor", false},
  };
  for (auto& c : cases) {
    // Reset for each row, so an expired leaf cannot leave the flag set for the next one.
    bool expired = false;
    EXPECT_EQ(VerifyAgainstTenantAnchors(c.leaf.leaf.x509.get(), anchors, now_, &expired), c.result)
        << c.name;
    EXPECT_EQ(expired, c.expired) << c.name;
  }
  // Also covers a null leafExpired, which callers may pass when they do not need the flag.
  EXPECT_EQ(VerifyAgainstTenantAnchors(nullptr, anchors, now_, nullptr), "not_tenant_anchor");
}

} // namespace
} // namespace Quorvane::TrustTest
