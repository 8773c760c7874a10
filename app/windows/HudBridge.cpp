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

std::string HudSamplerBridge::FrameText(Hud::HudMode mode,
                                        const std::optional<Hud::HudMonitorFacts>& monitor) {
  if (mode == Hud::HudMode::off)
    return {};
  return model_.Frame(mode, monitor).CopyText(model_.EventLogLines(kEventLines));
}

Stream::HudFrame HudSamplerBridge::Frame(Hud::HudMode mode,
                                         const std::optional<Hud::HudMonitorFacts>& monitor) {
  // A mode the HUD does not know draws nothing.
  const auto known = Hud::HudModeFromRaw(static_cast<int64_t>(mode)).value_or(Hud::HudMode::off);
  return {FrameText(known, monitor)};
}

std::optional<Hud::HudSample> HudSamplerBridge::Newest() const {
  const auto& ring = model_.Ring();
  if (ring.empty())
    return std::nullopt;
  return ring.back();
}

} // namespace Quorvane::Windows
