#include "app/windows/HudBridge.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Windows {

void HudSamplerBridge::Push(const Hud::HudInput& input) {
  Hud::HudInput h = input;
  // The countdown is the HUD's owner's to tell (closesIn), whatever the controller put in.
  h.hudCloseInS = -1;
  if (closesIn)
    if (auto seconds = closesIn(); seconds && std::isfinite(*seconds))
      h.hudCloseInS = std::max(0.0, *seconds);
  model_.Push(h);
}

std::optional<Hud::HudSample> HudSamplerBridge::Newest() const {
  const auto& ring = model_.Ring();
  if (ring.empty())
    return std::nullopt;
  return ring.back();
}

} // namespace Quorvane::Windows
