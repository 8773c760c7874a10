#pragma once
// What a renderer reports of its presenting since it was last asked: running totals of its
// display ticks and pictures, and the interval's arrival-gap and arrival-to-glass figures. The
// renderer resets the interval's figures when it is asked; the frame ledger reads them.
//
// Every picture a renderer received ends in one place, so its totals add up at any moment:
// received = presented + superseded + skippedNoDrawable + discarded + waiting.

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
  uint64_t receivedFrames = 0;   // handed to the renderer by the decoder
  uint64_t discardedFrames = 0;  // let go undrawn: their session ended before their turn
  uint64_t waitingFrames = 0;    // held for a draw when the figures were read
  double arrivalIntervalMeanMs = 0;
  double arrivalIntervalMaxMs = 0;
  double toGlassP50Ms = 0;
  double toGlassP95Ms = 0;
  // Arrival-to-glass ends when the render ends until the window system reports a presentation
  // time (a compositing manager that sends frame timings); from the first such report on, only
  // presentation times count.
  bool toGlassIsRenderEnd = true;
};

// Adds one renderer's picture totals (not its interval figures) to a sum over renderers.
inline void AddPictureTotals(PresentStats& sum, const PresentStats& one) {
  sum.receivedFrames += one.receivedFrames;
  sum.presentedFrames += one.presentedFrames;
  sum.supersededFrames += one.supersededFrames;
  sum.skippedNoDrawable += one.skippedNoDrawable;
  sum.discardedFrames += one.discardedFrames;
  sum.waitingFrames += one.waitingFrames;
}

// Takes an earlier reading's picture totals (not the waiting ones) from a later one's.
inline void SubtractPictureTotals(PresentStats& later, const PresentStats& earlier) {
  later.receivedFrames -= earlier.receivedFrames;
  later.presentedFrames -= earlier.presentedFrames;
  later.supersededFrames -= earlier.supersededFrames;
  later.skippedNoDrawable -= earlier.skippedNoDrawable;
  later.discardedFrames -= earlier.discardedFrames;
}

} // namespace Quorvane::Stream
