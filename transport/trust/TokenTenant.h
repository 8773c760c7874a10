#pragma once
// The tenant a session token was issued for, the tenant comparison of an assignment, and the
// capability word the client announces.

#include <cstdint>
#include <string>
#include <string_view>

namespace Quorvane::Transport::Trust {

// The tenant at "sl"."tenantId" of the token's payload, after its first ":"; empty when the
// token or its payload is not well formed. The token's signature is not examined.
std::string TenantIdFromSessionToken(std::string_view token);
std::string AfterFirstColon(std::string_view text);
// True when the assignment must be refused.
bool TenantDiffers(std::string_view tokenTenant, std::string_view expectedTenant, bool strict);

inline constexpr uint32_t kBaseCaps = 0x046F;
inline constexpr uint32_t kSignedTrustCap = 0x4000;
uint32_t ClientCaps(uint32_t callerBits);

} // namespace Quorvane::Transport::Trust
