/*
 * Gives the rest of the program read access to the compiled trust values through plain functions.
 * The getters hand out views and spans, not copies; the legacy issuer pin alone is converted, from
 * hexadecimal text to bytes, and so can fail.
 */
#include "transport/trust/CompiledTrust.h"

#include "CompiledTrustData.h"
#include "transport/base/Encoding.h"

#include <vector>

namespace Quorvane::Transport::Trust {

std::string_view CompiledRootPem() {
  return CompiledData::kRootPem;
}

bool CompiledLegacyIssuerPin(std::array<uint8_t, 32>& out) {
  std::vector<uint8_t> bytes;
  // The size test comes before the copy, so out is left untouched on failure and 32 bytes (64
  // digits) fill it exactly.
  if (!Encoding::HexDecode(CompiledData::kLegacyIssuerPin, bytes) || bytes.size() != out.size())
    return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

std::string_view HostsDomainSuffix() {
  return CompiledData::kHostsSuffix;
}
std::string_view IdentityDomainSuffix() {
  return CompiledData::kIdentitySuffix;
}

std::span<const uint8_t> CompiledAnchorSigningKey() {
  return CompiledData::kAnchorSigningKey;
}
std::string_view CompiledAnchorSigningPin() {
  return CompiledData::kAnchorSigningPin;
}
std::span<const uint8_t> CompiledTrustListSigningKey() {
  return CompiledData::kTrustListSigningKey;
}
std::string_view CompiledTrustListSigningPin() {
  return CompiledData::kTrustListSigningPin;
}

} // namespace Quorvane::Transport::Trust
