/*
 * Keeps what the decode lanes, the renderers and the main thread share about each monitor's
 * stream: sequences and epochs, counts, decoders and lanes, and the sinks that show pictures. Each
 * group has its own lock, and sinks are asked whether they show only after the lock is released.
 * Requests to the host go through SendCommand, which posts them to the main thread. A session
 * starts with OnHandshake and ends with ResetOnDisconnect, which clears the session's records but
 * keeps the lanes, decoders and sinks.
 */
#include "app/stream/media/MediaState.h"

#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/settings/Settings.h"
#include "platform/video/VideoDecoder.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace Quorvane::Stream {
namespace {

int ReadMaxPendingDecodes(Platform::Settings& settings) {
  const auto value = settings.GetNumber("quorvane.maxPendingDecodes");
  // Only whole numbers from 1 to 60 count; 0, 61 or 2.5 give 24. The range is tested before the
  // cast because converting a value too large for an int is undefined.
  if (!value || *value < 1 || *value > 60 || *value != static_cast<int>(*value))
    return 24;
  return static_cast<int>(*value);
}

// Fits the platform decoder to the MonitorDecoder interface. The callbacks installed here look up
// the owner's handlers on each call, so those may be set after construction. They capture this, so
// the object must stay at one address.
class RealMonitorDecoder final : public MonitorDecoder {
public:
  explicit RealMonitorDecoder(const std::function<void(std::string_view, bool)>& log) {
    // The platform decoder does not know the app's log; without the caller's sink its lines
    // would go to standard error only.
    decoder_.SetLogSink(log);
    decoder_.onFrameDecoded = [this](const Video::VideoFrame& frame, uint32_t id, uint32_t us) {
      if (onFrameDecoded)
        onFrameDecoded(frame, id, us);
    };
    decoder_.onDecodeFailure = [this] {
      if (onDecodeFailure)
        onDecodeFailure();
    };
  }
  bool Decode(std::span<const uint8_t> data, uint32_t frameId, uint32_t flags) override {
    const bool pictured = decoder_.Decode(data, frameId, flags);
    // The decoder counts every failure; it calls its owner back only for some of them (at most
    // one key-frame request per two seconds), so the statistics take its own count, less what
    // it had counted before this session.
    totalFailed.store(decoder_.TotalFailed() - failedBefore_.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
    return pictured;
  }
  void ForgetStream() override { decoder_.Invalidate(); }
  void ResetTotals() override {
    // The platform decoder's own count keeps running, so its present value becomes the zero point:
    // with 7 failures at the reset and 9 now, Decode stores 2.
    failedBefore_.store(decoder_.TotalFailed(), std::memory_order_relaxed);
    MonitorDecoder::ResetTotals();
  }
  bool IsHardware() const override { return decoder_.IsHardware(); }
  double DecodeFPS() const override { return decoder_.DecodeFPS(); }

private:
  Video::VideoDecoder decoder_;
  // The decoder's own failure count when the session began (set on the main thread).
  std::atomic<uint64_t> failedBefore_{0};
};

} // namespace

DecoderFactory RealDecoderFactory(std::function<void(std::string_view, bool)> log) {
  // Each call makes a new decoder with its own copy of the log function; the monitor number is not
  // used.
  return [log](uint8_t) { return std::make_shared<RealMonitorDecoder>(log); };
}

bool EpochAhead(uint8_t a, uint8_t b) {
  // Epochs run in a circle from 1 to 255, as 0 stands for no epoch. Going from 254 to 2 takes
  // three steps: 2 - 254 is -252, and adding 255 gives 3, so 2 is ahead. The addition is needed
  // because the remainder of a negative number is negative. Distances of 128 and more count as
  // behind.
  const int distance = ((int{a} - int{b}) % 255 + 255) % 255;
  return distance >= 1 && distance <= 127;
}

// Decides whether a frame belongs to the monitor's current epoch. Once an epoch is set, only a key
// frame of a later one can replace it: at 5, a non-key frame of 6 is refused, a key frame of 6 is
// adopted, and from then on frames of 5 are refused. The gate is changed without locking here, so
// the caller must guard it.
GateVerdict RunEpochGate(EpochGate& gate, uint8_t monitor, uint8_t epoch, bool keyFrame) {
  if (monitor >= 4 || epoch == 0)
    return GateVerdict::pass;
  uint8_t& current = gate.current[monitor];
  GateVerdict verdict = GateVerdict::adopt;
  if (epoch == current)
    return GateVerdict::pass;
  // The first epoch seen is adopted even without a key frame, unless the host has announced a
  // later one: with 5 announced, a frame of 4 is refused, while 5 or 6 is adopted.
  if (current == 0) {
    if (gate.announced != 0 && EpochAhead(gate.announced, epoch))
      verdict = GateVerdict::refuse;
  } else if (!keyFrame || !EpochAhead(epoch, current)) {
    verdict = GateVerdict::refuse;
  }
  if (verdict == GateVerdict::refuse)
    ++gate.refused[monitor];
  else
    current = epoch;
  return verdict;
}

MediaState::MediaState(MediaEnvironment env)
    : maxPendingDecodes(ReadMaxPendingDecodes(*env.settings)), env_(std::move(env)) {}

double MediaState::Now() const {
  return std::chrono::duration<double>(env_.clock->MonotonicNow().time_since_epoch()).count();
}

void MediaState::Log(std::string_view line) const {
  env_.log(line);
}

std::shared_ptr<StreamTransport> MediaState::Transport() const {
  return env_.transport();
}

void MediaState::SendCommand(QuorvaneCommand command) {
  // The task captures the transport getter, not this or a link, so it uses whatever link exists
  // when it runs, and the command is dropped if there is none.
  env_.main->Post([transport = env_.transport, command] {
    auto link = transport();
    if (link)
      link->Send(MakeCommandMessage(command));
  });
}

void MediaState::RequestKeyframeThrottled(uint8_t monitor, bool force) {
  {
    // Test and stamp share one lock, so two lanes cannot both pass for the same monitor. A forced
    // request also sets the time and so holds back the unforced ones after it.
    Platform::MutexLock lock(sequences.lock);
    const double t = Now();
    auto& requested = sequences.lastKeyframeRequestByMon;
    auto last = requested.find(monitor);
    if (!force && last != requested.end() && t - last->second < kKeyframeThrottleSeconds)
      return;
    requested[monitor] = t;
  }
  Count([monitor](MediaCounters& c) { ++c.keyframeReqByMon[monitor]; });
  SendCommand({kCommandKeyframe, static_cast<uint16_t>(monitor + 1), 0, 0});
}

// Asks the host to repair from the last decoded picture. False means that no repair can be asked
// for: the host lacks the feature or nothing has been decoded yet. True means one was sent now or
// is recent enough to wait for. It uses sequences without locking, so the caller must hold
// sequences.lock.
bool MediaState::RequestFrameRepair(uint8_t monitor) {
  if (!sequences.hostFrameRepair)
    return false;
  auto base = sequences.lastDecodedByMon.find(monitor);
  if (base == sequences.lastDecodedByMon.end())
    return false;
  const double t = Now();
  auto pending = sequences.repairPendingByMon.find(monitor);
  if (pending != sequences.repairPendingByMon.end() && t - pending->second < kRepairThrottleSeconds)
    return true;
  sequences.repairPendingByMon[monitor] = t;
  Count([monitor](MediaCounters& c) { ++c.keyframeReqByMon[monitor]; });
  // The 32-bit frame id travels as two 16-bit halves, low half first: 0x00012345 goes as 0x2345
  // and 0x0001.
  SendCommand({kCommandRepair, static_cast<uint16_t>(monitor + 1),
               static_cast<uint16_t>(base->second & 0xFFFF),
               static_cast<uint16_t>(base->second >> 16)});
  return true;
}

std::shared_ptr<WorkerPool::Lane> MediaState::DecodeQueue(uint8_t monitor) {
  Platform::MutexLock lock(lanes.lock);
  auto& lane = lanes.queues[monitor];
  if (!lane)
    lane = env_.pool->MakeLane("com.quorvane.stream.decode." + std::to_string(monitor));
  return lane;
}

void MediaState::RefreshDecodeRenderers(std::map<uint8_t, std::shared_ptr<FrameSink>> renderers) {
  std::function<void(uint8_t)> route;
  {
    Platform::MutexLock lock(listenerLock_);
    // Each sink gets a copy of the route as it is now, so RouteShownAgain must be called first; a
    // route set later reaches the sinks only at the next refresh.
    route = shownAgainRoute_;
  }
  for (const auto& [monitor, sink] : renderers)
    if (sink && route)
      sink->OnShownAgain([route, monitor = monitor] { route(monitor); });
  {
    Platform::MutexLock lock(sinks.lock);
    sinks.byMonitor = std::move(renderers);
  }
  Platform::MutexLock lock(sequences.lock);
  sequences.unrenderedMonsLogged.clear();
}

SinkView MediaState::ViewOf(uint8_t monitor) {
  std::shared_ptr<FrameSink> sink;
  {
    Platform::MutexLock lock(sinks.lock);
    auto it = sinks.byMonitor.find(monitor);
    if (it == sinks.byMonitor.end())
      return SinkView{};
    sink = it->second;
  }
  // An entry with a null sink counts as showing, as in NoneShowing. The local pointer keeps the
  // sink alive if the map is replaced meanwhile.
  return SinkView{true, !sink || sink->Showing()};
}

std::shared_ptr<FrameSink> MediaState::SinkFor(uint8_t monitor) {
  Platform::MutexLock lock(sinks.lock);
  auto it = sinks.byMonitor.find(monitor);
  return it == sinks.byMonitor.end() ? nullptr : it->second;
}

void MediaState::OnHandshake(const QuorvaneHandshake& handshake) {
  {
    Platform::MutexLock lock(sequences.lock);
    // Also wipes the announced epoch, so an AnnounceEpoch made before the handshake has no effect
    // after it.
    sequences.epochGate = EpochGate{};
    sequences.hostFrameRepair = (handshake.capabilities2 & Capabilities::frameRepair) != 0;
  }
  ForgetArrivalReports();
}

bool MediaState::ShouldReportArrival(uint8_t monitor, uint16_t width, uint16_t height,
                                     uint32_t codecFlags, double now) {
  Platform::MutexLock lock(arrivalLock_);
  auto [it, fresh] = reportedArrivals_.try_emplace(monitor);
  ArrivalReport& last = it->second;
  // The stored time moves only when a report is made, so an unchanged stream reports once per
  // period however often frames come. A time earlier than the stored one reports at once instead
  // of staying silent until the clock catches up.
  if (!fresh && last.width == width && last.height == height && last.codecFlags == codecFlags &&
      now >= last.at && now - last.at < kArrivalReportSeconds)
    return false;
  last = ArrivalReport{width, height, codecFlags, now};
  return true;
}

void MediaState::ForgetArrivalReports() {
  Platform::MutexLock lock(arrivalLock_);
  reportedArrivals_.clear();
}

void MediaState::AnnounceEpoch(uint16_t param1) {
  Platform::MutexLock lock(sequences.lock);
  sequences.epochGate.announced = static_cast<uint8_t>(param1 & 0xFF);
}

void MediaState::ResetOnDisconnect() {
  {
    Platform::MutexLock lock(sequences.lock);
    // Work still queued or decoding from this session finds the next one begun: its pictures do
    // not move the next session's repair base, report its first picture or count in its backlog.
    ++sequences.session;
    sequences.pendingDecodes.clear();
    sequences.lastKeyframeRequestByMon.clear();
    sequences.waitingForKeyframe.clear();
    sequences.unrenderedMonsLogged.clear();
    sequences.lastFrameIdByMon.clear();
    // With no base left, RequestFrameRepair returns false until the new session has decoded a
    // picture.
    sequences.lastDecodedByMon.clear();
    sequences.repairPendingByMon.clear();
    sequences.gapStartedByMon.clear();
    sequences.decodedMonitors.clear();
    sequences.unseenMons.clear();
    sequences.epochGate = EpochGate{};
  }
  {
    // The counts are the session's (the HUD's totals begin with it); the arrival times are the
    // ended session's too, and the first frame of the next would otherwise count the whole
    // disconnect as a gap on the wire. The frames skipped unseen are the run's.
    Platform::MutexLock lock(counters.lock);
    auto unseen = std::move(counters.counts.unseenSkippedByMon);
    counters.counts = MediaCounters{};
    counters.counts.unseenSkippedByMon = std::move(unseen);
  }
  {
    Platform::MutexLock lock(lanes.lock);
    for (const auto& [monitor, decoder] : lanes.decoders)
      decoder->ResetTotals();
  }
  ForgetArrivalReports();
}

void MediaState::OnAnyShownAgain(std::function<void()> listener) {
  Platform::MutexLock lock(listenerLock_);
  anyShownAgain_ = std::move(listener);
}

void MediaState::RouteShownAgain(std::function<void(uint8_t)> route) {
  Platform::MutexLock lock(listenerLock_);
  shownAgainRoute_ = std::move(route);
}

bool MediaState::NoneShowing() {
  std::vector<std::shared_ptr<FrameSink>> all;
  {
    Platform::MutexLock lock(sinks.lock);
    for (const auto& entry : sinks.byMonitor)
      all.push_back(entry.second);
  }
  // Asked outside the lock, as the ingest does: a sink's answer may take its own lock.
  return !all.empty() && std::none_of(all.begin(), all.end(),
                                      [](const auto& sink) { return !sink || sink->Showing(); });
}

void MediaState::ShownAgain(uint8_t monitor) {
  std::function<void()> listener;
  {
    Platform::MutexLock lock(listenerLock_);
    listener = anyShownAgain_;
  }
  if (listener)
    env_.main->Post(std::move(listener));
  if (!ViewOf(monitor).showing)
    return;
  {
    Platform::MutexLock lock(sequences.lock);
    // The erase is both test and clear, so repeated calls for one monitor ask for a single key
    // frame. The lock ends with this block because RequestKeyframeThrottled takes it again.
    if (sequences.unseenMons.erase(monitor) == 0)
      return;
  }
  Log("[Media] mon " + std::to_string(monitor) + " shown again \u2014 asking for a key frame");
  RequestKeyframeThrottled(monitor, true);
}

uint64_t MediaState::UnseenSkippedTotal() {
  Platform::MutexLock lock(counters.lock);
  uint64_t total = 0;
  for (const auto& [monitor, count] : counters.counts.unseenSkippedByMon)
    total += count;
  return total;
}

double MediaState::TotalDecodeFPS() {
  Platform::MutexLock lock(lanes.lock);
  double total = 0;
  for (const auto& [monitor, decoder] : lanes.decoders)
    total += decoder->DecodeFPS();
  return total;
}

// The locks are taken one after another, so the parts may be moments apart. The decoders are
// shared, not copied, and their totals go on changing after the call.
MediaSnapshot MediaState::Snapshot(bool takeGapMax) {
  MediaSnapshot snapshot;
  {
    Platform::MutexLock lock(counters.lock);
    snapshot.counters = counters.counts;
    // Cleared under the same lock as the copy, so no gap falls between the two. Callers that pass
    // true take the peaks from one another.
    if (takeGapMax)
      counters.counts.wireGapMaxByMon.clear();
  }
  {
    Platform::MutexLock lock(sequences.lock);
    snapshot.pendingDecodes = sequences.pendingDecodes;
  }
  Platform::MutexLock lock(lanes.lock);
  snapshot.decoders = lanes.decoders;
  return snapshot;
}

} // namespace Quorvane::Stream
