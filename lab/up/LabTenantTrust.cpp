/*
 * Builds the signed trust block for one tenant and issues host certificates that hang from it. The
 * constructor makes the root and issuing CA, signs a record for each, and signs a list holding
 * both records; the wire form is kept for Payload and Describe. The spoilt modes differ only in
 * whether the change comes before or after signing.
 */
#include "lab/up/LabTenantTrust.h"

#include "lab/trust/TrustRecordWriter.h"
#include "transport/base/Encoding.h"
#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Lab {
namespace {

namespace Rdv = Transport::Rendezvous;
using Transport::Trust::SignedRecord;
using Transport::Trust::TrustAnchor;

constexpr uint64_t kSecond = 1000000;

// Sets the version 4 and variant bits over random bytes: 0xFF in byte 6 becomes 0x4F, and 0xFF in
// byte 8 becomes 0xBF.
std::string NewUuid() {
  Transport::Encoding::Uuid id{};
  Transport::Crypto::RandomBytes(id.data(), id.size());
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return Transport::Encoding::UuidText(id);
}

Rdv::SignedRecord ToWire(const SignedRecord& r) {
  return Rdv::SignedRecord{r.rec, r.sig};
}

nlohmann::json Described(const Rdv::SignedRecord& r) {
  return {{"rec", Transport::Encoding::Base64Encode(r.rec.data(), r.rec.size())},
          {"sig", Transport::Encoding::Base64Encode(r.sig.data(), r.sig.size())}};
}

} // namespace

// Compares with the printed names, so both directions agree; a new mode must join this list or its
// name is not recognised.
std::optional<LabTrustMode> LabTrustModeFromName(std::string_view name) {
  for (LabTrustMode mode : {LabTrustMode::off, LabTrustMode::signedBlock, LabTrustMode::tampered,
                            LabTrustMode::revoked})
    if (name == LabTrustModeName(mode))
      return mode;
  return std::nullopt;
}

const char* LabTrustModeName(LabTrustMode mode) {
  switch (mode) {
  case LabTrustMode::off:
    return "off";
  case LabTrustMode::signedBlock:
    return "signed";
  case LabTrustMode::tampered:
    return "tampered";
  case LabTrustMode::revoked:
    return "revoked";
  }
  return "off";
}

// issuer_ is made from root_, and members are initialised in declaration order, so root_ must stay
// declared before it. The trust set is kept by reference and must outlive this object.
LabTenantTrust::LabTenantTrust(const LabTrustSet& set, LabTrustMode mode,
                               const std::string& tenantId, uint64_t nowMicros)
    : set_(set), mode_(mode), tenantId_(tenantId),
      root_(LabTrustSet::MakeTenantRoot("Lab Tenant Root CA")),
      issuer_(set.MakeTenantIssuer(tenantId, root_)), rootAnchorId_(NewUuid()),
      issuerAnchorId_(NewUuid()) {
  // Issued a minute ago: a client whose clock runs a little behind the lab's still takes it
  // without calling its own clock behind.
  const uint64_t issuedAt = nowMicros - 60 * kSecond;
  TrustAnchor root = LabTrustSet::AnchorFor(root_.cert, rootAnchorId_, tenantId, "root", issuedAt);
  TrustAnchor issuer =
      LabTrustSet::AnchorFor(issuer_.cert, issuerAnchorId_, tenantId, "issuer", issuedAt);
  // Marked before signing, so the record's signature is valid and only its status speaks against
  // the issuer.
  if (mode == LabTrustMode::revoked)
    issuer.status = "revoked";
  const SignedRecord rootRecord = set.SignAnchor(root);
  const SignedRecord issuerRecord = set.SignAnchor(issuer);

  TrustListSpec list;
  list.tenantId = tenantId;
  list.issuedAt = issuedAt;
  // One day after issuedAt, which is 23 hours 59 minutes after nowMicros.
  list.expiresAt = issuedAt + 86400 * kSecond;
  list.completeAsOf = issuedAt;
  list.entries = {rootRecord, issuerRecord};
  SignedRecord slice = set.SignTrustList(list);
  if (mode == LabTrustMode::tampered) {
    // The list a client is handed says it holds for six days more than the lab signed.
    list.expiresAt += 6 * 86400 * kSecond;
    // Only the record bytes are replaced: they now say seven days, while the signature still
    // covers the one-day version.
    slice.rec = EncodeTrustList(list);
  }
  payload_.present = 1;
  payload_.slice = ToWire(slice);
  // The same two signed records that the list has as its entries.
  payload_.anchors = {ToWire(rootRecord), ToWire(issuerRecord)};
}

// Issues under issuer_ in every mode, revoked included, and puts the issuing certificate in the
// chain.
HostIdentity LabTenantTrust::IssueHost(const std::string& machineId,
                                       const std::string& certTenantId) const {
  CertSpec spec;
  spec.commonName = machineId;
  spec.dnsNames = {set_.V2HostName(machineId, certTenantId)};
  return LabTrustSet::IssueHost(spec, issuer_.cert, issuer_.key, {&issuer_.cert});
}

// Reports the payload as handed out, so in tampered mode the slice shows the altered bytes.
nlohmann::json LabTenantTrust::Describe() const {
  nlohmann::json anchors = nlohmann::json::array();
  for (const auto& a : payload_.anchors)
    anchors.push_back(Described(a));
  return {{"mode", LabTrustModeName(mode_)},    {"tenantId", tenantId_},
          {"rootAnchorId", rootAnchorId_},      {"issuerAnchorId", issuerAnchorId_},
          {"slice", Described(payload_.slice)}, {"anchors", anchors}};
}

} // namespace Quorvane::Lab
