#pragma once
// The session controller's seam to the heads-up display's sampler: it hands over an input once a
// second and reads back the newest sample. The sampler itself (its rates, ring, events and frame
// layout) belongs to the stream window, which also draws the frames; here it is an interface with
// a recording fake for the controller's tests.
// The renderers' counters reach the controller through RendererCounters.
//
// Threads: main thread only.

#include "app/hudrecords/HudRecords.h"
#include "app/stream/media/PresentStats.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Quorvane::Stream {

// The records themselves are the HUD's own; the controller names them as its own too.
using Hud::HudInput;
using Hud::HudMonitorFacts;
using Hud::HudSample;
using Hud::HudStreamCounters;
using Hud::HudStreamSample;

class HudSampler {
public:
  virtual ~HudSampler() = default;
  virtual void Push(const HudInput& input) = 0;
  virtual void Reset() = 0;
  virtual std::optional<HudSample> Newest() const = 0;
  virtual std::optional<double> EpochStart() const = 0;
};

// What one renderer reports (read under its own lock by the provider).
struct RendererCounters {
  double currentFPS = 0;
  uint64_t presentedFrames = 0, skippedNoDrawable = 0;
  std::string deviceName;
};

} // namespace Quorvane::Stream
