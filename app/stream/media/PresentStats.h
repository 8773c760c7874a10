#pragma once
// What a renderer reports of its presenting since it was last asked: running totals of its
// display ticks and pictures, and the interval's arrival-gap and arrival-to-glass figures. The
// renderer resets the interval's figures when it is asked; the frame ledger reads them.

#include <cstdint>

namespace Quorvane::Stream {

struct PresentStats {
  uint64_t linkTicks = 0;
  uint64_t ticksStarved = 0;
  uint64_t ticksBusy = 0;
  uint64_t notReadyRetries = 0;
  // Nothing reached the surface: no context, zero size, a failed upload or a failed draw.
  uint64_t skippedNoDrawable = 0;
  uint64_t presentedFrames = 0;
  uint64_t supersededFrames = 0; // dropped undrawn to make room for a newer picture
  double arrivalIntervalMeanMs = 0;
  double arrivalIntervalMaxMs = 0;
  double toGlassP50Ms = 0;
  double toGlassP95Ms = 0;
  // Arrival-to-glass ends when the render ends until the window system reports a presentation
  // time (a compositing manager that sends frame timings); from the first such report on, only
  // presentation times count.
  bool toGlassIsRenderEnd = true;
};

} // namespace Quorvane::Stream
