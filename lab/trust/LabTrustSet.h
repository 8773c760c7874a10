#pragma once
// The lab trust set: the private halves of the trust material the build compiled into the
// client. The lab uses it to issue host certificates (legacy and V2), tenant CAs and bridges,
// and to sign trust-anchor records and trust lists. Lab and test code only.

#include "lab/pki/LabPki.h"
#include "lab/trust/TrustRecordWriter.h"
#include "transport/trust/TrustRecords.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace Quorvane::Lab {

// A host's certificate, the intermediates above it and its key.
struct HostIdentity {
  KeyPair key;
  Cert leaf;
  std::vector<Cert> chain; // intermediates, leaf's issuer first

  std::string ChainPem() const; // leaf first
  std::array<uint8_t, 32> SpkiSha256() const;
  struct Files {
    std::filesystem::path certPem, keyPem;
  };
  // <dir>/<stem>.pem (chain) and <dir>/<stem>.key (mode 0600).
  Files WriteFiles(const std::filesystem::path& dir, const std::string& stem = "host") const;
};

// A CA of a tenant (root, issuer or bridge) with its key.
struct TenantCa {
  KeyPair key;
  Cert cert;
};

class LabTrustSet {
public:
  // Loads <dir>/public and <dir>/private. nullopt when the files are missing or do not match
  // the trust material compiled into this build (for example a build with its own trust dir).
  static std::optional<LabTrustSet> Load(const std::filesystem::path& dir = DefaultDir());
  static std::filesystem::path DefaultDir();

  const Cert& Root() const { return root_; }
  const KeyPair& RootKey() const { return rootKey_; }
  std::string RootPem() const { return root_.Pem(); }
  const Cert& LegacyIntermediate() const { return legacy_; }
  const KeyPair& LegacyIntermediateKey() const { return legacyKey_; }
  const Cert& V2Intermediate() const { return v2_; }
  const KeyPair& V2IntermediateKey() const { return v2Key_; }
  const KeyPair& AnchorSigningKey() const { return anchorKey_; }
  const KeyPair& TrustListSigningKey() const { return listKey_; }
  const std::string& HostsSuffix() const { return hostsSuffix_; }
  const std::string& IdentitySuffix() const { return identitySuffix_; }

  // "<machineId lower-cased>.v2-<tenantId><hosts suffix>"
  std::string V2HostName(const std::string& machineId, const std::string& tenantId) const;

  // Legacy host: CN machineId, SAN URI "quorvane:tenant:<tenantText>", under the pinned legacy
  // intermediate. `base` lets a test change validity, serial or names.
  HostIdentity IssueLegacyHost(const std::string& machineId, const std::string& tenantText,
                               CertSpec base = {}) const;
  // V2 host: CN machineId, one DNS name V2HostName, under the name-constrained V2 intermediate.
  HostIdentity IssueV2Host(const std::string& machineId, const std::string& tenantId,
                           CertSpec base = {}) const;
  // Any leaf under any issuer; chain lists the intermediates to carry.
  static HostIdentity IssueHost(const CertSpec& spec, const Cert& issuer, const KeyPair& issuerKey,
                                std::vector<const Cert*> chain);

  // Tenant CAs: the issuing CA's spec carries pathlen 0 and critical name constraints with
  // exactly the tenant's two DNS subtrees.
  CertSpec TenantIssuerSpec(const std::string& tenantId, const std::string& name) const;
  static TenantCa MakeTenantRoot(const std::string& name);
  TenantCa MakeTenantIssuer(const std::string& tenantId, const TenantCa& root) const;
  // A tenant issuing CA signed by the compiled root.
  TenantCa MakeBridge(const std::string& tenantId) const;

  // A trust-anchor record describing caCert, with its SPKI digest filled in.
  static Transport::Trust::TrustAnchor AnchorFor(const Cert& caCert, const std::string& anchorId,
                                                 const std::string& tenantId,
                                                 const std::string& kind, uint64_t issuedAt);
  Transport::Trust::SignedRecord SignAnchor(const Transport::Trust::TrustAnchor& anchor) const;
  Transport::Trust::SignedRecord SignTrustList(const TrustListSpec& spec) const;
  static Bytes Sign(const KeyPair& key, const Bytes& message);

private:
  LabTrustSet() = default;
  Cert root_, legacy_, v2_;
  KeyPair rootKey_, legacyKey_, v2Key_, anchorKey_, listKey_;
  std::string hostsSuffix_, identitySuffix_;
};

} // namespace Quorvane::Lab
