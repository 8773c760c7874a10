/*
 * Turns running counts into per-second rates and logs them, one line for each monitor. WriteLines
 * reads a snapshot of the media state, the present statistics and the stall peak left by
 * NoteMainStall, builds a Sample per monitor and compares it with the one kept in previous_. The
 * wire-gap and stall peaks are cleared as they are read, so a peak shows up in one round of lines
 * and not again.
 */
#include "app/stream/media/FrameLedger.h"

#include "platform/core/Clock.h"
#include "platform/settings/TypedDefaults.h"

#include <chrono>
#include <cstdio>

namespace Quorvane::Stream {

namespace {
// Seconds. Over a very short interval a single frame weighs too much: one frame in 0.05 s would
// read as 20 per second.
constexpr double kMinInterval = 0.2;

// A monitor without an entry reads as 0, so a count that has not begun needs no special case.
template <class Map> uint64_t Entry(const Map& map, uint8_t monitor) {
  auto it = map.find(monitor);
  return it == map.end() ? 0 : static_cast<uint64_t>(it->second);
}

// Per second over the interval; a total that went down (a replaced decoder) counts as none.
double Rate(uint64_t current, uint64_t previous, double interval) {
  // The subtraction is unsigned: without the test, 5 after 100 would wrap to an enormous rate.
  // WriteLines only gets here with an interval above kMinInterval, so the division is never by
  // zero.
  return current < previous ? 0.0 : static_cast<double>(current - previous) / interval;
}
} // namespace

FrameLedger::FrameLedger(Platform::Settings& settings, Platform::Clock& clock, MediaState& media,
                         Log log, TakePresentStats optionalPresentStats)
    : settings_(settings), clock_(clock), media_(media), log_(std::move(log)),
      takePresentStats_(std::move(optionalPresentStats)) {}

bool FrameLedger::Enabled() const {
  return Platform::PlainBool(settings_, "quorvane.frameLedger");
}

double FrameLedger::Now() const {
  return std::chrono::duration<double>(clock_.MonotonicNow().time_since_epoch()).count();
}

void FrameLedger::NoteMainStall(double ms) {
  if (ms > 0 && ms > mainStallPeakMs_)
    mainStallPeakMs_ = ms;
}

void FrameLedger::WriteLines(const std::set<uint8_t>& renderedMonitors,
                             const std::vector<int>& refreshHz) {
  if (!Enabled())
    return;
  const double now = Now();
  const double interval = lastSample_ > 0 ? now - lastSample_ : 0;
  lastSample_ = now;
  if (interval <= kMinInterval)
    return; // the first run after the switch only records the time
  // A copy, so that the lanes wait on none of the work below.
  MediaSnapshot snapshot = media_.Snapshot(true);
  const auto& arrived = snapshot.counters.wireFrames;
  const auto& noIdr = snapshot.counters.droppedByMon;
  const auto& superseded = snapshot.counters.supersededByMon;
  const auto& trips = snapshot.counters.backlogTripsByMon;
  const auto& kreq = snapshot.counters.keyframeReqByMon;
  const auto& wireGapMax = snapshot.counters.wireGapMaxByMon;
  const auto& pending = snapshot.pendingDecodes;
  const auto& decoders = snapshot.decoders;
  // Cleared only past the interval test, so a call that returns early leaves the peak for a later
  // one.
  const double mainstall = mainStallPeakMs_;
  mainStallPeakMs_ = 0;
  auto present = takePresentStats_ ? takePresentStats_() : std::map<uint8_t, PresentStats>{};
  std::set<uint8_t> monitors = renderedMonitors;
  for (const auto& [m, p] : present)
    monitors.insert(m);
  for (uint8_t m : monitors) {
    const PresentStats p = present.count(m) ? present.at(m) : PresentStats{};
    const auto decoder = decoders.count(m) ? decoders.at(m) : nullptr;
    // Filled by position: the values must stay in the order in which Sample declares its fields.
    // They are nearly all plain counts, so two swapped lines would still compile and only mislabel
    // the figures.
    Sample cur{Entry(arrived, m),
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
    const Sample prev = previous_.count(m) ? previous_.at(m) : Sample{};
    previous_[m] = cur;
    auto rate = [&](uint64_t Sample::*field) { return Rate(cur.*field, prev.*field, interval); };
    using S = Sample;
    // Arrivals less the ends a frame can come to: arrived 60, drawn 55, superseded 3 and nokey 1
    // leave +1. A frame that arrives in one interval and ends in the next raises the first figure
    // and lowers the second, hence the printed sign.
    const double lost =
        rate(&S::arrived) - (rate(&S::presented) + rate(&S::superseded) + rate(&S::noDrawable) +
                             rate(&S::decodeFail) + rate(&S::noIdr));
    char line[1024];
    std::snprintf(
        line, sizeof line,
        "[Ledger] mon%u arrived=%.0f dec=%.0f drawn=%.0f | superseded=%.0f nodrawable=%.0f "
        "decodefail=%.0f nokey=%.0f trips=%.0f kreq=%.0f | lost=%+.0f | ticks=%.0f/%uHz "
        "starved=%.0f busy=%.0f notready=%.0f | wireGapMax=%.0fms drawGapMax=%.0fms | "
        "backlog=%d mainstall=%.0fms | toGlass p50=%.1fms p95=%.1fms",
        m, rate(&S::arrived), rate(&S::decoded), rate(&S::presented), rate(&S::superseded),
        rate(&S::noDrawable), rate(&S::decodeFail), rate(&S::noIdr), rate(&S::trips),
        rate(&S::kreq), lost, rate(&S::ticks),
        m < refreshHz.size() ? static_cast<unsigned>(refreshHz[m]) : 0u, rate(&S::starved),
        rate(&S::busy), rate(&S::notReady), (wireGapMax.count(m) ? wireGapMax.at(m) : 0.0) * 1000,
        p.arrivalIntervalMaxMs, pending.count(m) ? pending.at(m) : 0, mainstall, p.toGlassP50Ms,
        p.toGlassP95Ms);
    log_(line);
  }
}

} // namespace Quorvane::Stream
