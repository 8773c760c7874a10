#include "app/windows/WindowHudFrames.h"

#include <algorithm>

namespace Quorvane::Windows {

namespace {

uint16_t PixelSide(double v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(RoundHalfAway(v), 0, 65535));
}

// What the HUD shows of one window: the size asked for it (from the layout), the size its view
// really draws at and its screen's own refresh rate (0, unknown, counts as 60).
MonitorGeometry HeadGeometry(const HeadFacts& head,
                             const std::map<uint8_t, MonitorGeometry>& geometry) {
  MonitorGeometry g{head.monitorId};
  if (auto it = geometry.find(head.monitorId); it != geometry.end())
    g = it->second;
  g.id = head.monitorId;
  if (head.hasView && g.w == 0 && g.h == 0) {
    g.w = PixelSide(head.drawable.width);
    g.h = PixelSide(head.drawable.height);
  }
  const int64_t hz = head.screen ? head.screen->refreshHz : 0;
  g.hz = hz == 0 ? 60 : static_cast<uint16_t>(std::clamp<int64_t>(hz, 0, 65535));
  return g;
}

} // namespace

WindowHudFrames BuildWindowHudFrames(Hud::HudSampler& sampler, Hud::HudMode mode,
                                     StreamWindows& windows) {
  WindowHudFrames out;
  if (mode == Hud::HudMode::off)
    return out;
  const auto& geometry = windows.Layout().PerMonitorGeometry();
  const std::vector<HeadFacts> heads = windows.Heads();
  std::optional<Hud::HudMonitorFacts> main;
  // The stream window shows the lowest monitor's figures, once that monitor has facts.
  if (!heads.empty() && geometry.count(heads.front().monitorId))
    main = HeadGeometry(heads.front(), geometry);
  out.hud = sampler.Frame(mode, main);
  for (const HeadFacts& head : heads)
    out.byMonitor[head.monitorId] = sampler.Frame(mode, HeadGeometry(head, geometry));
  return out;
}

} // namespace Quorvane::Windows
