#pragma once
// The session controller's view of the heads-up display (Stream::HudSampler: one input a
// second, the newest sample) served by the HUD model's own sampler (Hud::HudSampler), which keeps
// the history, the events and the frame layout the stream windows draw. Both sides speak the same
// records; what this adds is the owner's countdown.
//
// Threads: main thread only.

#include "app/stream/session/HudFeed.h"
#include "app/ui/hud/HudSampler.h"

#include <functional>

namespace Quorvane::Windows {

class HudSamplerBridge final : public Stream::HudSampler {
public:
  explicit HudSamplerBridge(Hud::HudServices services = {}) : model_(std::move(services)) {}

  Hud::HudSampler& Model() { return model_; }

  // Stream::HudSampler.
  void Push(const Hud::HudInput& input) override;
  void Reset() override { model_.Reset(); }
  std::optional<Hud::HudSample> Newest() const override;
  std::optional<double> EpochStart() const override { return model_.EpochStart(); }

  // The newest events an open HUD's text ends with.
  static constexpr size_t kEventLines = 12;

  // Seconds until an open HUD closes by itself; none (or no hook): no countdown. The controller's
  // own figure for it is not the one shown.
  std::function<std::optional<double>()> closesIn;

private:
  Hud::HudSampler model_;
};

} // namespace Quorvane::Windows
