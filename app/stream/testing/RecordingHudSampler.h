#pragma once
// A HUD sampler that keeps every input it is given and answers with a scripted newest sample.

#include "app/stream/session/HudFeed.h"

#include <vector>

namespace Quorvane::Stream::Testing {

class RecordingHudSampler final : public HudSampler {
public:
  void Push(const HudInput& input) override { inputs.push_back(input); }
  void Reset() override { ++resets; }
  std::optional<HudSample> Newest() const override { return sample; }
  std::optional<double> EpochStart() const override { return epoch; }

  std::vector<HudInput> inputs;
  int resets = 0;
  std::optional<HudSample> sample;
  std::optional<double> epoch;
};

} // namespace Quorvane::Stream::Testing
