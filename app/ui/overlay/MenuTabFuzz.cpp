// The tenant's "menuTab" value as the sign-in data brings it: any JSON at all.
#include "app/ui/overlay/MenuHint.h"
#include "platform/settings/Settings.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded())
    return 0;
  Quorvane::Platform::MemorySettings settings;
  Quorvane::Overlay::TenantMenuTab tab(settings, nullptr);
  tab.Apply(&value);
  auto stored = settings.Get(Quorvane::Overlay::TenantMenuTab::kSettingsKey);
  // What is stored reads back as the tenant tab style in force.
  if (stored && Quorvane::Overlay::MenuTabSpec::From(&*stored) != tab.Spec())
    __builtin_trap();
  Quorvane::Overlay::MenuHintStyle style;
  style.tenant = tab.Spec();
  (void)Quorvane::Overlay::PlaceMenuTab(style, Quorvane::Overlay::TabPosition::right, 800, 0);
  return 0;
}
