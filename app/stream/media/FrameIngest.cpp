// Frame ingest and the encoder-epoch gate (the ingest half of VideoPipeline).

#include "app/stream/media/VideoPipeline.h"

#include "platform/core/MainExecutor.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Stream {
namespace {
constexpr uint32_t kRestartStepBack = 1024;
constexpr uint32_t kCodecBits = VideoFlags::hevc | VideoFlags::chroma444 | VideoFlags::tenBit |
                                VideoFlags::hdr10 | VideoFlags::hostRestarting;

// The machine began counting again: the id lies more than 1,024 behind the last one. Ids compare
// with wrap, so frames lost across 4294967295 -> 0 stay a gap instead of passing for a restart
// (which would decode past the loss without a repair or a key frame).
bool IsRestart(uint32_t last, uint32_t id) {
  const uint32_t back = last - id;
  return back > kRestartStepBack && back < 0x80000000u;
}

// The pipelines whose work the calling thread is inside, so a stop from inside that work does
// not wait for itself.
thread_local std::vector<const VideoPipeline*> tInside;
} // namespace

class VideoPipeline::Work {
public:
  explicit Work(VideoPipeline& pipeline) : pipeline_(pipeline) {
    Platform::MutexLock lock(pipeline_.workMutex_);
    if (pipeline_.stopped_)
      return;
    ++pipeline_.workRunning_;
    counted_ = true;
    tInside.push_back(&pipeline_);
  }
  ~Work() {
    if (!counted_)
      return;
    tInside.erase(std::find(tInside.begin(), tInside.end(), &pipeline_));
    Platform::MutexLock lock(pipeline_.workMutex_);
    --pipeline_.workRunning_;
    if (pipeline_.stopped_)
      pipeline_.workIdle_.NotifyAll();
  }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  explicit operator bool() const { return counted_; }

private:
  VideoPipeline& pipeline_;
  bool counted_ = false;
};

void VideoPipeline::Stop() {
  const int own = static_cast<int>(std::count(tInside.begin(), tInside.end(), this));
  Platform::MutexLock lock(workMutex_);
  stopped_ = true;
  if (own == 0) {
    // From outside: every piece of work, those parked in a stop of their own included, must end.
    workIdle_.Wait(lock, [&]() QV_REQUIRES(workMutex_) { return workRunning_ == 0; });
    return;
  }
  // From inside: the rest of the work, but not work that is itself waiting here (two sinks ending
  // the session at once would otherwise wait for each other for good).
  workParked_ += own;
  workIdle_.NotifyAll();
  workIdle_.Wait(lock, [&]() QV_REQUIRES(workMutex_) { return workRunning_ <= workParked_; });
  workParked_ -= own;
}

bool VideoPipeline::Stopped() const {
  Platform::MutexLock lock(workMutex_);
  return stopped_;
}

std::shared_ptr<VideoPipeline> VideoPipeline::Create(MediaEnvironment env,
                                                     std::weak_ptr<MediaHooks> hooks,
                                                     std::shared_ptr<FrameTrace> trace,
                                                     std::shared_ptr<MenuHintBackdrops> backdrops) {
  auto pipeline = std::shared_ptr<VideoPipeline>(
      new VideoPipeline(std::move(env), std::move(hooks), std::move(trace), std::move(backdrops)));
  pipeline->state_.RouteShownAgain([weak = std::weak_ptr<VideoPipeline>(pipeline)](uint8_t m) {
    if (auto self = weak.lock())
      self->ShownAgain(m);
  });
  return pipeline;
}

// The link holds its feed weakly, and its owner lets go of it with the link: the link reaches the
// pipeline only while a frame is handed over, as it did when it held the pipeline itself.
class VideoPipeline::LinkFeed final : public VideoFrameSink {
public:
  LinkFeed(std::shared_ptr<VideoPipeline> pipeline, uint32_t session)
      : pipeline_(std::move(pipeline)), session_(session) {}
  void IngestVideoFrame(const QuorvaneVideoHeader& header, std::span<const uint8_t> data) override {
    pipeline_->Ingest(header, data, session_);
  }

private:
  const std::shared_ptr<VideoPipeline> pipeline_;
  const uint32_t session_;
};

std::shared_ptr<VideoFrameSink> VideoPipeline::FeedForLink() {
  uint32_t session = 0;
  {
    Platform::MutexLock lock(state_.sequences.lock);
    session = state_.sequences.session;
  }
  return std::make_shared<LinkFeed>(shared_from_this(), session);
}

void VideoPipeline::ShownAgain(uint8_t monitor) {
  if (Work work(*this); work)
    state_.ShownAgain(monitor);
}

void VideoPipeline::ResetOnDisconnect() {
  std::vector<Platform::BoundedHandoff<DecodeJob>*> all;
  {
    Platform::MutexLock lock(backlogsLock_);
    for (auto& backlog : backlogs_)
      if (backlog)
        all.push_back(backlog.get());
  }
  // Emptied before the state begins the next session: a frame admitted in between carries this
  // session's mark, and its lane drops it.
  for (auto* backlog : all)
    backlog->TakeAll();
  state_.ResetOnDisconnect();
}

VideoPipeline::VideoPipeline(MediaEnvironment env, std::weak_ptr<MediaHooks> hooks,
                             std::shared_ptr<FrameTrace> trace,
                             std::shared_ptr<MenuHintBackdrops> backdrops)
    : state_(std::move(env)), hooks_(std::move(hooks)), trace_(std::move(trace)),
      backdrops_(std::move(backdrops)) {}

void VideoPipeline::PostToMain(std::function<void(MediaHooks&)> task) {
  // Work still running after a stop from inside it must not reach an executor that may be gone.
  if (Stopped())
    return;
  state_.Env().main->Post([weak = hooks_, task = std::move(task)] {
    if (auto hooks = weak.lock())
      task(*hooks);
  });
}

// Steps 1 to 4: the gate under the lock, then its log lines. False when the frame is refused.
bool VideoPipeline::PassGate(const QuorvaneVideoHeader& header, uint8_t monitor,
                             uint32_t linkSession) {
  const uint8_t epoch = VideoFlags::Epoch(header.flags);
  const bool key = (header.flags & VideoFlags::keyFrame) != 0;
  uint8_t before = 0;
  uint32_t refused = 0;
  GateVerdict verdict;
  {
    Platform::MutexLock lock(state_.sequences.lock);
    // An ended link's frame would move the next link's epoch.
    if (Ended(linkSession))
      return false;
    before = monitor < 4 ? state_.sequences.epochGate.current[monitor] : 0;
    verdict = RunEpochGate(state_.sequences.epochGate, monitor, epoch, key);
    refused = monitor < 4 ? state_.sequences.epochGate.refused[monitor] : 0;
    if (verdict == GateVerdict::adopt) {
      state_.sequences.lastFrameIdByMon.erase(monitor);
      state_.sequences.repairPendingByMon.erase(monitor);
      state_.sequences.lastDecodedByMon.erase(monitor);
      state_.sequences.gapStartedByMon.erase(monitor);
      ++state_.sequences.sequenceByMon[monitor];
    }
  }
  if (verdict == GateVerdict::refuse) {
    if (refused == 1 || refused % 600 == 0)
      state_.Log("[StreamManager] mon " + std::to_string(monitor) +
                 ": refused a frame from encoder epoch " + std::to_string(epoch) +
                 " (this head decodes epoch " + std::to_string(before) + "; " +
                 std::to_string(refused) + " refused)");
    return false;
  }
  if (verdict == GateVerdict::adopt && before != 0)
    state_.Log("[StreamManager] mon " + std::to_string(monitor) + ": encoder epoch " +
               std::to_string(before) + " -> " + std::to_string(epoch));
  return true;
}

void VideoPipeline::AckDropped(uint8_t monitor, uint32_t frameId) {
  if (monitor != 0)
    return;
  if (trace_ != nullptr)
    trace_->AckSent(frameId, 0);
  if (auto transport = state_.Transport())
    transport->SendFrameAck(frameId, 0);
}

// Counts the frame, then admits it to decoding or drops it by the monitor's state under one
// scope of the sequences' lock; what follows from the verdict (log, requests, acknowledgement,
// decode) is done after it.
void VideoPipeline::Ingest(const QuorvaneVideoHeader& header, std::span<const uint8_t> data,
                           uint32_t linkSession) {
  const uint8_t monitor = VideoFlags::Monitor(header.flags);
  const bool key = (header.flags & VideoFlags::keyFrame) != 0;
  Work work(*this);
  if (!work)
    return;
  if (!PassGate(header, monitor, linkSession))
    return;
  if (monitor == 0 && trace_ != nullptr)
    trace_->Arrive(header.frameId, data.size());
  const double now = state_.Now();
  const uint32_t codec = header.flags & kCodecBits;
  if (state_.ShouldReportArrival(monitor, header.width, header.height, codec, now))
    PostToMain([arrival = FrameArrival{monitor, header.width, header.height, codec}](
                   MediaHooks& hooks) { hooks.NoteFrameArrival(arrival); });

  DecodeJob job{monitor, key, 0, 0, header, {}};
  NoteWireArrival(monitor, data.size(), now);
  const SinkView view = state_.ViewOf(monitor);
  Admission admission;
  {
    Platform::MutexLock lock(state_.sequences.lock);
    admission = Admit(job, view, now, linkSession);
  }
  CarryOut(std::move(admission), std::move(job), data);
}

// A key frame (or a repair's patch frame) resumes, a frame while a key frame is awaited is
// dropped, and the rest must follow the last frame or restart the count.
VideoPipeline::Admission VideoPipeline::Admit(DecodeJob& job, SinkView view, double now,
                                              uint32_t linkSession) {
  // Its link ended since the gate: neither decoded nor acknowledged (there is no one to tell).
  if (Ended(linkSession))
    return Admission{};
  const uint8_t monitor = job.monitor;
  const bool patch = (job.header.flags & VideoFlags::patchFrame) != 0;
  if (monitor != 0 && !view.own)
    return DiscardUnrendered(job.header, monitor);
  if (!view.showing)
    return SkipUnseen(monitor);
  const bool shownAgain = state_.sequences.unseenMons.erase(monitor) != 0;
  Admission admission = AdmitShown(job, patch, now);
  // Shown again: the frames since the last decoded picture were never decoded, so the picture
  // comes back at once only from a key frame, asked for now rather than at the machine's next one.
  if (shownAgain) {
    admission.notice = "[Media] mon " + std::to_string(monitor) + " shown again \u2014 " +
                       (job.keyFrame ? "decoding from this key frame" : "asking for a key frame");
    if (!job.keyFrame) {
      admission.requestKeyframe = true;
      admission.forceKeyframe = true;
    }
  }
  return admission;
}

VideoPipeline::Admission VideoPipeline::AdmitShown(DecodeJob& job, bool patch, double now) {
  const uint8_t monitor = job.monitor;
  if (job.keyFrame || (patch && state_.sequences.repairPendingByMon.count(monitor) != 0))
    return ResumeOn(job, now);
  if (state_.sequences.waitingForKeyframe.count(monitor) != 0)
    return DropWhileWaiting(monitor, now);
  return AdmitInOrder(job, now);
}

void VideoPipeline::CarryOut(Admission admission, DecodeJob job, std::span<const uint8_t> data) {
  const uint8_t monitor = job.monitor;
  if (!admission.notice.empty())
    state_.Log(admission.notice);
  if (!admission.log.empty())
    state_.Log(admission.log);
  if (admission.requestKeyframe)
    state_.RequestKeyframeThrottled(monitor, admission.forceKeyframe);
  if (admission.ackDropped)
    AckDropped(monitor, job.header.frameId);
  if (!admission.decode)
    return;
  job.sequence = admission.sequence;
  job.session = admission.session;
  job.data.assign(data.begin(), data.end());
  QueueDecode(std::move(job));
}

// The wire counts and the longest gap between arrivals.
void VideoPipeline::NoteWireArrival(uint8_t monitor, size_t bytes, double now) {
  state_.Count([&](MediaCounters& c) {
    ++c.wireFrames[monitor];
    c.wireBytes[monitor] += bytes;
    if (auto last = c.lastArrival.find(monitor); last != c.lastArrival.end()) {
      const double interval = now - last->second;
      auto gap = c.wireGapMaxByMon.find(monitor);
      if ((gap == c.wireGapMaxByMon.end() && interval > 0) ||
          (gap != c.wireGapMaxByMon.end() && gap->second < interval))
        c.wireGapMaxByMon[monitor] = interval;
    }
    c.lastArrival[monitor] = now;
  });
}

// A monitor without a sink of its own: its frames are never drawn on another monitor.
VideoPipeline::Admission VideoPipeline::DiscardUnrendered(const QuorvaneVideoHeader& header,
                                                          uint8_t monitor) {
  CountDropped(monitor);
  state_.sequences.waitingForKeyframe.insert(monitor);
  state_.sequences.repairPendingByMon.erase(monitor);
  Admission admission;
  if (state_.sequences.unrenderedMonsLogged.insert(monitor).second)
    admission.log = "[StreamManager] mon " + std::to_string(monitor) +
                    " has no renderer of its own (" + std::to_string(header.width) + "x" +
                    std::to_string(header.height) +
                    ") \u2014 discarding its frames, not drawing them on another monitor";
  return admission;
}

void VideoPipeline::CountDropped(uint8_t monitor, uint64_t frames) {
  state_.Count([monitor, frames](MediaCounters& c) { c.droppedByMon[monitor] += frames; });
}

// No one can see the monitor (its window minimised or hidden): decoding a picture nobody sees is
// the largest cost of a stream, so its frames are counted and acknowledged, and the monitor waits
// for a key frame to start again from.
VideoPipeline::Admission VideoPipeline::SkipUnseen(uint8_t monitor) {
  state_.Count([monitor](MediaCounters& c) { ++c.unseenSkippedByMon[monitor]; });
  state_.sequences.waitingForKeyframe.insert(monitor);
  state_.sequences.repairPendingByMon.erase(monitor);
  state_.sequences.gapStartedByMon.erase(monitor);
  Admission admission;
  admission.ackDropped = true;
  if (state_.sequences.unseenMons.insert(monitor).second)
    admission.log = "[Media] mon " + std::to_string(monitor) +
                    " is not shown \u2014 its frames are not decoded until it is";
  return admission;
}

// A key frame, or a patch frame while a repair is pending: decoding resumes on it.
VideoPipeline::Admission VideoPipeline::ResumeOn(const DecodeJob& job, double now) {
  const uint8_t monitor = job.monitor;
  const uint32_t id = job.header.frameId;
  const bool wasWaiting = state_.sequences.waitingForKeyframe.erase(monitor) != 0;
  state_.sequences.repairPendingByMon.erase(monitor);
  std::optional<double> frozeAt;
  if (auto gap = state_.sequences.gapStartedByMon.find(monitor);
      wasWaiting && gap != state_.sequences.gapStartedByMon.end()) {
    frozeAt = gap->second;
    state_.sequences.gapStartedByMon.erase(gap);
  }
  // A key frame that restarts the count (the usual restart) begins a new sequence too, so the
  // old sequence's pictures no longer serve as the repair base.
  if (auto last = state_.sequences.lastFrameIdByMon.find(monitor);
      last != state_.sequences.lastFrameIdByMon.end() && IsRestart(last->second, id)) {
    state_.sequences.lastDecodedByMon.erase(monitor);
    ++state_.sequences.sequenceByMon[monitor];
  }
  state_.sequences.lastFrameIdByMon[monitor] = id;
  Admission admission = StartDecode(monitor);
  if (frozeAt) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "[StreamManager] mon %d resumed on a %s after %.0f ms frozen (%u bytes)", monitor,
                  job.keyFrame ? "keyframe" : "patch frame", (now - *frozeAt) * 1000.0,
                  job.header.dataSize);
    admission.log = line;
  }
  return admission;
}

// While a key frame is awaited, frames are dropped and the key frame asked for again (throttled,
// and not while a repair asked for lately may still come).
VideoPipeline::Admission VideoPipeline::DropWhileWaiting(uint8_t monitor, double now) {
  CountDropped(monitor);
  auto pending = state_.sequences.repairPendingByMon.find(monitor);
  const bool quiet = pending != state_.sequences.repairPendingByMon.end() &&
                     now - pending->second < MediaState::kRepairThrottleSeconds;
  if (!quiet && pending != state_.sequences.repairPendingByMon.end())
    state_.sequences.repairPendingByMon.erase(pending);
  Admission admission;
  admission.requestKeyframe = !quiet;
  admission.ackDropped = true;
  return admission;
}

// The frame after the last one (unless the decode backlog is full), or a restarted count, is
// decoded; anything else is a gap.
VideoPipeline::Admission VideoPipeline::AdmitInOrder(const DecodeJob& job, double now) {
  const uint8_t monitor = job.monitor;
  const uint32_t id = job.header.frameId;
  auto lastIt = state_.sequences.lastFrameIdByMon.find(monitor);
  if (lastIt == state_.sequences.lastFrameIdByMon.end() || id == lastIt->second + 1u) {
    if (state_.sequences.pendingDecodes[monitor] >= state_.maxPendingDecodes)
      return TripBacklog(monitor, now);
    state_.sequences.lastFrameIdByMon[monitor] = id;
    return StartDecode(monitor);
  }
  const uint32_t last = lastIt->second;
  state_.sequences.lastFrameIdByMon[monitor] = id;
  if (IsRestart(last, id)) {
    // The machine started counting again: a new sequence, whose pictures alone may serve as
    // the repair base from now on.
    state_.sequences.lastDecodedByMon.erase(monitor);
    ++state_.sequences.sequenceByMon[monitor];
    return StartDecode(monitor);
  }
  return NoteGap(monitor, last, id, now);
}

VideoPipeline::Admission VideoPipeline::StartDecode(uint8_t monitor) {
  ++state_.sequences.pendingDecodes[monitor];
  Admission admission;
  admission.decode = true;
  admission.sequence = state_.sequences.sequenceByMon[monitor];
  admission.session = state_.sequences.session;
  return admission;
}

// Too many pictures wait for the decoder: the monitor waits for a key frame instead.
VideoPipeline::Admission VideoPipeline::TripBacklog(uint8_t monitor, double now) {
  state_.sequences.waitingForKeyframe.insert(monitor);
  state_.sequences.gapStartedByMon[monitor] = now;
  state_.Count([monitor](MediaCounters& c) {
    ++c.droppedByMon[monitor];
    ++c.backlogTripsByMon[monitor];
  });
  Admission admission;
  admission.log = "[StreamManager] decode backlog >= " + std::to_string(state_.maxPendingDecodes) +
                  " \u2014 waiting for keyframe (mon " + std::to_string(monitor) + ")";
  admission.requestKeyframe = admission.forceKeyframe = true;
  admission.ackDropped = true;
  return admission;
}

// Frames were lost: repaired from the last decoded picture when the machine can, else a key frame.
VideoPipeline::Admission VideoPipeline::NoteGap(uint8_t monitor, uint32_t last, uint32_t id,
                                                double now) {
  state_.sequences.waitingForKeyframe.insert(monitor);
  state_.sequences.gapStartedByMon[monitor] = now;
  CountDropped(monitor);
  const bool repairing = state_.RequestFrameRepair(monitor);
  uint32_t base = 0;
  if (auto b = state_.sequences.lastDecodedByMon.find(monitor);
      b != state_.sequences.lastDecodedByMon.end())
    base = b->second;
  Admission admission;
  admission.log = "[StreamManager] frame gap on mon " + std::to_string(monitor) + ": expected " +
                  std::to_string(last + 1u) + ", got " + std::to_string(id) + " \u2014 " +
                  (repairing ? "repairing from " + std::to_string(base) : "waiting for keyframe");
  admission.requestKeyframe = admission.forceKeyframe = !repairing;
  admission.ackDropped = true;
  return admission;
}

Platform::BoundedHandoff<VideoPipeline::DecodeJob>& VideoPipeline::BacklogFor(uint8_t monitor) {
  Platform::MutexLock lock(backlogsLock_);
  auto& backlog = backlogs_[monitor];
  if (!backlog) {
    // The item limit is the decode backlog limit; bytes are kept in check by the ingest's own
    // admission, so the byte figure here only records what is held.
    const size_t limit = size_t(std::max(1, state_.maxPendingDecodes));
    backlog = std::make_unique<Platform::BoundedHandoff<DecodeJob>>(SIZE_MAX, limit);
  }
  return *backlog;
}

void VideoPipeline::QueueDecode(DecodeJob job) {
  const uint8_t monitor = job.monitor;
  const bool key = job.keyFrame;
  const size_t bytes = job.data.size();
  auto pushed = BacklogFor(monitor).Push(std::move(job), bytes, Platform::OverBudget::keep, key);
  if (!pushed.dropped.empty()) {
    {
      Platform::MutexLock lock(state_.sequences.lock);
      auto& pending = state_.sequences.pendingDecodes[monitor];
      pending = pending > int(pushed.dropped.size()) ? pending - int(pushed.dropped.size()) : 0;
    }
    CountDropped(monitor, pushed.dropped.size());
    for (const DecodeJob& old : pushed.dropped)
      AckDropped(monitor, old.header.frameId);
  }
  if (pushed.postDrain)
    PostDecode(monitor);
}

// One frame a task, each holding the pipeline only while it runs: an owner that lets go
// mid-decode ends the pipeline at the end of that task, and what waits is never decoded.
void VideoPipeline::PostDecode(uint8_t monitor) {
  state_.DecodeQueue(monitor)->Post([weak = weak_from_this(), monitor] {
    if (auto self = weak.lock())
      self->DecodeNext(monitor);
  });
}

void VideoPipeline::DecodeNext(uint8_t monitor) {
  auto job = BacklogFor(monitor).Pop();
  if (!job)
    return; // the queue is empty and asks for a task again at its next frame
  if (Work work(*this); work)
    DecodeVideoFrame(*job);
  else
    ReleasePendingDecode(*job); // stopped: dropped undecoded
  PostDecode(monitor);
}

} // namespace Quorvane::Stream
