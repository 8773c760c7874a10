#pragma once
// Trust material fixed at build time (the public halves of the trust directory). Nothing at run
// time — no setting, no environment variable — can replace these values.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace Quorvane::Transport::Trust {

// PEM text of the compiled root certificate (the Broker Root).
std::string_view CompiledRootPem();
// SHA-256 of the legacy intermediate's DER SubjectPublicKeyInfo; false when the compiled pin
// text is not 64 hexadecimal digits.
bool CompiledLegacyIssuerPin(std::array<uint8_t, 32>& out);
// DNS suffixes, each beginning with a dot.
std::string_view HostsDomainSuffix();
std::string_view IdentityDomainSuffix();

// The compiled signing public keys (DER SubjectPublicKeyInfo) and their pins (lower-case hex
// SHA-256 of those bytes).
std::span<const uint8_t> CompiledAnchorSigningKey();
std::string_view CompiledAnchorSigningPin();
std::span<const uint8_t> CompiledTrustListSigningKey();
std::string_view CompiledTrustListSigningPin();

} // namespace Quorvane::Transport::Trust
