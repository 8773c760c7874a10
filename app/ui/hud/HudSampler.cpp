/*
 * Turns successive HudInput snapshots into samples with per-second rates, and keeps a log of
 * events beside them. Push compares each monitor's running counters with those of the previous
 * push, sums the monitors, and appends the sample to a ring that drops its oldest entries. The
 * Recent methods then read medians, lows and highs from the newest end of that ring. RecordEvent
 * merges repeats and raises a generation number, by which EventLog knows when its cached copy is
 * out of date. Rates need two pushes in a row, and Reset starts everything afresh.
 */
#include "app/ui/hud/HudSampler.h"

#include "app/ui/hud/HudFormat.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Hud {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

// NaN becomes 0 and infinities become the largest finite float. The clamp comes before the cast
// because converting a double outside the float range is undefined.
float Narrow(double v) {
  if (std::isnan(v))
    return 0;
  return static_cast<float>(
      std::clamp<double>(v, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()));
}

// A counter that went back, for example after a restart, counts as no growth; a plain unsigned
// subtraction would wrap to a huge number.
uint64_t Growth(uint64_t now, uint64_t before) {
  return now > before ? now - before : 0;
}

// Adds one monitor's second to the sum over all monitors: rates and totals add up, the backlog
// and decode time are the worst, the last frame the newest.
void AddToAll(HudStreamSample& all, const HudStreamSample& s) {
  // Must be read before the totals below are added. Until a monitor with arrived or decoded frames
  // has been added, the last-frame age is taken over as it is, since the minimum with the initial
  // value would be meaningless.
  const bool fresh = all.totalArrived == 0 && all.totalDecoded == 0;
  all.arrivedFps += s.arrivedFps;
  all.decodedFps += s.decodedFps;
  all.shownFps += s.shownFps;
  all.notShownPerSec += s.notShownPerSec;
  all.noIdrPerSec += s.noIdrPerSec;
  all.decodeFailPerSec += s.decodeFailPerSec;
  all.supersededPerSec += s.supersededPerSec;
  all.noDrawablePerSec += s.noDrawablePerSec;
  all.keyframeReqPerMin += s.keyframeReqPerMin;
  // Added in 64 bits and then capped: 3,000,000,000 twice would wrap in 32 bits, but here gives
  // 4,294,967,295.
  const uint64_t bps = uint64_t{all.arrivedBps} + s.arrivedBps;
  all.arrivedBps = static_cast<uint32_t>(std::min<uint64_t>(bps, kU32Max));
  all.decodeTimeMs = std::max(all.decodeTimeMs, s.decodeTimeMs);
  // 255 stands for no figure. The first real backlog replaces it, as a plain maximum would keep
  // 255 for good.
  if (s.backlog != 255)
    all.backlog = all.backlog == 255 ? s.backlog : std::max(all.backlog, s.backlog);
  all.lastFrameS = fresh ? s.lastFrameS : std::min(all.lastFrameS, s.lastFrameS);
  all.totalArrived += s.totalArrived;
  all.totalDecoded += s.totalDecoded;
  all.totalDrawn += s.totalDrawn;
  all.totalNoIdr += s.totalNoIdr;
  all.totalDecodeFail += s.totalDecodeFail;
  all.totalSuperseded += s.totalSuperseded;
  all.totalNoDrawable += s.totalNoDrawable;
  all.totalKeyframeReq += s.totalKeyframeReq;
  // Taken from the summed totals, so busier monitors weigh more: 90 drawn of 100 and 300 of 300
  // give 97.5, not the average of 95.
  all.toGlassPct = all.totalDecoded == 0
                       ? 0
                       : static_cast<float>(static_cast<double>(all.totalDrawn) /
                                            static_cast<double>(all.totalDecoded) * 100);
}

// The rates stay at their defaults for a stream's first appearance and for an interval that is
// zero, negative or NaN. The totals, ages and backlog are filled in regardless.
HudStreamSample SampleStream(const HudStreamCounters& c, const HudStreamCounters* prev, double dt) {
  HudStreamSample s;
  if (dt > 0 && prev) {
    auto rate = [&](uint64_t now, uint64_t before) {
      return Narrow(static_cast<double>(Growth(now, before)) / dt);
    };
    s.arrivedFps = rate(c.arrived, prev->arrived);
    s.decodedFps = rate(c.decoded, prev->decoded);
    s.shownFps = rate(c.drawn, prev->drawn);
    s.decodeFailPerSec = rate(c.decodeFail, prev->decodeFail);
    s.noIdrPerSec = rate(c.noIdr, prev->noIdr);
    s.supersededPerSec = rate(c.superseded, prev->superseded);
    s.noDrawablePerSec = rate(c.noDrawable, prev->noDrawable);
    // Scaled to a minute: 2 requests within one second read as 120.
    s.keyframeReqPerMin =
        Narrow(static_cast<double>(Growth(c.keyframeReq, prev->keyframeReq)) / dt * 60);
    const double bps = static_cast<double>(Growth(c.arrivedBytes, prev->arrivedBytes)) * 8 / dt;
    // Compared as a double first, because converting a value beyond 32 bits would be undefined.
    // For scale, 1,000,000 bytes in one second give 8,000,000.
    s.arrivedBps = bps >= static_cast<double>(kU32Max) ? static_cast<uint32_t>(kU32Max)
                                                       : static_cast<uint32_t>(bps);
  }
  s.decodeTimeMs = Narrow(c.decodeTimeMs);
  s.lastFrameS = Narrow(c.lastFrameS);
  s.notShownPerSec = Narrow(static_cast<double>(c.unshownPerSec));
  // A negative backlog wraps to a huge unsigned number and so ends up as 255, which AddToAll
  // leaves out of the sum.
  s.backlog = static_cast<uint8_t>(std::min<uint64_t>(static_cast<uint64_t>(c.backlog), 255));
  // A share over the stream's whole life, unlike the rates above, which cover one interval.
  s.toGlassPct = c.decoded == 0
                     ? 0
                     : Narrow(static_cast<double>(c.drawn) / static_cast<double>(c.decoded) * 100);
  s.totalArrived = c.arrived;
  s.totalDecoded = c.decoded;
  s.totalDrawn = c.drawn;
  s.totalNoIdr = c.noIdr;
  s.totalDecodeFail = c.decodeFail;
  s.totalSuperseded = c.superseded;
  s.totalNoDrawable = c.noDrawable;
  s.totalKeyframeReq = c.keyframeReq;
  return s;
}

// Takes the values by copy because it sorts them. With an even count it returns the upper of the
// two middle values, so two samples give the larger one.
float MiddleOf(std::vector<float> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end(), [](float a, float b) {
    return std::isnan(b) ? !std::isnan(a) : a < b; // NaN last: a total order
  });
  return values[values.size() / 2];
}

} // namespace

void HudSampler::Reset() {
  ring_.clear();
  havePrev_ = false;
  prevStreams_.clear();
  lastNow_ = 0;
  pushCount_ = 0;
  // The largest double means that no round trip has been measured yet; Push tests for exactly this
  // value.
  sessionMinLinkRtt_ = std::numeric_limits<double>::max();
  epochStart_.reset();
  events_.clear();
  signalGrade_.fill(HudGrade::ok);
  stallSince_.reset();
  prevConnected_ = false;
  prevTransport_.clear();
  prevRes_.clear();
  prevMonitors_ = -1;
  // Raised, not set back to zero: frames compare their logs by generation only, so a reused number
  // could make a new log look like an old one. The empty cache has generation -1 and is rebuilt on
  // the next EventLog call.
  ++logGeneration_;
  cachedLog_ = HudEventLog{};
}

void HudSampler::Push(const HudInput& input) {
  lastInput_ = input;
  // Fixed by the first push after a reset; later pushes leave it alone.
  if (!epochStart_)
    epochStart_ = input.sessionStart.value_or(input.wall);
  // Zero on the first push, which makes SampleStream skip the rates.
  const double dt = havePrev_ ? input.now - lastNow_ : 0;

  HudSample sample;
  sample.wall = input.wall;
  sample.valid = input.connected;
  sample.targetFromHost = input.serverTargetFps != 0;
  // The host's target wins, then the client's, then 60; targetFromHost records whether the first
  // applied.
  sample.targetFps = input.serverTargetFps   ? input.serverTargetFps
                     : input.clientTargetFps ? input.clientTargetFps
                                             : 60;
  sample.hostEncFps = Narrow(input.hostEncFps);
  sample.hostEncodeBps = input.hostEncodeBps;
  sample.availBps = input.availBps;
  sample.deliveredBps = input.deliveredBps;
  sample.budgetBps = input.budgetBps;
  sample.abrScalePct = input.abrScalePct;
  sample.pathRttMs = input.pathRttMs;
  sample.pathMinRttMs = input.pathMinRttMs;
  // Without a date the statistics count as 999 seconds old, so they look stale and not fresh.
  sample.hostAge = input.hostStatsDate ? Narrow(input.wall - *input.hostStatsDate) : 999;
  sample.receivedBps = input.receivedBps;
  sample.linkRttMs = Narrow(input.linkRttMs);
  // The smallest round trip of the session serves as the baseline, and what exceeds it is taken as
  // queueing: with a minimum of 20 ms, a reading of 23.4 gives 3.4. Zero means not measured and
  // must not become the minimum.
  if (input.linkRttMs > 0)
    sessionMinLinkRtt_ = std::min(sessionMinLinkRtt_, input.linkRttMs);
  if (sessionMinLinkRtt_ < std::numeric_limits<double>::max())
    sample.queueCliMs = Narrow(std::max(0.0, input.linkRttMs - sessionMinLinkRtt_));
  sample.lastFrameS = Narrow(input.lastFrameS);
  sample.quietS = Narrow(input.quietS);
  sample.networkDelayed = input.networkDelayed;
  sample.backlogMax = static_cast<uint8_t>(std::clamp<int64_t>(input.backlogMax, 0, 255));
  // Set to the no-figure mark before the loop, so that AddToAll can tell a missing backlog from a
  // real one of 0.
  sample.all.backlog = 255;
  for (const auto& [id, counters] : input.streams) {
    auto prev = prevStreams_.find(id);
    const HudStreamSample s =
        SampleStream(counters, prev == prevStreams_.end() ? nullptr : &prev->second, dt);
    sample.streams[id] = s;
    AddToAll(sample.all, s);
  }
  // Replaced as a whole, and only after the loop has used the old counters. A monitor missing from
  // one push therefore starts without rates when it returns.
  prevStreams_ = input.streams;
  lastNow_ = input.now;
  havePrev_ = true;
  ring_.push_back(sample);
  ++pushCount_;
  // Trims from the front, so the ring stays in time order with the newest sample last.
  if (ring_.size() > kCap)
    ring_.erase(ring_.begin(), ring_.begin() + static_cast<long>(ring_.size() - kCap));
  DetectEvents(input, ring_.back());
}

// Reads one figure from the newest samples, oldest first. The window is at least 1 and at most the
// ring's size, so the result is empty only when the ring is.
template <class Read> std::vector<float> HudSampler::Newest(size_t window, Read read) const {
  std::vector<float> out;
  const size_t n = std::min(std::max<size_t>(window, 1), ring_.size());
  for (size_t i = ring_.size() - n; i < ring_.size(); ++i)
    out.push_back(read(ring_[i]));
  return out;
}

// The median of up to three samples hides a single outlier: 60, 3, 59 gives 59.
float HudSampler::RecentMedian(float HudSample::*figure) const {
  return MiddleOf(Newest(3, [figure](const HudSample& s) { return s.*figure; }));
}

float HudSampler::RecentAllMedian(float HudStreamSample::*figure) const {
  return MiddleOf(Newest(3, [figure](const HudSample& s) { return s.all.*figure; }));
}

float HudSampler::RecentLowHostEncFps(int64_t window) const {
  // Raised to 1 before the cast, since a negative window would turn into a huge unsigned one and
  // cover the whole ring.
  const auto v = Newest(static_cast<size_t>(std::max<int64_t>(window, 1)),
                        [](const HudSample& s) { return s.hostEncFps; });
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

namespace {
// A monitor that the sample doesn't know falls back to the sum over all monitors. The reference
// points into the sample and lives no longer than it.
const HudStreamSample& StreamOf(const HudSample& s, uint8_t id) {
  auto it = s.streams.find(id);
  return it == s.streams.end() ? s.all : it->second;
}
} // namespace

// Counts changes from zero to above zero, so a spell lasting five samples counts once. The scaling
// treats each sample as one second: 3 onsets in a ring of 120 give 1.5 a minute.
float HudSampler::NoIdrOnsetsPerMinute(uint8_t stream) const {
  if (ring_.size() < 2)
    return 0;
  int onsets = 0;
  for (size_t i = 1; i < ring_.size(); ++i)
    if (StreamOf(ring_[i], stream).noIdrPerSec > 0 &&
        StreamOf(ring_[i - 1], stream).noIdrPerSec == 0)
      ++onsets;
  return static_cast<float>(onsets) * 60 / static_cast<float>(ring_.size());
}

float HudSampler::RecentStreamMedian(float HudStreamSample::*figure, uint8_t stream) const {
  return MiddleOf(Newest(3, [&](const HudSample& s) { return StreamOf(s, stream).*figure; }));
}

float HudSampler::RecentStreamLow(float HudStreamSample::*figure, int64_t window,
                                  uint8_t stream) const {
  const auto v = Newest(static_cast<size_t>(std::max<int64_t>(window, 1)),
                        [&](const HudSample& s) { return StreamOf(s, stream).*figure; });
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

float HudSampler::RecentStreamHigh(float HudStreamSample::*figure, int64_t window,
                                   uint8_t stream) const {
  const auto v = Newest(static_cast<size_t>(std::max<int64_t>(window, 1)),
                        [&](const HudSample& s) { return StreamOf(s, stream).*figure; });
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Without a measuring service the width of any text is 0.
double HudSampler::TextWidth(const std::string& text, uint8_t style, double tracking) const {
  return services_.textWidth ? services_.textWidth(text, style, tracking) : 0;
}

// ---- Event log ----

void HudSampler::RecordEvent(const std::string& key, const std::string& token,
                             const std::string& display, HudGrade grade, double at) {
  const std::string time = hudClockText(at);
  // Entries are kept newest first, so this limits merging to the most recent ones; an older entry
  // with the same key stays and a new one is added.
  const size_t window = std::min(events_.size(), kMergeWindow);
  for (size_t i = 0; i < window; ++i) {
    if (events_[i].key != key)
      continue;
    Event e = std::move(events_[i]);
    events_.erase(events_.begin() + static_cast<long>(i));
    ++e.count;
    e.grade = grade;
    e.token = token;
    e.timeText = time;
    e.display = display + "  \u00d7" + std::to_string(e.count) + " since " + e.firstText;
    events_.insert(events_.begin(), std::move(e));
    ++logGeneration_;
    return;
  }
  // The short form of the time, without seconds, is what a later merge prints after "since".
  events_.insert(events_.begin(), Event{key, token, display, grade, time.substr(0, 5), time, 1});
  if (events_.size() > kLogCap)
    events_.resize(kLogCap);
  ++logGeneration_;
}

// Rebuilds only when the generation has moved on. The returned reference is to the cache, so its
// contents change with the next rebuild.
const HudEventLog& HudSampler::EventLog() {
  if (cachedLog_.generation == logGeneration_)
    return cachedLog_;
  HudEventLog log;
  log.generation = logGeneration_;
  if (events_.empty()) {
    log.summary = "nothing yet this session";
  } else {
    // Counts the entries held, so merged repeats count once, while the rows stop at kLogRows.
    log.summary = std::to_string(events_.size()) + " this session";
    for (size_t i = 0; i < std::min(events_.size(), kLogRows); ++i)
      log.rows.push_back(
          {events_[i].timeText, events_[i].token + "  " + events_[i].display, events_[i].grade});
  }
  cachedLog_ = std::move(log);
  return cachedLog_;
}

// Works from the events themselves and not from the cached rows, so the limit is the caller's.
// With 212 events and a limit of 200, the last line reports 12 earlier entries.
std::vector<std::string> HudSampler::EventLogLines(size_t limit) const {
  std::vector<std::string> lines;
  const size_t n = std::min(limit, events_.size());
  for (size_t i = 0; i < n; ++i) {
    std::string token = events_[i].token;
    const size_t width = GraphemeCount(token);
    // Padded by graphemes to line up the texts: "TOK" gets 7 spaces. Longer tokens are kept whole
    // and push their text to the right.
    if (width < 10)
      token.append(10 - width, ' ');
    lines.push_back("  " + events_[i].timeText + "  " + token + "  " + events_[i].display);
  }
  if (events_.size() > limit)
    lines.push_back("  \u2026 " + std::to_string(events_.size() - limit) + " earlier entries");
  return lines;
}

} // namespace Quorvane::Hud
