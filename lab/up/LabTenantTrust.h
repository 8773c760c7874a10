#pragma once
// The trust material the lab's rendezvous hands a client for the machine's tenant: the tenant's
// own root CA and an issuing CA under it, described by trust-anchor records signed with the
// lab's anchor key and listed in a trust list signed with the lab's list key. The machine's
// certificate is issued by that issuing CA, so a client that checks it against the tenant's
// anchors needs the block; one that never got it (or refused it) cannot place the machine.
//
// The block can be spoilt on purpose: a list record changed after it was signed, or the issuing
// CA's record marked revoked (signed as it is, so the client takes the list and must then refuse
// the machine's certificate).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lab/trust/LabTrustSet.h"
#include "transport/rendezvous/Messages.h"

namespace Quorvane::Lab {

enum class LabTrustMode {
  off,         // no block: the machine's certificate chains to the compiled root
  signedBlock, // the block as the client must take it
  tampered,    // the list's expiry pushed out after signing
  revoked,     // the issuing CA that signed the machine's certificate is revoked
};

// "off", "signed", "tampered", "revoked"; nothing for another word.
std::optional<LabTrustMode> LabTrustModeFromName(std::string_view name);
const char* LabTrustModeName(LabTrustMode mode);

class LabTenantTrust {
public:
  // Mode other than off. nowMicros: the lab's wall clock, which dates the records.
  LabTenantTrust(const LabTrustSet& set, LabTrustMode mode, const std::string& tenantId,
                 uint64_t nowMicros);

  // The machine's identity under the tenant's issuing CA; its DNS name names certTenantId.
  HostIdentity IssueHost(const std::string& machineId, const std::string& certTenantId) const;
  // The assignment's "trust" block.
  const Transport::Rendezvous::TrustPayload& Payload() const { return payload_; }
  // What the block holds, for whoever checks what a client kept: the mode, the tenant, the
  // anchors' ids and the slice and anchors with their bytes in Base64 (as a trust file holds
  // them).
  nlohmann::json Describe() const;

private:
  const LabTrustSet& set_;
  LabTrustMode mode_;
  std::string tenantId_;
  TenantCa root_;
  TenantCa issuer_;
  std::string rootAnchorId_;
  std::string issuerAnchorId_;
  Transport::Rendezvous::TrustPayload payload_;
};

} // namespace Quorvane::Lab
