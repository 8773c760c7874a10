/*
 * Merges per-monitor counts from the media state, the decoders and the renderers into one record
 * per monitor, and derives how many frames per second went unshown. Collect compares each total
 * with the one it kept last time and divides by the time since MarkSampled. Call MarkSampled with
 * the same time after each Collect, so that both cover the same interval.
 */
#include "app/stream/session/StreamCounters.h"

#include <algorithm>

namespace Quorvane::Stream {

namespace {
// Looks up without inserting, so it works on const maps; a missing key gives zero, or null for a
// pointer.
template <class M, class K> auto EntryOr0(const M& map, const K& key) {
  auto it = map.find(key);
  return it == map.end() ? typename M::mapped_type{} : it->second;
}
} // namespace

StreamCounters::StreamCounters(MediaState& media, Renderers optionalRenderers)
    : media_(media), renderers_(std::move(optionalRenderers)) {}

void StreamCounters::Reset() {
  unshownPerSec_ = 0;
  unshownLastByMon_.clear();
  // Zero marks that no sample exists, which makes Collect skip the rate until MarkSampled is
  // called.
  lastSample_ = 0;
}

std::map<uint8_t, HudStreamCounters> StreamCounters::Collect(double now,
                                                             double secondsSinceLastFrame) {
  const MediaSnapshot snapshot = media_.Snapshot();
  const auto& frames = snapshot.counters.wireFrames;
  const auto& bytes = snapshot.counters.wireBytes;
  const auto& arrivals = snapshot.counters.lastArrival;
  const auto& noIdr = snapshot.counters.droppedByMon;
  const auto& superseded = snapshot.counters.supersededByMon;
  const auto& keyframes = snapshot.counters.keyframeReqByMon;
  const auto& pending = snapshot.pendingDecodes;
  const auto& decoders = snapshot.decoders;
  const auto renderers = renderers_ ? renderers_() : std::map<uint8_t, RendererCounters>{};
  std::map<uint8_t, HudStreamCounters> out;
  // Monitor 0 gets an entry even before anything has arrived.
  out[0];
  for (const auto& [m, n] : frames)
    out[m];
  for (const auto& [m, r] : renderers)
    out[m];
  const bool sampled = lastSample_ > 0 && now > lastSample_;
  uint64_t unshownSum = 0;
  for (auto& [m, c] : out) {
    c.arrived = EntryOr0(frames, m);
    c.arrivedBytes = EntryOr0(bytes, m);
    c.noIdr = EntryOr0(noIdr, m);
    c.superseded = EntryOr0(superseded, m);
    c.keyframeReq = EntryOr0(keyframes, m);
    c.backlog = EntryOr0(pending, m);
    if (auto d = EntryOr0(decoders, m)) {
      c.decoded = d->totalDecoded;
      c.decodeFail = d->totalFailed;
      c.decodeTimeMs = d->lastDecodeTimeUs / 1000.0;
    }
    if (auto r = renderers.find(m); r != renderers.end()) {
      c.drawn = r->second.presentedFrames;
      c.noDrawable = r->second.skippedNoDrawable;
    }
    auto arrival = arrivals.find(m);
    // An arrival later than now reads as age 0, not as a negative one.
    c.lastFrameS =
        arrival == arrivals.end() ? secondsSinceLastFrame : std::max(0.0, now - arrival->second);
    // A total that fell (a decoder replaced) counts as nothing unshown for this second.
    const uint64_t unshown = c.decodeFail + c.noIdr + c.noDrawable + c.superseded;
    if (sampled) {
      auto last = unshownLastByMon_.find(m);
      // A monitor without an earlier total counts as 0, so its whole history does not appear as
      // one burst.
      const uint64_t delta =
          last != unshownLastByMon_.end() && unshown > last->second ? unshown - last->second : 0;
      // The fraction is dropped: a total going from 100 to 130 over 2 seconds gives 15, and 1
      // frame over 1.5 seconds gives 0.
      c.unshownPerSec = static_cast<uint64_t>(delta / (now - lastSample_));
      unshownSum += c.unshownPerSec;
    }
    // Kept even when no rate was computed, so the next reading has a baseline.
    unshownLastByMon_[m] = unshown;
  }
  unshownPerSec_ = unshownSum;
  return out;
}

} // namespace Quorvane::Stream
