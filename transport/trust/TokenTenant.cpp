/*
 * Extracts the tenant from a session token, decides whether it conflicts with an assignment's
 * tenant, and composes the announced capability bits.
 */
#include "transport/trust/TokenTenant.h"

#include "transport/crypto/Base64.h"
#include "transport/trust/JsonReader.h"
#include "transport/trust/TrustCache.h"
#include "transport/trust/TrustRecords.h"

#include <vector>

namespace Quorvane::Transport::Trust {

std::string AfterFirstColon(std::string_view text) {
  size_t colon = text.find(':');
  return std::string(colon == std::string_view::npos ? text : text.substr(colon + 1));
}

std::string TenantIdFromSessionToken(std::string_view token) {
  size_t first = token.find('.');
  if (first == std::string_view::npos)
    return {};
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos)
    return {};
  std::vector<uint8_t> payload;
  if (!Encoding::Base64UrlDecode(token.substr(first + 1, second - first - 1), payload))
    return {};
  Json::JsonCursor cursor;
  cursor.text = std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
  cursor.keyPath = {"sl", "tenantId"};
  if (!Json::ExtractString(cursor, 0))
    return {};
  // Only whitespace may follow the JSON value; other trailing text voids the token.
  Json::SkipWhitespace(cursor);
  if (cursor.position != cursor.text.size())
    return {};
  // Parsing can succeed without a match, for example when tenantId is a number.
  if (!cursor.found)
    return {};
  return AfterFirstColon(cursor.value);
}

bool TenantDiffers(std::string_view tokenTenant, std::string_view expectedTenant, bool strict) {
  // Strict mode matters only for an empty token tenant, which is then refused if a V2 tenant is
  // expected.
  bool needsV2 = strict && !ParseV2TenantId(expectedTenant).empty();
  if (tokenTenant.empty() && !needsV2)
    return false;
  return tokenTenant != expectedTenant;
}

uint32_t ClientCaps(uint32_t callerBits) {
  uint32_t caps = callerBits | kBaseCaps;
  // With signing keys and callerBits 0 the result is 0x046F | 0x4000 = 0x446F.
  if (SigningKeysAvailable())
    caps |= kSignedTrustCap;
  return caps;
}

} // namespace Quorvane::Transport::Trust
