#pragma once
// The frame ledger: with "quorvane.frameLedger" on, a line per monitor of where its frames went
// (drawn, replaced, dropped, lost) per second since the last lines, beside the renderer's ticks
// and the longest stall of the main thread in that time. It keeps the totals of the last lines
// and the stall peak; the totals themselves are the media state's and the decoders'.
//
// Threads: main thread only; the media state's counts are read through its Snapshot().

#include "app/stream/media/MediaState.h"
#include "app/stream/media/PresentStats.h"
#include "base/LogSink.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace Quorvane::Platform {
class Clock;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

class FrameLedger {
public:
  using Log = Base::LogSink;
  using TakePresentStats = std::function<std::map<uint8_t, PresentStats>()>;

  // optionalPresentStats: each renderer's presenting since it was last asked; none: all zero.
  FrameLedger(Platform::Settings& settings, Platform::Clock& clock, MediaState& media, Log log,
              TakePresentStats optionalPresentStats);

  // The switch, read on every use (it takes effect without a restart).
  bool Enabled() const;
  // Writes the lines, for the monitors with a renderer and those that presented; refreshHz: the
  // screens' rates in monitor order. The first call after the switch only records the time.
  void WriteLines(const std::set<uint8_t>& renderedMonitors, const std::vector<int>& refreshHz);
  // A main-thread stall of this many milliseconds was seen; the next lines report the longest.
  void NoteMainStall(double ms);
  double MainStallPeakMs() const { return mainStallPeakMs_; }

private:
  // Running totals of one monitor at the last lines.
  struct Sample {
    uint64_t arrived = 0, decoded = 0, decodeFail = 0, noIdr = 0, trips = 0, kreq = 0,
             superseded = 0, presented = 0, noDrawable = 0, ticks = 0, starved = 0, busy = 0,
             notReady = 0;
  };
  double Now() const;

  Platform::Settings& settings_;
  Platform::Clock& clock_;
  MediaState& media_;
  Log log_;
  TakePresentStats takePresentStats_;
  std::map<uint8_t, Sample> previous_;
  double lastSample_ = 0;
  double mainStallPeakMs_ = 0;
};

} // namespace Quorvane::Stream
