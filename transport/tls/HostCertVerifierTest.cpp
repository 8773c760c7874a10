/*
 * Issues host certificates from a lab trust set, passes them to HostCertVerifier::Verify and
 * compares the returned code and, for some cases, the logged reason. For builds a verifier that
 * matches the issued identity, a table row then departs from that match in the certificate or in
 * the verifier, and Run hands leaf and chain to Verify. The log sink is a plain function pointer,
 * so its lines gather in a file-wide list that SetUp empties. Without a lab trust set the fixture
 * tests are skipped, and the helper test still checks its text rules.
 */
#include "transport/tls/HostCertVerifier.h"

#include "lab/trust/LabTrustSet.h"
#include "transport/base/Clock.h"
#include "transport/base/Log.h"
#include "transport/trust/CompiledTrust.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace Quorvane::Transport::Tls {
namespace {

using Lab::CertSpec;
using Lab::HostIdentity;

constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kTenantId[] = "3f2a6b1c-9d4e-4f80-a1b2-c3d4e5f60718";
constexpr char kOtherTenantId[] = "0b1c2d3e-4f50-4617-b829-3a4b5c6d7e8f";
constexpr char kLegacyTenant[] = "acme-corp";

std::mutex g_logMu;
std::vector<std::string> g_log; // under g_logMu
// Joins tag and message with one space, so a search text can start in the tag and run on into the
// message.
void Capture(const char* tag, const char* message) {
  std::lock_guard<std::mutex> lock(g_logMu);
  g_log.push_back(std::string(tag) + " " + message);
}

// Loads the set on the first call and keeps it until the process ends, so the returned pointer
// stays valid across tests. Null means there is no set to issue from.
const Lab::LabTrustSet* LabSet() {
  static const std::optional<Lab::LabTrustSet> set = Lab::LabTrustSet::Load();
  return set ? &*set : nullptr;
}

std::string V2Tenant(const std::string& id = kTenantId) {
  return "quorvane:v2-" + id;
}

class HostCertVerifierTest : public ::testing::Test {
protected:
  // GTEST_SKIP in SetUp keeps the test body from running, so bodies use lab_ without a null check.
  void SetUp() override {
    if (!LabSet())
      GTEST_SKIP() << "no lab trust set in this build";
    lab_ = LabSet();
    Log::SetSink(&Capture);
    std::lock_guard<std::mutex> lock(g_logMu);
    g_log.clear();
  }
  void TearDown() override { Log::SetSink(nullptr); }

  // Takes the key hash from the issued identity itself, so a case starts from a match and fails
  // for what it changes. hasCertSpki must be set along with certSpki: the "no certSpki" row
  // expects cert_unexpected when the flag is off.
  HostCertVerifier For(const HostIdentity& id, const std::string& tenant) const {
    HostCertVerifier v = HostCertVerifier::WithCompiledTrust();
    v.expectCN = kMachine;
    v.expectTenant = tenant;
    v.certSpki = id.SpkiSha256();
    v.hasCertSpki = true;
    return v;
  }

  // Pushes an extra reference to each chain certificate, because the stack releases what it holds
  // while id still owns its own. The leaf travels separately, as the first argument of Verify.
  static ErrorCode Run(const HostCertVerifier& v, const HostIdentity& id) {
    bssl::UniquePtr<STACK_OF(X509)> peer(sk_X509_new_null());
    for (const auto& c : id.chain)
      bssl::PushToStack(peer.get(), bssl::UpRef(c.x509));
    return v.Verify(id.leaf.x509.get(), peer.get());
  }

  // Matches a substring of a single captured line, so callers can leave out the parts of the line
  // they do not care about.
  static bool Logged(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_logMu);
    for (const auto& l : g_log)
      if (l.find(text) != std::string::npos)
        return true;
    return false;
  }

  HostIdentity Legacy(CertSpec spec = {}) const {
    return lab_->IssueLegacyHost(kMachine, kLegacyTenant, std::move(spec));
  }
  HostIdentity V2(CertSpec spec = {}) const {
    return lab_->IssueV2Host(kMachine, kTenantId, std::move(spec));
  }

  const Lab::LabTrustSet* lab_ = nullptr;
};

// Log lines pile up over the whole table, so the checks after the loop look for lines left by
// particular rows.
TEST_F(HostCertVerifierTest, LegacyChainTable) {
  struct Case {
    const char* name;
    std::function<HostIdentity()> make;
    std::function<void(HostCertVerifier&)> edit;
    ErrorCode want;
  };
  auto none = [](HostCertVerifier&) {};
  CertSpec expired;
  // Both ends of the validity window lie in the past, with the start before the end, so the period
  // is well formed but over.
  expired.notBeforeOffset = -7200;
  expired.notAfterOffset = -3600;
  // The rows show two comparison rules. Common names ignore hyphens and letter case: both
  // spellings reduce to 7c9e6679742540de944be07fc1f90ae7. Legacy tenants are compared exactly, so
  // "Acme-corp" does not match "acme-corp".
  const Case cases[] = {
      {"good", [&] { return Legacy(); }, none, ErrorCode::ok},
      {"CN differs in hyphens and case", [&] { return Legacy(); },
       [](HostCertVerifier& v) { v.expectCN = "7C9E66797425-40DE944BE07FC1F90AE7"; },
       ErrorCode::ok},
      {"wrong CN", [&] { return Legacy(); },
       [](HostCertVerifier& v) { v.expectCN = "other-machine"; }, ErrorCode::cert_cn_mismatch},
      {"empty CN and empty expectCN",
       [&] {
         CertSpec s;
         // Two empty names would pass a bare equality test. The row expects a mismatch, so a
         // certificate without a common name cannot satisfy a verifier that has no expected name.
         s.commonName = "";
         s.organization = "No CN";
         return lab_->IssueLegacyHost("", kLegacyTenant, s);
       },
       [](HostCertVerifier& v) { v.expectCN = ""; }, ErrorCode::cert_cn_mismatch},
      {"tenant letter case", [&] { return Legacy(); },
       [](HostCertVerifier& v) { v.expectTenant = "Acme-corp"; }, ErrorCode::cert_tenant_mismatch},
      {"tenant as DNS name",
       [&] {
         CertSpec s;
         // Elsewhere in these tests the legacy tenant text is put in a URI; here the same text is
         // a DNS name and must be accepted too.
         s.dnsNames = {std::string("quorvane:tenant:") + kLegacyTenant};
         return Legacy(s);
       },
       none, ErrorCode::ok},
      {"no expected tenant", [&] { return Legacy(); },
       [](HostCertVerifier& v) { v.expectTenant = ""; }, ErrorCode::cert_tenant_mismatch},
      {"wrong SPKI", [&] { return Legacy(); }, [](HostCertVerifier& v) { v.certSpki[0] ^= 1; },
       ErrorCode::cert_unexpected},
      {"no certSpki", [&] { return Legacy(); }, [](HostCertVerifier& v) { v.hasCertSpki = false; },
       ErrorCode::cert_unexpected},
      {"expired", [&] { return Legacy(expired); }, none, ErrorCode::cert_expired},
      {"revoked serial in upper case",
       [&] {
         CertSpec s;
         // This serial is logged as abcdef12, while the revoked list below spells it ABCDEF12, so
         // the row passes only if the lookup ignores letter case.
         s.serial = 0xABCDEF12;
         return Legacy(s);
       },
       [](HostCertVerifier& v) {
         // The matching serial comes second, so a lookup that stopped at the first entry would
         // fail the row.
         v.revoked = {"1234", "ABCDEF12"};
       },
       ErrorCode::cert_revoked},
      {"other serial revoked", [&] { return Legacy(); },
       [](HostCertVerifier& v) { v.revoked = {"1234"}; }, ErrorCode::ok},
      {"intermediate not sent",
       [&] {
         HostIdentity id = Legacy();
         // With no issuing CA sent, nothing links the leaf to the compiled root.
         id.chain.clear();
         return id;
       },
       none, ErrorCode::cert_untrusted},
      {"V2 chain for a legacy tenant", [&] { return V2(); }, none, ErrorCode::cert_untrusted},
      {"no pin", [&] { return Legacy(); }, [](HostCertVerifier& v) { v.legacyIssuerPins.clear(); },
       ErrorCode::cert_untrusted},
      {"no anchor", [&] { return Legacy(); }, [](HostCertVerifier& v) { v.anchorPem.clear(); },
       ErrorCode::cert_untrusted},
      {"anchor text without a certificate", [&] { return Legacy(); },
       [](HostCertVerifier& v) { v.anchorPem = "not pem"; }, ErrorCode::cert_untrusted},
  };
  for (const auto& c : cases) {
    HostIdentity id = c.make();
    HostCertVerifier v = For(id, kLegacyTenant);
    // The edit must come after For, which would otherwise overwrite it with matching values.
    c.edit(v);
    EXPECT_EQ(Run(v, id), c.want) << c.name;
  }
  // A null leaf has to end in an ordinary refusal code, not a crash.
  EXPECT_EQ(For(Legacy(), kLegacyTenant).Verify(nullptr, nullptr), ErrorCode::cert_untrusted);
  // Error 10 is X509_V_ERR_CERT_HAS_EXPIRED, so the line carries the library's own reason beside
  // the mapped code.
  EXPECT_TRUE(Logged("TransportRace cert verify failed reason=cert_expired openssl_err=10"));
  EXPECT_TRUE(Logged("cert verify failed reason=cert_revoked serial=abcdef12"));
  // Several rows return cert_untrusted; this line tells the row with the empty anchor text from
  // the others.
  EXPECT_TRUE(Logged("cert verify failed reason=anchor_pem_empty"));
}

TEST_F(HostCertVerifierTest, OddChainsToTheCompiledRoot) {
  // An extra intermediate: root -> X -> legacy-like CA -> leaf.
  Lab::KeyPair xKey = Lab::NewEcKey();
  CertSpec xSpec;
  xSpec.commonName = "Extra CA";
  xSpec.isCa = true;
  Lab::Cert x = Lab::IssueCert(xSpec, xKey, &lab_->Root(), lab_->RootKey());
  Lab::KeyPair yKey = Lab::NewEcKey();
  // Only the name changes. isCa stays set from above, so y can issue the leaf.
  xSpec.commonName = "Extra Issuing CA";
  Lab::Cert y = Lab::IssueCert(xSpec, yKey, &x, xKey);
  CertSpec leafSpec;
  leafSpec.commonName = kMachine;
  leafSpec.uris = {std::string("quorvane:tenant:") + kLegacyTenant};
  // Both intermediates are sent, so a path up to the root exists and the refusal comes from the
  // shape of the chain, which the logged detail confirms.
  HostIdentity four = Lab::LabTrustSet::IssueHost(leafSpec, y, yKey, {&y, &x});
  EXPECT_EQ(Run(For(four, kLegacyTenant), four), ErrorCode::cert_untrusted);
  EXPECT_TRUE(Logged("detail=legacy_chain"));

  // The pinned key, re-issued with name constraints, is neither legacy nor V2.
  CertSpec ncSpec;
  ncSpec.commonName = "Pinned With Constraints";
  ncSpec.isCa = true;
  // A path length of 0 lets this CA issue leaves but no further CA.
  ncSpec.pathLen = 0;
  ncSpec.permittedDnsSubtrees = {std::string(Trust::HostsDomainSuffix())};
  // Signing with the legacy intermediate's key gives this CA the same public key hash, so a pin
  // check alone could not tell the two apart.
  Lab::Cert pinnedNc =
      Lab::IssueCert(ncSpec, lab_->LegacyIntermediateKey(), &lab_->Root(), lab_->RootKey());
  // leafSpec is reused: first with a V2 DNS name and no URI, then with the legacy URI and no DNS
  // name. The same odd CA is thus refused under either kind of expected tenant.
  leafSpec.dnsNames = {lab_->V2HostName(kMachine, kTenantId)};
  leafSpec.uris = {};
  HostIdentity v2ish =
      Lab::LabTrustSet::IssueHost(leafSpec, pinnedNc, lab_->LegacyIntermediateKey(), {&pinnedNc});
  EXPECT_EQ(Run(For(v2ish, V2Tenant()), v2ish), ErrorCode::cert_untrusted);
  leafSpec.dnsNames = {};
  leafSpec.uris = {std::string("quorvane:tenant:") + kLegacyTenant};
  HostIdentity legacyish =
      Lab::LabTrustSet::IssueHost(leafSpec, pinnedNc, lab_->LegacyIntermediateKey(), {&pinnedNc});
  EXPECT_EQ(Run(For(legacyish, kLegacyTenant), legacyish), ErrorCode::cert_untrusted);

  // A leaf of a CA the compiled root does not know.
  Lab::LoopbackPki stranger = Lab::MakeLoopbackPki("Stranger");
  // leafSpec still carries the expected common name and legacy tenant URI, so what is wrong here
  // is the issuer.
  HostIdentity foreign = Lab::LabTrustSet::IssueHost(leafSpec, stranger.ca, stranger.caKey, {});
  EXPECT_EQ(Run(For(foreign, kLegacyTenant), foreign), ErrorCode::cert_untrusted);
}

TEST_F(HostCertVerifierTest, V2ChainTable) {
  struct Case {
    const char* name;
    std::function<HostIdentity()> make;
    std::string tenant;
    ErrorCode want;
  };
  const std::string name = lab_->V2HostName(kMachine, kTenantId);
  std::string upper = name;
  // The cast matters because std::toupper is undefined for negative char values other than EOF.
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The inner lambda copies dns and uris because these parameters are gone by the time the loop
  // calls make.
  auto withNames = [&](std::vector<std::string> dns, std::vector<std::string> uris) {
    return [&, dns, uris] {
      CertSpec s;
      s.dnsNames = dns;
      s.uris = uris;
      if (s.dnsNames.empty())
        s.dnsNames = {"unused" + std::string(Trust::HostsDomainSuffix())};
      return V2(s);
    };
  };
  // The failing name rows with two DNS names or an added URI still contain the right name, so
  // merely finding it is not enough. In the last row V2TenantForm yields an empty string for a
  // text with two colons; the tenant then counts as legacy and a V2 chain does not suit it.
  const Case cases[] = {
      {"good", [&] { return V2(); }, V2Tenant(), ErrorCode::ok},
      {"short tenant form", [&] { return V2(); }, std::string("v2-") + kTenantId, ErrorCode::ok},
      {"DNS name in upper case", withNames({upper}, {}), V2Tenant(), ErrorCode::ok},
      {"two DNS names", withNames({name, "b" + name}, {}), V2Tenant(),
       ErrorCode::cert_tenant_mismatch},
      {"DNS name and URI", withNames({name}, {"quorvane:tenant:x"}), V2Tenant(),
       ErrorCode::cert_tenant_mismatch},
      {"other tenant's name", withNames({lab_->V2HostName(kMachine, kOtherTenantId)}, {}),
       V2Tenant(), ErrorCode::cert_tenant_mismatch},
      {"legacy chain for a V2 tenant", [&] { return Legacy(); }, V2Tenant(),
       ErrorCode::cert_untrusted},
      {"two colons make a legacy tenant", [&] { return V2(); }, std::string("a:b:v2-") + kTenantId,
       ErrorCode::cert_untrusted},
  };
  for (const auto& c : cases) {
    HostIdentity id = c.make();
    EXPECT_EQ(Run(For(id, c.tenant), id), c.want) << c.name;
  }
  EXPECT_TRUE(Logged("detail=v2_certificate_carries_uri"));
  // The count of 2 points to the row that adds "b" + name beside the right name.
  EXPECT_TRUE(Logged("expected=" + name + " dns_names=2"));
}

// Covers a verifier that has tenant anchors: for the tenant they belong to, a listed chain is
// accepted, and a host that the compiled root alone would accept is refused.
TEST_F(HostCertVerifierTest, TenantAnchorPath) {
  const uint64_t now = SystemNowMicros();
  Lab::TenantCa root = Lab::LabTrustSet::MakeTenantRoot("Tenant Root");
  Lab::TenantCa issuer = lab_->MakeTenantIssuer(kTenantId, root);
  auto snap = [&](const Lab::Cert& c, const std::string& id, const std::string& kind) {
    Trust::AnchorSnapshot s;
    s.record = Lab::LabTrustSet::AnchorFor(c, id, kTenantId, kind, now);
    return s;
  };
  // Root and issuer are handed over together, and they combine into the single chain asserted
  // below.
  auto anchors = std::make_shared<Trust::TenantAnchors>(Trust::BuildTenantAnchors(
      kTenantId, "hosts",
      {snap(root.cert, "00000000-0000-4000-8000-000000000001", "root"),
       snap(issuer.cert, "00000000-0000-4000-8000-000000000002", "issuer")},
      now, Trust::CompiledRootPem()));
  // An assertion rather than an expectation: without that chain, the rows below would fail for
  // reasons that have nothing to do with what they test.
  ASSERT_EQ(anchors->chains.size(), 1u);

  CertSpec spec;
  spec.commonName = kMachine;
  spec.dnsNames = {lab_->V2HostName(kMachine, kTenantId)};
  HostIdentity good = Lab::LabTrustSet::IssueHost(spec, issuer.cert, issuer.key, {&issuer.cert});
  CertSpec old = spec;
  old.notBeforeOffset = -7200;
  old.notAfterOffset = -3600;
  // No issuer is sent here. VerifyTenantChain receives no peer chain, so the issuer has to come
  // from the anchors, and the row still gets as far as the expiry check.
  HostIdentity expired = Lab::LabTrustSet::IssueHost(old, issuer.cert, issuer.key, {});
  CertSpec badName = spec;
  // The right name stays in place and a second one is added, which breaks the rule of a single DNS
  // name.
  badName.dnsNames.push_back("x" + spec.dnsNames[0]);
  HostIdentity misnamed = Lab::LabTrustSet::IssueHost(badName, issuer.cert, issuer.key, {});
  HostIdentity compiledV2 = V2(); // valid under the compiled root, but not a listed chain

  struct Case {
    const char* name;
    const HostIdentity* id;
    std::string tenant;
    ErrorCode want;
  };
  const Case cases[] = {
      {"listed chain", &good, V2Tenant(), ErrorCode::ok},
      {"anchors of another tenant", &good, V2Tenant(kOtherTenantId), ErrorCode::cert_untrusted},
      {"legacy tenant with anchors", &good, kLegacyTenant, ErrorCode::cert_untrusted},
      {"expired under listed chain", &expired, V2Tenant(), ErrorCode::cert_expired},
      {"name outside the rule", &misnamed, V2Tenant(), ErrorCode::cert_tenant_mismatch},
      {"compiled root is replaced", &compiledV2, V2Tenant(), ErrorCode::cert_untrusted},
  };
  for (const auto& c : cases) {
    HostCertVerifier v = For(*c.id, c.tenant);
    v.anchors = anchors;
    EXPECT_EQ(Run(v, *c.id), c.want) << c.name;
  }
  EXPECT_TRUE(Logged("detail=anchors_for_other_tenant"));
  EXPECT_TRUE(Logged("reason=cert_expired detail=listed_chain"));
  EXPECT_TRUE(Logged("detail=cert_name tenant=" + std::string(kTenantId)));
  // The counts show that both anchors were loaded, so the refusal concerns the leaf and not an
  // empty set.
  EXPECT_TRUE(Logged("detail=not_tenant_anchor tenant=" + std::string(kTenantId) +
                     " roots=1 issuers=1 bridges=0 unusable=0"));
}

TEST(HostCertHelpers, TextRules) {
  // The "v2-" marker is case-sensitive, so "V2-" gives an empty form, while the id after a correct
  // marker is lower-cased, as the next check shows.
  EXPECT_EQ(V2TenantForm(std::string("quorvane:V2-") + kTenantId), "");
  EXPECT_EQ(V2TenantForm(std::string("quorvane:v2-ABC")), "v2-abc");
  EXPECT_EQ(V2TenantForm("v2-x"), "v2-x");
  EXPECT_EQ(V2TenantForm("a:b:v2-x"), "");
  EXPECT_EQ(NormalizeId("Ab-C-d"), "abcd");
  EXPECT_FALSE(CnMatches("", ""));
  EXPECT_TRUE(EqualsIgnoreCase("0aF", "0Af"));
  EXPECT_EQ(SerialHex(nullptr), "");
  // Returns instead of skipping, so the text checks above still count as a passed test.
  if (!LabSet())
    return;
  // Serials print as two digits per byte: 0x0100 keeps its leading zero. The last value has its
  // top bit set, so DER puts a zero byte before it, and that byte must not show up in the text.
  for (auto [serial, text] : {std::pair<uint64_t, const char*>{0x1A, "1a"},
                              {0x0100, "0100"},
                              {0xFFFFFFFFFFFFULL, "ffffffffffff"}}) {
    CertSpec s;
    s.serial = serial;
    HostIdentity id = LabSet()->IssueLegacyHost(kMachine, kLegacyTenant, s);
    EXPECT_EQ(SerialHex(id.leaf.x509.get()), text);
  }
}

} // namespace
} // namespace Quorvane::Transport::Tls
