// The snapshot, the HUD's second, the bitrate window, the latency history and the "[Stats]" lines.
#include "app/stream/session/SessionStatistics.h"

#include "app/stream/session/CaptureController.h"
#include "app/stream/session/ScreenFacts.h"
#include "app/stream/session/SettingsController.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/screen/ScreenProvider.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace Quorvane::Stream {

namespace {
// Decoders and renderers work their rates out as frames pass, so a rate is kept only while its
// count grows; the machine's own figure only while its statistics keep coming.
constexpr double kRateQuiet = 2;
constexpr double kStatsFresh = 4;

} // namespace

// counters_ is built from parts_ and not from the parameter, which has been moved from by then.
// This relies on parts_ being declared before counters_ in the class.
SessionStatistics::SessionStatistics(Parts parts, StatsSession& session)
    : parts_(std::move(parts)), session_(session), counters_(parts_.media, parts_.renderers) {}

// A line longer than 1023 characters is cut to fit the buffer; vsnprintf still ends it with a
// null, so the log gets a valid string.
void SessionStatistics::Logf(const char* format, ...) const {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  parts_.log(buffer);
}

// Compares the total with the one remembered in the mark, and moves the mark on any difference, a
// drop after a counter reset included. A fresh mark holds 0 with no date, so a count that has
// never left 0 answers false. With growth last seen at 10.0, a call at 12.0 still answers true and
// one at 12.5 answers false.
bool SessionStatistics::StillGrowing(GrowthMark& mark, uint64_t total, double now) {
  if (total != mark.total) {
    mark.total = total;
    mark.grewAt = now;
  }
  return mark.grewAt && now - *mark.grewAt <= kRateQuiet;
}

void SessionStatistics::StartSession(double now) {
  Platform::CheckMainThread(parts_.main);
  // The running total becomes the base, so bytes counted before this moment stay out of the
  // session's first bitrate sample.
  bytesWindowBase_ = WireBytesTotal();
  bytesWindowStart_ = now;
  counters_.Reset();
}

// Takes the counters' lock itself, so a caller must not already hold it.
uint64_t SessionStatistics::WireBytesTotal() const {
  auto& book = parts_.media.counters;
  Platform::MutexLock lock(book.lock);
  uint64_t total = 0;
  for (const auto& [monitor, bytes] : book.counts.wireBytes)
    total += bytes;
  return total;
}

bool SessionStatistics::SampleBitrate(double now) {
  Platform::CheckMainThread(parts_.main);
  const double elapsed = now - bytesWindowStart_;
  // Guards the division below. The window is left untouched, so the next call that succeeds
  // measures the whole span since the last good sample.
  if (!(elapsed > 0))
    return false;
  const uint64_t total = WireBytesTotal();
  // A total at or below the base gives 0, because the unsigned subtraction would wrap to a huge
  // number if the counts had been cleared in between. Otherwise 1,250,000 new bytes over 1 second
  // make 10,000,000 bits per second. The clamp on the next line keeps the conversion to 32 bits in
  // range.
  const double bps = total > bytesWindowBase_ ? (total - bytesWindowBase_) * 8.0 / elapsed : 0.0;
  parts_.metrics.bitrateBps = receivedBps_ = static_cast<uint32_t>(std::min(bps, 4294967295.0));
  bytesWindowBase_ = total;
  bytesWindowStart_ = now;
  // With no link, or no round trip measured yet, the previous latency stays in the metrics.
  if (auto link = session_.StatsLink())
    if (auto rtt = link->PathRttMs())
      parts_.metrics.networkLatencyMs = *rtt;
  return true;
}

void SessionStatistics::NoteFrameGeometry(uint8_t monitor, uint16_t width, uint16_t height) {
  // A monitor first seen in a frame is drawn at 60 Hz until its window says otherwise.
  auto [entry, fresh] = perMonitorGeometry_.try_emplace(monitor);
  if (fresh)
    entry->second.hz = 60;
  // Later frames refresh only the id and the size; the refresh rate keeps whatever value the entry
  // already has.
  entry->second.id = monitor;
  entry->second.w = width;
  entry->second.h = height;
}

// Reads the shared metrics as they stand, so Publish must settle the rates before calling this.
HudInput SessionStatistics::MakeHudInput(double now, double secondsSinceLastFrame,
                                         std::map<uint8_t, HudStreamCounters> counters) {
  const auto& status = session_.StatsStatus();
  const auto& live = session_.StatsLiveness();
  const auto& metrics = parts_.metrics;
  HudInput in;
  in.connected = session_.StatsConnected();
  in.now = now;
  in.wall = parts_.clock.WallSeconds();
  // The controller dates its events on the monotonic clock; the HUD's dates are wall dates. Each
  // is carried over at this one instant, so every age and elapsed time the HUD works out is the
  // monotonic one, and a wall-clock step moves none of them.
  const auto onWall = [&](std::optional<double> monotonic) -> std::optional<double> {
    if (!monotonic)
      return std::nullopt;
    // With now at 50, the wall clock at 1000 and an event at 47, the result is 997: three seconds
    // old on either clock.
    return in.wall - (now - *monotonic);
  };
  in.sessionStart = onWall(live.sessionStartDate);
  in.epochStart = parts_.hudSampler.EpochStart();
  in.hostEncFps = metrics.serverEncodeFPS;
  in.hostEncodeBps = hostEncodeBps_;
  in.availBps = status.availBwBps;
  in.deliveredBps = status.deliveredBps;
  in.budgetBps = status.budgetBps;
  in.abrScalePct = status.abrScalePct;
  in.pathRttMs = status.pathRttMs;
  in.pathMinRttMs = status.pathMinRttMs;
  in.sendBacklogDrops = status.sendBacklogDrops;
  in.hostStatsDate = onWall(live.lastStatsDate);
  in.serverTargetFps = status.serverTargetFps;
  in.clientTargetFps = parts_.options.TargetFPS();
  in.serverW = status.serverResolution.first;
  in.serverH = status.serverResolution.second;
  in.reqW = parts_.layout.requestedResolution->first;
  in.reqH = parts_.layout.requestedResolution->second;
  const auto current = parts_.screens.Current();
  // With no current screen the HUD is told 60 Hz.
  in.displayHz = static_cast<uint16_t>(current ? CappedRefresh(current->refreshHz) : 60);
  in.serverQuality = status.serverQuality;
  in.serverCodec = status.serverCodec;
  in.codecVerified = status.codecVerified;
  in.hardwareDecode = status.hardwareDecode;
  // The map is kept in a local because the iterator found in it must outlive the lookup. Only
  // monitor 0's renderer gives its name; without one the name keeps its default.
  const auto renderers = parts_.renderers();
  if (auto r = renderers.find(0); r != renderers.end())
    in.rendererName = r->second.deviceName;
  in.monitorCount = static_cast<int>(status.serverMonitors.size());
  in.webcamOn = parts_.capture.WebcamEnabled();
  in.host = status.host;
  in.transport = metrics.transport;
  in.audioTransport = metrics.audioTransport;
  in.tls = metrics.tls;
  in.receivedBps = receivedBps_;
  in.linkRttMs = metrics.networkLatencyMs;
  in.lastFrameS = secondsSinceLastFrame;
  in.quietS = status.connectionStalledSeconds;
  in.networkDelayed = status.networkDelayed;
  in.backlogMax = parts_.media.maxPendingDecodes;
  in.streams = std::move(counters);
  in.modeText = status.StreamingModeLabel();
  in.colourLabel = status.ColourFormatLabel();
  in.keyboardMode = KeyboardModeLabel();
  in.hudCloseInS = session_.StatsHudCloseIn();
  return in;
}

// Runs in a fixed order: collect the counters, settle the metrics, push the HUD's sample, fill and
// store the snapshot, then tell the listener. The sampler and the snapshot both copy from the
// metrics, so a metric changed after those copies would be seen only a publish later.
void SessionStatistics::Publish(double now) {
  Platform::CheckMainThread(parts_.main);
  const auto& status = session_.StatsStatus();
  const auto& live = session_.StatsLiveness();
  auto& metrics = parts_.metrics;
  auto& media = parts_.media;
  // Before any data has arrived the age reads 0, not a large number.
  const double sinceFrame = live.lastDataReceivedDate ? now - *live.lastDataReceivedDate : 0;
  auto counters = counters_.Collect(now, sinceFrame);
  counters_.MarkSampled(now);
  StreamStatsSnapshot s;
  uint64_t decodeFail = 0, noDrawable = 0, decoded = 0, drawn = 0;
  double decodeTimeMs = 0;
  for (const auto& [m, c] : counters) {
    decodeFail += c.decodeFail;
    noDrawable += c.noDrawable;
    s.supersededFrames += c.superseded;
    s.droppedFrames += c.noIdr;
    s.keyframeRequests += c.keyframeReq;
    decoded += c.decoded;
    drawn += c.drawn;
    // The slowest monitor's decode time stands for the session; the counts around it are summed.
    decodeTimeMs = std::max(decodeTimeMs, c.decodeTimeMs);
  }
  int pendingDepth = 0;
  {
    // The block keeps this lock to the one loop, so it is free again before the renderers, the
    // sampler and the listener are called. The deepest single queue is reported, not the sum:
    // depths of 1 and 3 give 3.
    Platform::MutexLock lock(media.sequences.lock);
    for (const auto& [m, v] : media.sequences.pendingDecodes)
      pendingDepth = std::max(pendingDepth, v);
  }
  // Called on each publish even when the answer is 0, since the call itself also moves the growth
  // mark.
  metrics.decodeFPS = StillGrowing(decodedGrowth_, decoded, now) ? media.TotalDecodeFPS() : 0;
  metrics.renderFPS = 0;
  if (StillGrowing(drawnGrowth_, drawn, now))
    for (const auto& [m, r] : parts_.renderers())
      metrics.renderFPS += r.currentFPS;
  // Strictly less than the limit: figures exactly 4 seconds old already count as stale. The zero
  // is written into the shared metrics, so it stays there until a new figure is set.
  const bool statsFresh = live.lastStatsDate && now - *live.lastStatsDate < kStatsFresh;
  if (!statsFresh)
    metrics.serverEncodeFPS = 0;
  metrics.decodeTimeMs = decodeTimeMs;
  constexpr uint64_t kCap = 4294967295ull;
  // The 64-bit totals stop at the 32-bit maximum here and do not wrap back to small numbers.
  metrics.framesReceived = static_cast<uint32_t>(std::min(decoded, kCap));
  metrics.framesDropped = static_cast<uint32_t>(std::min(decodeFail, kCap));
  parts_.hudSampler.Push(MakeHudInput(now, sinceFrame, counters));
  s.presentedFrames = drawn;
  s.notPresentedFrames = noDrawable;
  s.totalDecoded = decoded;
  s.counterEpoch = parts_.hudSampler.EpochStart();
  s.host = status.host;
  s.serverWidth = status.serverResolution.first;
  s.serverHeight = status.serverResolution.second;
  s.serverMode = status.serverMode;
  s.serverQuality = status.serverQuality;
  s.serverTargetFps = status.serverTargetFps;
  s.serverCodec = status.serverCodec;
  s.serverEncodeFPS = metrics.serverEncodeFPS;
  s.decodeFPS = metrics.decodeFPS;
  s.renderFPS = metrics.renderFPS;
  s.networkLatencyMs = metrics.networkLatencyMs;
  s.decodeTimeMs = metrics.decodeTimeMs;
  s.bitrateBps = metrics.bitrateBps;
  s.availBwBps = status.availBwBps;
  s.deliveredBps = status.deliveredBps;
  s.pathRttMs = status.pathRttMs;
  s.pathMinRttMs = status.pathMinRttMs;
  s.budgetBps = status.budgetBps;
  s.abrScalePct = status.abrScalePct;
  s.sendBacklogDrops = status.sendBacklogDrops;
  if (auto link = session_.StatsLink())
    s.peerCandidatesDropped = link->PeerCandidatesDropped();
  s.framesReceived = metrics.framesReceived;
  s.framesDropped = metrics.framesDropped;
  s.unshownPerSec = counters_.UnshownPerSec();
  s.transport = metrics.transport;
  s.audioTransport = metrics.audioTransport;
  s.tls = metrics.tls;
  s.receivedBps = receivedBps_;
  s.hostEncodeBps = hostEncodeBps_;
  s.clientTargetFps = parts_.options.TargetFPS();
  s.requestedWidth = parts_.layout.requestedResolution->first;
  s.requestedHeight = parts_.layout.requestedResolution->second;
  s.codecVerified = status.codecVerified;
  s.connectionStalledSeconds = status.connectionStalledSeconds;
  s.secondsSinceLastFrame = sinceFrame;
  // 999 is the age given when no statistics have arrived at all.
  s.lastStatsAge = live.lastStatsDate ? now - *live.lastStatsDate : 999;
  s.serverMonitorCount = static_cast<int>(status.serverMonitors.size());
  s.webcamFPS = metrics.webcamFPS;
  s.pendingDepth = pendingDepth;
  s.maxPendingDepth = media.maxPendingDecodes;
  // Stored before the listener runs, so a view redrawing from the callback reads this snapshot and
  // not the previous one.
  store_.Store(s);
  if (published_)
    published_();
}

// Samples the stored snapshot, not the live metrics, so it has to follow Publish to record the
// current second. A round trip of 12.6 ms and 25,000,000 bits per second are kept as 13 and 25.0.
void SessionStatistics::RecordLatencySample() {
  Platform::CheckMainThread(parts_.main);
  const auto& snapshot = store_.Snapshot();
  latencyHistory_.emplace_back(static_cast<int>(std::lround(snapshot.networkLatencyMs)),
                               snapshot.receivedBps / 1000000.0);
  // The oldest samples leave first, so the history stays in time order and bounded.
  while (latencyHistory_.size() > kLatencyHistoryLimit)
    latencyHistory_.pop_front();
}

// The rates and the failure count come from the metrics as the last Publish left them, while the
// other drop counts are read afresh here.
void SessionStatistics::LogTotals() {
  Platform::CheckMainThread(parts_.main);
  const auto& status = session_.StatsStatus();
  const auto& metrics = parts_.metrics;
  uint64_t noIdr = 0, superseded = 0, keyframeReqs = 0;
  {
    // The three sums are taken under one lock, so they belong to the same moment. It is released
    // before the renderers and the log are called.
    auto& book = parts_.media.counters;
    Platform::MutexLock lock(book.lock);
    for (const auto& [m, v] : book.counts.droppedByMon)
      noIdr += v;
    for (const auto& [m, v] : book.counts.supersededByMon)
      superseded += v;
    for (const auto& [m, v] : book.counts.keyframeReqByMon)
      keyframeReqs += v;
  }
  const char* mode = status.serverMode == StreamingMode::quality      ? "quality"
                     : status.serverMode == StreamingMode::responsive ? "responsive"
                                                                      : "adaptive";
  uint64_t noDrawable = 0;
  for (const auto& [m, r] : parts_.renderers())
    noDrawable += r.skippedNoDrawable;
  Logf("[Stats] all render=%.1ffps decode=%.1ffps server=%.1ffps latency=%.1fms "
       "bitrate=%.2fMbps codec=%s %s mode=%s webcam=%s unshown=%llu/s(fail=%llu nokey=%llu "
       "superseded=%llu nodrawable=%llu) kfreq=%llu",
       metrics.renderFPS, metrics.decodeFPS, metrics.serverEncodeFPS, metrics.networkLatencyMs,
       metrics.bitrateBps / 1000000.0, status.serverCodec ? "H.265" : "H.264",
       status.ColourFormatLabel().c_str(), mode, WebcamStatsLabel().c_str(),
       static_cast<unsigned long long>(counters_.UnshownPerSec()),
       static_cast<unsigned long long>(metrics.framesDropped),
       static_cast<unsigned long long>(noIdr), static_cast<unsigned long long>(superseded),
       static_cast<unsigned long long>(noDrawable), static_cast<unsigned long long>(keyframeReqs));
  // Addresses the machine offered for a direct path beyond what the transport keeps: a peer that
  // floods them, or a network with more than the bound. Said only once there are some.
  auto link = session_.StatsLink();
  // No link counts as 0 dropped, which skips the line just as a real 0 does.
  if (const uint64_t dropped = link ? link->PeerCandidatesDropped() : 0)
    Logf("[Stats] path peer_candidates_dropped=%llu", static_cast<unsigned long long>(dropped));
}

void SessionStatistics::LogMonitors() {
  // The figures come from the sampler's newest sample, so they are as old as the last push. With
  // one monitor or none nothing is written.
  const auto sample = parts_.hudSampler.Newest();
  if (!sample || sample->streams.size() < 2)
    return;
  for (const auto& [m, x] : sample->streams) {
    Logf("[Stats] mon%u arrived=%.1ffps decode=%.1ffps render=%.1ffps bitrate=%.2fMbps "
         "age=%.1fs backlog=%u unshown=%.0f/s(fail=%.0f nokey=%.0f superseded=%.0f "
         "nodrawable=%.0f) kfreq=%.0f/min",
         m, x.arrivedFps, x.decodedFps, x.shownFps, x.arrivedBps / 1000000.0, x.lastFrameS,
         x.backlog == 255 ? 0u : unsigned{x.backlog}, x.notShownPerSec, x.decodeFailPerSec,
         x.noIdrPerSec, x.supersededPerSec, x.noDrawablePerSec, x.keyframeReqPerMin);
  }
}

LatencyHistoryView SessionStatistics::LatencyHistory() const {
  LatencyHistoryView view;
  for (const auto& [rtt, mbps] : latencyHistory_) {
    view.rtt.push_back(rtt);
    // Rounded only in the returned copy: 12.3456 becomes 12.35 while the history keeps the full
    // value.
    view.mbps.push_back(std::round(mbps * 100) / 100);
  }
  return view;
}

std::string SessionStatistics::TransportEndpointLabel() const {
  auto link = session_.StatsLink();
  if (!link)
    return {};
  // A relay's name wins over the endpoint; an empty relay name means the endpoint is shown.
  auto relay = link->RelayName();
  return relay.empty() ? link->EndpointName() : relay;
}

std::vector<MonitorSampleView> SessionStatistics::SamplesByMonitor() const {
  std::vector<MonitorSampleView> out;
  const auto sample = parts_.hudSampler.Newest();
  if (!sample)
    return out;
  for (const auto& [m, x] : sample->streams) {
    MonitorSampleView v;
    v.id = m;
    v.arrivedFps = std::lround(x.arrivedFps);
    v.decodeFps = std::lround(x.decodedFps);
    v.renderFps = std::lround(x.shownFps);
    // Dividing by 10,000 first leaves hundredths of a megabit to round: 12,345,678 bits per second
    // become 1234.57, then 1235, then 12.35.
    v.mbps = std::round(static_cast<double>(x.arrivedBps) / 10000) / 100;
    // Looked up with find, so a monitor without noted geometry gets a dash and no empty entry is
    // created for it.
    auto g = perMonitorGeometry_.find(m);
    v.size = g == perMonitorGeometry_.end()
                 ? "\u2014"
                 : std::to_string(g->second.w) + " \u00d7 " + std::to_string(g->second.h);
    out.push_back(std::move(v));
  }
  return out;
}

std::string SessionStatistics::WebcamStatsLabel() const {
  const auto& capture = parts_.capture;
  if (!capture.WebcamEnabled())
    return "off";
  char text[96];
  // The bitrate is divided as an integer, so 1,999,999 bits per second print as 1999 kbps. Text
  // beyond the buffer is cut.
  snprintf(text, sizeof text, "%s %.1ffps %ukbps(%s)", RawValue(capture.Resolution()),
           parts_.metrics.webcamFPS,
           static_cast<unsigned>(capture.WebcamCurrentBitrateBps() / 1000),
           capture.Bitrate() == WebcamBitrate::automatic ? "auto" : "fixed");
  return text;
}

std::string SessionStatistics::KeyboardModeLabel() const {
  if (parts_.options.PositionalKeys())
    return "positional";
  // The last non-empty dot-separated part of the layout source's identifier.
  const std::string source = parts_.input.KeyboardLayoutSourceId();
  std::string last;
  size_t start = 0;
  // Walks the parts from left to right and keeps the latest non-empty one: "a.b.US" gives "US",
  // and "a.b." gives "b" because its empty tail is skipped.
  while (start <= source.size()) {
    // When no dot is left, find returns the largest size_t; limiting it to the length makes the
    // next start one past the end, which stops the loop. Unlimited, adding 1 would wrap to 0 and
    // the loop would start over.
    const size_t dot = std::min(source.find('.', start), source.size());
    if (dot > start)
      last = source.substr(start, dot - start);
    start = dot + 1;
  }
  // An empty identifier, or one made only of dots, shows a question mark.
  return "bound \u00b7 " + (last.empty() ? std::string("?") : last);
}

} // namespace Quorvane::Stream
