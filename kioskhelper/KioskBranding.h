/*
 * BrandingProjection reduces the portal's branding to what may be cached, BrandingApply makes the
 * cache match it with photos from a PhotoFetcher, and BrandingClear removes it. Passing no
 * projection to BrandingApply also clears the cache.
 */
#pragma once
// The kiosk branding cache under the state directory (see KioskBranding.cpp).

#include "kioskhelper/SystemRoot.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace Quorvane::Kiosk {

constexpr size_t kMaxBrandingPhotos = 64;
using PhotoFetcher = std::function<std::optional<std::string>(const std::string& digest)>;

std::optional<nlohmann::json> BrandingProjection(const nlohmann::json& branding,
                                                 const nlohmann::json& tenantId);
bool BrandingApply(const SystemRoot& root, const std::optional<nlohmann::json>& projection,
                   const PhotoFetcher& fetch);
void BrandingClear(const SystemRoot& root);

} // namespace Quorvane::Kiosk
