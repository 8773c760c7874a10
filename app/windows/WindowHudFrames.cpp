#include "app/windows/WindowHudFrames.h"

namespace Quorvane::Windows {

namespace {

Hud::HudMonitorFacts Facts(const MonitorGeometry& g) {
  return {g.id, g.w, g.h, g.reqW, g.reqH, g.hz};
}

} // namespace

WindowHudFrames BuildWindowHudFrames(Hud::HudSampler& sampler, Hud::HudMode mode,
                                     StreamWindows& windows) {
  WindowHudFrames out;
  if (mode == Hud::HudMode::off)
    return out;
  const auto& geometry = windows.layout().perMonitorGeometry();
  const auto& heads = windows.perMonitorWindows();
  std::optional<Hud::HudMonitorFacts> main;
  if (!heads.empty())
    if (auto it = geometry.find(heads.begin()->first); it != geometry.end())
      main = Facts(it->second);
  out.hud = sampler.frame(mode, main);
  for (const HeadFacts& head : windows.heads()) {
    MonitorGeometry g{head.monitorId};
    if (auto it = geometry.find(head.monitorId); it != geometry.end())
      g = it->second;
    g.id = head.monitorId;
    g.hz = AnnouncedRefresh(
        std::nullopt, head.screen ? std::optional<int64_t>(head.screen->refreshHz) : std::nullopt);
    out.byMonitor[head.monitorId] = sampler.frame(mode, Facts(g));
  }
  return out;
}

} // namespace Quorvane::Windows
