// Arbitrary branding records (as the service sends them or as the kiosk helper leaves them):
// reading never fails, every photo kept has a valid digest name, and the page's form reads back
// to the same branding.
#include "app/account/BrandingStore.h"
#include "platform/core/JsonText.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = Platform::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value.is_discarded())
    return 0;
  auto branding = TenantBranding::FromDictionary(value);
  if (!branding)
    return 0;
  if (branding->displayName.empty())
    __builtin_trap();
  for (const auto& p : branding->photos)
    if (!BrandingPhoto::IsDigestName(p.sha256))
      __builtin_trap();
  auto again = TenantBranding::FromDictionary(branding->Dictionary());
  if (!again || again->photos != branding->photos || again->displayName != branding->displayName)
    __builtin_trap();
  return 0;
}
