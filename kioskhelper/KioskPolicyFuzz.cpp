// Policies, requests and check-in pieces come from the portal or a local caller; tool output from
// programs whose output we do not control.
#include "kioskhelper/KioskBranding.h"
#include "kioskhelper/KioskPolicies.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Kiosk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)NtpdigOffsetMs(text);
  (void)ZoneNamesFromTzdata(text);
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded())
    return 0;
  for (auto parsed : {PowerParse(value), UpdatesParse(value)}) {
    // A normalised policy parses again to itself.
    if (parsed && PowerParse(*parsed) != parsed && UpdatesParse(*parsed) != parsed)
      __builtin_trap();
  }
  if (auto net = NetParse(value); net && !(*net).contains("adapter"))
    __builtin_trap();
  if (auto proxy = ProxyParse(value); proxy && !(*proxy).contains("mode"))
    __builtin_trap();
  if (value.is_object()) {
    auto projection = BrandingProjection(value.value("branding", nlohmann::json()),
                                         value.value("tenantId", nlohmann::json()));
    if (projection && (*projection)["photos"].size() > kMaxBrandingPhotos)
      __builtin_trap();
  }
  return 0;
}
