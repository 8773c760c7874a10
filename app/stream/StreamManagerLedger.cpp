// The frame ledger: every ten seconds, with "quorvane.frameLedger" on, where each monitor's frames
// went (drawn, replaced, dropped, lost) per second, beside the renderer's ticks and the longest
// stall of the main thread.
#include "app/stream/StreamManager.h"

#include "platform/screen/ScreenProvider.h"
#include "platform/settings/TypedDefaults.h"

#include <algorithm>
#include <set>

namespace Quorvane::Stream {

namespace {
constexpr double kLedgerMinInterval = 0.2;

// A monitor without an entry counts as zero. Using find keeps the lookup from inserting one.
template <class Map> uint64_t Entry(const Map& map, uint8_t monitor) {
  auto it = map.find(monitor);
  return it == map.end() ? 0 : static_cast<uint64_t>(it->second);
}

// Per second over the interval; a total that went down (a replaced decoder) counts as none.
double Rate(uint64_t current, uint64_t previous, double interval) {
  // The totals are unsigned, so a drop must be caught before subtracting or it would wrap to a
  // huge number. Over 10 s, 900 to 1500 gives 60 per second, while 900 to 300 gives 0.
  return current < previous ? 0.0 : static_cast<double>(current - previous) / interval;
}
} // namespace

void StreamManager::logFrameLedger() {
  if (!Platform::PlainBool(*env_.settings, "quorvane.frameLedger"))
    return;
  const double now = nowSeconds();
  const double interval = ledgerLastSample > 0 ? now - ledgerLastSample : 0;
  // The time is recorded before the interval check, so the next run has a starting point even when
  // this one writes nothing.
  ledgerLastSample = now;
  if (interval <= kLedgerMinInterval)
    return; // the first run after the switch only records the time
  std::map<uint8_t, uint64_t> arrived, noIdr, superseded, trips, kreq;
  std::map<uint8_t, int> pending;
  std::map<uint8_t, double> wireGapMax;
  std::map<uint8_t, std::shared_ptr<MonitorDecoder>> decoders;
  {
    // The lock is held only for copying, so the rates and the log lines are worked out without
    // holding up the threads that count frames. The copied shared pointers keep the decoders alive
    // after the unlock.
    std::lock_guard<std::mutex> lock(media_->pendingLock);
    arrived = media_->wireFrames;
    noIdr = media_->droppedByMon;
    superseded = media_->supersededByMon;
    trips = media_->backlogTripsByMon;
    pending = media_->pendingDecodes;
    kreq = media_->keyframeReqByMon;
    // Swapped with an empty map and not copied: the gap peaks restart with each ledger line, while
    // the counters beside them keep running.
    wireGapMax.swap(media_->wireGapMaxByMon);
    decoders = media_->videoDecoders;
  }
  // This peak is also taken and reset, so each value covers the time since the last ledger.
  const double mainstall = mainStallPeakMs;
  mainStallPeakMs = 0;
  std::vector<int> hz;
  for (const auto& screen : orderedScreens())
    hz.push_back(std::clamp(screen.refreshHz, 0, 60));
  auto present =
      env_.takePresentStats ? env_.takePresentStats() : std::map<uint8_t, PresentStats>{};
  // Lines are written for monitors that have a renderer or presentation figures. One that has only
  // received frames gets no line.
  std::set<uint8_t> monitors;
  for (const auto& [m, r] : metalRenderers)
    monitors.insert(m);
  for (const auto& [m, p] : present)
    monitors.insert(m);
  for (uint8_t m : monitors) {
    const PresentStats p = present.count(m) ? present.at(m) : PresentStats{};
    const auto decoder = decoders.count(m) ? decoders.at(m) : nullptr;
    LedgerSample cur{Entry(arrived, m),
                     decoder ? decoder->totalDecoded.load() : 0,
                     decoder ? decoder->totalFailed.load() : 0,
                     Entry(noIdr, m),
                     Entry(trips, m),
                     Entry(kreq, m),
                     Entry(superseded, m),
                     p.presentedFrames,
                     p.skippedNoDrawable,
                     p.linkTicks,
                     p.ticksStarved,
                     p.ticksBusy,
                     p.notReadyRetries};
    // A monitor seen for the first time is compared with zeros, so its first rates include its
    // whole totals so far.
    const LedgerSample prev = ledgerPrev.count(m) ? ledgerPrev.at(m) : LedgerSample{};
    ledgerPrev[m] = cur;
    // Takes a member pointer, so that each counter is rated against its own previous value over
    // the same interval.
    auto rate = [&](uint64_t LedgerSample::*field) {
      return Rate(cur.*field, prev.*field, interval);
    };
    using L = LedgerSample;
    // Frames that arrived but ended in none of the known ways. With 60 arrived, 50 drawn, 4
    // superseded, 1 without a drawable, 1 failed and 2 without a key frame, lost is +2. It can go
    // below zero when frames that arrived in the previous interval are drawn in this one, hence
    // the signed format.
    const double lost =
        rate(&L::arrived) - (rate(&L::presented) + rate(&L::superseded) + rate(&L::noDrawable) +
                             rate(&L::decodeFail) + rate(&L::noIdr));
    // The monitor number indexes the screens' order, and a monitor beyond that list prints 0 Hz.
    // The wire gap is multiplied by 1000 to print milliseconds, while the draw gap is already in
    // them.
    logf("[Ledger] mon%u arrived=%.0f dec=%.0f drawn=%.0f | superseded=%.0f nodrawable=%.0f "
         "decodefail=%.0f nokey=%.0f trips=%.0f kreq=%.0f | lost=%+.0f | ticks=%.0f/%uHz "
         "starved=%.0f busy=%.0f notready=%.0f | wireGapMax=%.0fms drawGapMax=%.0fms | "
         "backlog=%d mainstall=%.0fms | toGlass p50=%.1fms p95=%.1fms",
         m, rate(&L::arrived), rate(&L::decoded), rate(&L::presented), rate(&L::superseded),
         rate(&L::noDrawable), rate(&L::decodeFail), rate(&L::noIdr), rate(&L::trips),
         rate(&L::kreq), lost, rate(&L::ticks), m < hz.size() ? static_cast<unsigned>(hz[m]) : 0u,
         rate(&L::starved), rate(&L::busy), rate(&L::notReady),
         (wireGapMax.count(m) ? wireGapMax.at(m) : 0.0) * 1000, p.arrivalIntervalMaxMs,
         pending.count(m) ? pending.at(m) : 0, mainstall, p.toGlassP50Ms, p.toGlassP95Ms);
  }
}

} // namespace Quorvane::Stream
