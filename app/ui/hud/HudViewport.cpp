/*
 * Remembers the last usable content height, so a moment without a window leaves the panel's size
 * alone, and unpacks 0xRRGGBB colours into fractions.
 */
#include "app/ui/hud/HudViewport.h"

#include "app/ui/hud/HudFormat.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Quorvane::Hud {

HudViewport::HudViewport(Environment env) : env_(std::move(env)) {}

double HudViewport::DeveloperPanelHeight(double h) {
  // At h 300 the margin is 40 and the panel 300 - 40 - 14 = 246; at 220 the margin is 8 and the
  // resulting 198 is raised to 200.
  const double margin = std::clamp(h - 214, 8.0, 40.0);
  return std::clamp(h - margin - 14, 200.0, 720.0);
}

void HudViewport::Start() {
  if (started_)
    return;
  started_ = true;
  Measure();
}

void HudViewport::Measure() {
  const auto h = env_.windowContentHeight();
  if (!h || !(*h > 0) || std::fabs(*h - contentH_) < 1)
    return;
  contentH_ = *h;
  env_.log("[HUD] viewport content height = " + std::to_string(SaturatingInt(*h)) +
           " \u2192 developer panel " + std::to_string(SaturatingInt(DeveloperPanelHeight(*h))));
}

BrandColour AdaptiveColour(bool darkAppearance, uint32_t dark, uint32_t light) {
  const uint32_t v = darkAppearance ? dark : light;
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, 1};
}

} // namespace Quorvane::Hud
