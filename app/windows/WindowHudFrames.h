#pragma once
// The HUD frames of the stream windows, built once a second by the session controller's
// statistics step: the stream window's (with the lowest per-monitor window's geometry when
// there are per-monitor windows) and one per per-monitor window with its own monitor's facts.
//
// Threads: main thread only.

#include "app/ui/hud/HudSampler.h"
#include "app/windows/StreamWindows.h"

#include <map>
#include <optional>

namespace Quorvane::Windows {

struct WindowHudFrames {
  std::optional<Hud::HudFrame> hud; // none while the HUD is off
  std::map<uint8_t, Hud::HudFrame> byMonitor;
};

WindowHudFrames BuildWindowHudFrames(Hud::HudSampler& sampler, Hud::HudMode mode,
                                     StreamWindows& windows);

} // namespace Quorvane::Windows
