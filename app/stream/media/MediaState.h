#pragma once

// The media state that frame ingest, decode scheduling and the session controller share, split
// by the sequence that writes each part (below: the frame sequences, the counts, the decode
// lanes, the sinks), with the operations that go with it: key-frame and repair requests, decode
// lanes, the encoder-epoch gate and the resets at handshake and disconnect.
//
// Threads: each part has its own lock and is read and written only while holding it; none is
// recursive, and the order between them is written at the parts. Requests to the machine are
// sent from tasks on the main executor.

#include "app/stream/link/LinkDelegates.h"
#include "app/stream/link/WorkerPool.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/video/VideoFrame.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>

namespace Quorvane::Platform {
class Clock;
class MainExecutor;
class Settings;
} // namespace Quorvane::Platform

namespace Quorvane::Stream {

// Which encoder epoch each of monitors 0 to 3 decodes. Never sent.
struct EpochGate {
  uint8_t announced = 0;
  std::array<uint8_t, 4> current{};
  std::array<uint32_t, 4> refused{};
};
enum class GateVerdict : uint8_t { pass, adopt, refuse };
// Epochs run 1..255 and wrap to 1; `a` is ahead of `b` when (a - b) mod 255 is 1..127.
bool EpochAhead(uint8_t a, uint8_t b);
// Applies the gate to one frame and updates it (adopt: current; refuse: refused).
GateVerdict RunEpochGate(EpochGate& gate, uint8_t monitor, uint8_t epoch, bool keyFrame);

// Where a monitor's pictures are drawn (the renderer, later). Called on the decode lane.
class FrameSink {
public:
  virtual ~FrameSink() = default;
  // True when the picture replaced one not yet shown.
  virtual bool Enqueue(const Video::VideoFrame& frame) = 0;
  // Whether anyone can see where the pictures go (any thread). While no one can, the monitor's
  // frames are not decoded at all.
  virtual bool Showing() const { return true; }
  // Called (main thread) each time the pictures can be seen again after no one could: a still
  // desktop sends no next frame, so the pipeline cannot wait for one to notice. Until replaced.
  virtual void OnShownAgain(std::function<void()> shown) { (void)shown; }
};

// One monitor's decoder as the scheduler sees it; the real one wraps Video::VideoDecoder.
class MonitorDecoder {
public:
  virtual ~MonitorDecoder() = default;
  // True when a picture came out; the callbacks run inside the call.
  virtual bool Decode(std::span<const uint8_t> data, uint32_t frameId, uint32_t flags) = 0;
  virtual bool IsHardware() const = 0;
  virtual double DecodeFPS() const = 0;
  // The next frame begins another link's stream (decode lane): nothing of the last one's
  // reference pictures or format serves it. A decoder that keeps no stream has nothing to drop.
  virtual void ForgetStream() {}
  // A session ended (main thread): the totals below count the next one's pictures from zero.
  virtual void ResetTotals() {
    totalDecoded = 0;
    totalFailed = 0;
    lastDecodeTimeUs = 0;
  }
  std::function<void(const Video::VideoFrame&, uint32_t frameId, uint32_t decodeUs)> onFrameDecoded;
  std::function<void()> onDecodeFailure;
  // The frame-id sequence and the session of the frame being decoded; set by the decode lane
  // before Decode().
  uint32_t decodingSequence = 0;
  uint32_t decodingSession = 0;
  // The session's totals the decode lane keeps (pictures out, failures, the last decode's time);
  // the statistics read them from the main thread.
  std::atomic<uint64_t> totalDecoded{0}, totalFailed{0};
  std::atomic<uint32_t> lastDecodeTimeUs{0};
};
using DecoderFactory = std::function<std::shared_ptr<MonitorDecoder>(uint8_t monitor)>;
// libavcodec through Video::VideoDecoder; its lines go to log (required; debug: a debug line).
DecoderFactory RealDecoderFactory(std::function<void(std::string_view, bool debug)> log);

// What the media side is made with. Every member is required: an environment that leaves one out
// does not compile, and one given empty stops the program as it is made (see Required).
struct MediaEnvironment {
  Platform::Required<Platform::MainExecutor*> main; // where reports and requests go
  Platform::Required<Platform::Clock*> clock;
  // The decode lanes' pool (the shared one in the program).
  Platform::Required<WorkerPool*> pool;
  // "quorvane.maxPendingDecodes", read once.
  Platform::Required<Platform::Settings*> settings;
  // The session's transport, if any; called from any thread.
  Platform::RequiredFn<std::shared_ptr<StreamTransport>()> transport;
  Platform::RequiredFn<void(std::string_view)> log;
  Platform::Required<DecoderFactory> decoders; // RealDecoderFactory in the program
};

// The parts of the media state, each named by the sequence that writes it. Lock order: a
// FrameSequences lock may be held while a MediaCounters lock is taken; every other lock here is a
// leaf, and none is held across a decode, a sink call, a log line or a request.
//
// The monitors' frame sequences: written by the video-ingest lane (admission) and the decode
// lanes (pictures out, failures), reset by the main thread at handshake and disconnect.
struct FrameSequences {
  Platform::Mutex lock;
  // The session the frames belong to: each end of a link (a disconnect, or a loss the reconnect
  // brings back) begins the next, and work still queued or decoding from an earlier one is
  // neither drawn, counted nor acknowledged.
  uint32_t session QV_GUARDED_BY(lock) = 0;
  EpochGate epochGate QV_GUARDED_BY(lock);
  bool hostFrameRepair QV_GUARDED_BY(lock) = false;
  // Frames of this session admitted and not yet decoded or dropped: the ingest adds, the decode
  // lanes take away.
  std::map<uint8_t, int> pendingDecodes QV_GUARDED_BY(lock);
  std::set<uint8_t> waitingForKeyframe QV_GUARDED_BY(lock);
  std::map<uint8_t, uint32_t> lastFrameIdByMon QV_GUARDED_BY(lock);
  // The newest picture of the monitor's current sequence: the base of a repair request.
  std::map<uint8_t, uint32_t> lastDecodedByMon QV_GUARDED_BY(lock);
  // Which frame-id sequence of the monitor is current: a restart or an epoch change begins a
  // new one, and pictures of an older one no longer move the repair base.
  std::map<uint8_t, uint32_t> sequenceByMon QV_GUARDED_BY(lock);
  std::map<uint8_t, double> repairPendingByMon QV_GUARDED_BY(lock);
  std::map<uint8_t, double> gapStartedByMon QV_GUARDED_BY(lock);
  std::map<uint8_t, double> lastKeyframeRequestByMon QV_GUARDED_BY(lock);
  std::set<uint8_t> decodedMonitors QV_GUARDED_BY(lock);
  std::set<uint8_t> unrenderedMonsLogged QV_GUARDED_BY(lock);
  // The monitors whose frames are skipping now because no one can see them.
  std::set<uint8_t> unseenMons QV_GUARDED_BY(lock);
};

// What the lanes count and the main thread reads (statistics, the HUD, the frame ledger). The
// lanes only add; the main thread copies (MediaState::Snapshot) and never writes but to take the
// longest wire gap.
struct MediaCounters {
  std::map<uint8_t, uint64_t> keyframeReqByMon, droppedByMon, supersededByMon, backlogTripsByMon;
  std::map<uint8_t, uint64_t> wireFrames, wireBytes;
  std::map<uint8_t, double> lastArrival, wireGapMaxByMon;
  // Frames left undecoded because no one could see their monitor.
  std::map<uint8_t, uint64_t> unseenSkippedByMon;
};
struct CountersBook {
  Platform::Mutex lock;
  MediaCounters counts QV_GUARDED_BY(lock);
};

// The decode lanes and their decoders: made on a monitor's first frame (ingest lane, decode
// lane), read by the statistics.
struct DecodeLanes {
  Platform::Mutex lock;
  std::map<uint8_t, std::shared_ptr<WorkerPool::Lane>> queues QV_GUARDED_BY(lock);
  std::map<uint8_t, std::shared_ptr<MonitorDecoder>> decoders QV_GUARDED_BY(lock);
};

// Where each monitor's pictures go: set by the main thread (the views), read by the lanes.
struct FrameSinks {
  Platform::Mutex lock;
  std::map<uint8_t, std::shared_ptr<FrameSink>> byMonitor QV_GUARDED_BY(lock);
};

// A monitor's sink as the ingest sees it, looked up before the sequence lock is taken.
struct SinkView {
  bool own = false;    // the monitor has an entry of its own
  bool showing = true; // someone can see it (no entry, or no sink: counted as shown)
};

// The main thread's copy of what the lanes count.
struct MediaSnapshot {
  MediaCounters counters;
  std::map<uint8_t, int> pendingDecodes;
  std::map<uint8_t, std::shared_ptr<MonitorDecoder>> decoders;
};

class MediaState {
public:
  static constexpr double kKeyframeThrottleSeconds = 0.3;
  static constexpr double kRepairThrottleSeconds = 0.5;
  static constexpr uint16_t kCommandKeyframe = 4;
  static constexpr uint16_t kCommandRepair = 32;

  explicit MediaState(MediaEnvironment env);

  const int maxPendingDecodes;
  FrameSequences sequences;
  CountersBook counters;
  DecodeLanes lanes;
  FrameSinks sinks;

  // Sends command 4 (monitor + 1) from a main-thread task, at most once per 0.3 s per monitor
  // unless forced.
  void RequestKeyframeThrottled(uint8_t monitor, bool force) QV_EXCLUDES(sequences.lock);
  // False when the machine cannot repair or nothing of the current sequence has been decoded;
  // true while a request is outstanding (sent at most every 0.5 s).
  bool RequestFrameRepair(uint8_t monitor) QV_REQUIRES(sequences.lock);
  // The monitor's serial decode lane, made on first use.
  std::shared_ptr<WorkerPool::Lane> DecodeQueue(uint8_t monitor) QV_EXCLUDES(lanes.lock);
  void RefreshDecodeRenderers(std::map<uint8_t, std::shared_ptr<FrameSink>> renderers);
  // Any thread; calls the sink's Showing() with no lock held.
  SinkView ViewOf(uint8_t monitor) QV_EXCLUDES(sinks.lock);
  std::shared_ptr<FrameSink> SinkFor(uint8_t monitor) QV_EXCLUDES(sinks.lock);
  // The machine's handshake: the gate is cleared and frame repair follows its second word.
  void OnHandshake(const QuorvaneHandshake& handshake);
  // Command 39: the epoch the machine announces for its video.
  void AnnounceEpoch(uint16_t param1);
  // The state's part of the pipeline's reset when a link ends (VideoPipeline::ResetOnDisconnect,
  // which also empties the monitors' backlogs): the next link's monitors start empty, and its
  // counts (and the decoders' totals) start from zero; only the frames left unseen, which the
  // run's report adds up, run on.
  void ResetOnDisconnect();
  // Sum of the decoders' rates (the statistics).
  double TotalDecodeFPS() QV_EXCLUDES(lanes.lock);
  // Every monitor's frames left undecoded while no one could see them.
  uint64_t UnseenSkippedTotal() QV_EXCLUDES(counters.lock);
  // The main thread's copy of the counts; takeGapMax also empties the longest wire gaps (the
  // frame ledger's interval).
  MediaSnapshot Snapshot(bool takeGapMax = false);
  // Adds to the counts (either lane); the caller may hold sequences.lock.
  template <class Add> void Count(Add&& add) QV_EXCLUDES(counters.lock) {
    Platform::MutexLock lock(counters.lock);
    add(counters.counts);
  }
  // The monitor's pictures can be seen again (any thread): if its frames were being skipped, a
  // key frame is asked for now, so the picture comes back without waiting for the next frame.
  void ShownAgain(uint8_t monitor) QV_EXCLUDES(sequences.lock, listenerLock_);
  // True while every monitor's pictures go where no one can see them (every window minimised or
  // hidden); false without any renderer.
  bool NoneShowing() QV_EXCLUDES(sinks.lock);
  // Runs on the main executor after each return of a renderer to view (the session's frame
  // rate follows it); set once, by the owner, before any renderer is handed over.
  void OnAnyShownAgain(std::function<void()> listener) QV_EXCLUDES(listenerLock_);
  // Where the sinks' shown-again calls go, in place of ShownAgain: a sink lives as long as its
  // window, past this state, so the owner's route holds the owner weakly, keeps it for as long as
  // the call runs and does nothing once it has stopped. Set once, by the owner, before any sink
  // is handed over; without it the sinks are not asked to call.
  void RouteShownAgain(std::function<void(uint8_t monitor)> route) QV_EXCLUDES(listenerLock_);

  // Whether a frame's arrival is worth a report to the main thread: when it tells something new
  // (another size or codec bits than the monitor's last report), or the last report is
  // kArrivalReportSeconds old; a stream at any frame rate then costs the main thread a few tasks
  // a second. The ingest lane asks; the handshake and disconnect resets forget every report.
  static constexpr double kArrivalReportSeconds = 0.25;
  bool ShouldReportArrival(uint8_t monitor, uint16_t width, uint16_t height, uint32_t codecFlags,
                           double now) QV_EXCLUDES(arrivalLock_);

  double Now() const;
  void Log(std::string_view line) const;
  std::shared_ptr<StreamTransport> Transport() const;
  const MediaEnvironment& Env() const { return env_; }

private:
  void SendCommand(QuorvaneCommand command);
  void ForgetArrivalReports() QV_EXCLUDES(arrivalLock_);
  MediaEnvironment env_;
  // The ingest lane's own part (leaf lock).
  struct ArrivalReport {
    uint16_t width = 0, height = 0;
    uint32_t codecFlags = 0;
    double at = 0;
  };
  Platform::Mutex listenerLock_; // leaf lock
  std::function<void()> anyShownAgain_ QV_GUARDED_BY(listenerLock_);
  std::function<void(uint8_t)> shownAgainRoute_ QV_GUARDED_BY(listenerLock_);
  Platform::Mutex arrivalLock_;
  std::map<uint8_t, ArrivalReport> reportedArrivals_ QV_GUARDED_BY(arrivalLock_);
};

} // namespace Quorvane::Stream
