#pragma once

// The media state that frame ingest, decode scheduling and the session controller share, under
// one lock (pendingLock), with the operations that go with it: key-frame and repair requests,
// decode lanes, the encoder-epoch gate and the resets at handshake and disconnect. The session
// controller uses these, not copies of them.
//
// Threads: the members guarded by pendingLock are read and written only while holding it; it is
// not recursive. requestKeyframeThrottled and decodeQueue take it themselves (call them without
// it); requestFrameRepair expects it held. Requests to the machine are sent from tasks on the
// main executor.

#include "app/stream/link/LinkDelegates.h"
#include "app/stream/link/WorkerPool.h"
#include "platform/core/Mutex.h"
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
  std::function<void(const Video::VideoFrame&, uint32_t frameId, uint32_t decodeUs)> onFrameDecoded;
  std::function<void()> onDecodeFailure;
  // The frame-id sequence of the frame being decoded; set by the decode lane before Decode().
  uint32_t decodingSequence = 0;
  // Running totals the decode lane keeps (pictures out, failures, the last decode's time); the
  // statistics read them from the main thread.
  std::atomic<uint64_t> totalDecoded{0}, totalFailed{0};
  std::atomic<uint32_t> lastDecodeTimeUs{0};
};
using DecoderFactory = std::function<std::shared_ptr<MonitorDecoder>(uint8_t monitor)>;
// libavcodec through Video::VideoDecoder; its lines go to log (required; debug: a debug line).
DecoderFactory RealDecoderFactory(std::function<void(std::string_view, bool debug)> log);

// What the media side is made with; every member is required and checked at creation, except
// settings (optional: without it the decode backlog limit is the default).
struct MediaEnvironment {
  Platform::MainExecutor* main = nullptr; // where reports and requests go
  Platform::Clock* clock = nullptr;
  WorkerPool* pool = nullptr;             // the decode lanes' pool (the shared one in the program)
  Platform::Settings* settings = nullptr; // optional: "quorvane.maxPendingDecodes", read once
  // The session's transport, if any; called from any thread.
  std::function<std::shared_ptr<StreamTransport>()> transport;
  std::function<void(std::string_view)> log;
  DecoderFactory decoders; // RealDecoderFactory in the program
};

class MediaState {
public:
  static constexpr double kKeyframeThrottleSeconds = 0.3;
  static constexpr double kRepairThrottleSeconds = 0.5;
  static constexpr uint16_t kCommandKeyframe = 4;
  static constexpr uint16_t kCommandRepair = 32;

  explicit MediaState(MediaEnvironment env);

  Platform::Mutex pendingLock;
  EpochGate epochGate QV_GUARDED_BY(pendingLock);
  bool hostFrameRepair QV_GUARDED_BY(pendingLock) = false;
  const int maxPendingDecodes;
  std::map<uint8_t, int> pendingDecodes QV_GUARDED_BY(pendingLock);
  std::set<uint8_t> waitingForKeyframe QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint32_t> lastFrameIdByMon QV_GUARDED_BY(pendingLock);
  // The newest picture of the monitor's current sequence: the base of a repair request.
  std::map<uint8_t, uint32_t> lastDecodedByMon QV_GUARDED_BY(pendingLock);
  // Which frame-id sequence of the monitor is current: a restart or an epoch change begins a
  // new one, and pictures of an older one no longer move the repair base.
  std::map<uint8_t, uint32_t> sequenceByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, double> repairPendingByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, double> gapStartedByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, double> lastKeyframeRequestByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint64_t> keyframeReqByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint64_t> droppedByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint64_t> supersededByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint64_t> backlogTripsByMon QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint64_t> wireFrames QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, uint64_t> wireBytes QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, double> lastArrival QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, double> wireGapMaxByMon QV_GUARDED_BY(pendingLock);
  std::set<uint8_t> decodedMonitors QV_GUARDED_BY(pendingLock);
  std::set<uint8_t> unrenderedMonsLogged QV_GUARDED_BY(pendingLock);
  // Frames left undecoded because no one could see their monitor, and the monitors skipping now.
  std::map<uint8_t, uint64_t> unseenSkippedByMon QV_GUARDED_BY(pendingLock);
  std::set<uint8_t> unseenMons QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, std::shared_ptr<FrameSink>> renderersForDecode QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, std::shared_ptr<WorkerPool::Lane>> videoDecodeQueues QV_GUARDED_BY(pendingLock);
  std::map<uint8_t, std::shared_ptr<MonitorDecoder>> videoDecoders QV_GUARDED_BY(pendingLock);

  // Call without pendingLock. Sends command 4 (monitor + 1) from a main-thread task, at most
  // once per 0.3 s per monitor unless forced.
  void RequestKeyframeThrottled(uint8_t monitor, bool force) QV_EXCLUDES(pendingLock);
  // Call with pendingLock held. False when the machine cannot repair or nothing of the current
  // sequence has been decoded; true while a request is outstanding (sent at most every 0.5 s).
  bool RequestFrameRepair(uint8_t monitor) QV_REQUIRES(pendingLock);
  // Call without pendingLock. The monitor's serial decode lane, made on first use.
  std::shared_ptr<WorkerPool::Lane> DecodeQueue(uint8_t monitor) QV_EXCLUDES(pendingLock);
  void RefreshDecodeRenderers(std::map<uint8_t, std::shared_ptr<FrameSink>> renderers);
  // The machine's handshake: the gate is cleared and frame repair follows its second word.
  void OnHandshake(const QuorvaneHandshake& handshake);
  // Command 39: the epoch the machine announces for its video.
  void AnnounceEpoch(uint16_t param1);
  void ResetOnDisconnect();
  // Sum of the decoders' rates (the statistics).
  double TotalDecodeFPS();
  // Every monitor's frames left undecoded while no one could see them.
  uint64_t UnseenSkippedTotal();
  // The monitor's pictures can be seen again (any thread): if its frames were being skipped, a
  // key frame is asked for now, so the picture comes back without waiting for the next frame.
  void ShownAgain(uint8_t monitor) QV_EXCLUDES(pendingLock);
  // True while every monitor's pictures go where no one can see them (every window minimised or
  // hidden); false without any renderer.
  bool NoneShowing() QV_EXCLUDES(pendingLock);
  // Runs on the main executor after each return of a renderer to view (the session's frame
  // rate follows it); set once, by the owner, before any renderer is handed over.
  void OnAnyShownAgain(std::function<void()> listener) QV_EXCLUDES(listenerLock_);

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
  // The ingest lane's own part (leaf lock, never held with pendingLock).
  struct ArrivalReport {
    uint16_t width = 0, height = 0;
    uint32_t codecFlags = 0;
    double at = 0;
  };
  Platform::Mutex listenerLock_; // leaf lock
  std::function<void()> anyShownAgain_ QV_GUARDED_BY(listenerLock_);
  Platform::Mutex arrivalLock_;
  std::map<uint8_t, ArrivalReport> reportedArrivals_ QV_GUARDED_BY(arrivalLock_);
  // What the sinks' shown-again calls hold: they may outlive this state (a view's renderer
  // lives as long as its window).
  std::shared_ptr<MediaState*> self_ = std::make_shared<MediaState*>(this);
};

} // namespace Quorvane::Stream
