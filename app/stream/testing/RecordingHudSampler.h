#pragma once
// A HUD sampler that keeps every input it is given and answers with a scripted newest sample and
// a frame naming the mode and monitor it was asked for.

#include "app/stream/session/HudFeed.h"

#include <vector>

namespace Quorvane::Stream::Testing {

class RecordingHudSampler final : public HudSampler {
public:
  void Push(const HudInput& input) override { inputs.push_back(input); }
  void Reset() override { ++resets; }
  HudFrame Frame(HudModeValue mode, const std::optional<HudMonitorFacts>& monitor) override {
    std::string text = "mode " + std::to_string(static_cast<int>(mode));
    if (monitor)
      text += " mon " + std::to_string(monitor->id) + " " + std::to_string(monitor->w) + "x" +
              std::to_string(monitor->h) + "@" + std::to_string(monitor->hz);
    return {text};
  }
  std::optional<HudSample> Newest() const override { return sample; }
  std::optional<double> EpochStart() const override { return epoch; }

  std::vector<HudInput> inputs;
  int resets = 0;
  std::optional<HudSample> sample;
  std::optional<double> epoch;
};

} // namespace Quorvane::Stream::Testing
