#pragma once

// Frame ingest and decode scheduling: every encoded frame passes the encoder-epoch gate, is
// counted, checked against its monitor's frame-id sequence (gaps are repaired or wait for a key
// frame), skipped while no one can see its monitor, limited by the decode backlog and queued on its
// monitor's decode lane, where it is decoded and its picture handed to the monitor's frame sink;
// monitor 0's frames are acknowledged with their decode time (0 for the frames dropped on the way).
//
// Threads: ingestVideoFrame runs on the link's video-ingest lane, for stream frames and frames
// reassembled from datagrams alike, so ingest runs on one sequence. What it shares with the
// decode lanes and the main thread sits in MediaState's parts, each under its own lock: the
// frame sequences' lock is taken in one scope per frame (the counts' lock inside it) and never
// across a decode, a sink call, a log line or a request. Each monitor decodes on its own serial
// lane; monitors decode in parallel. Work items hold the pipeline weakly: once it is gone they
// do nothing. A lane's work item holds it strongly while it runs, as does a sink's shown-again
// call (main thread), so the pipeline can outlive its owner by one decode or call: Stop() is what
// ends it, waiting out ingest, decode and shown-again work in flight, after which nothing reaches
// the main executor, the hooks, the sinks or the transport.

#include "app/stream/media/FrameTrace.h"
#include "app/stream/media/MediaState.h"
#include "app/stream/media/MenuHintBackdrop.h"
#include "platform/core/BoundedHandoff.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Stream {

// What one arriving frame tells the session state (main thread).
struct FrameArrival {
  uint8_t monitor = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t flags = 0; // codec bits 8, 10, 11, 12 and the restarting bit 9 are what matter
};

// Implemented by the session controller.
class MediaHooks {
public:
  virtual ~MediaHooks() = default;
  virtual void NoteFrameArrival(const FrameArrival& arrival) = 0;    // main thread
  virtual void NoteFirstPicture(uint8_t monitor, bool hardware) = 0; // main thread
};

class VideoPipeline final : public std::enable_shared_from_this<VideoPipeline> {
public:
  // Decoded pictures are offered to `backdrops` (none: to no backdrop). The pipeline shares the
  // trace: its lanes may still write it after the one who made it has let go.
  static std::shared_ptr<VideoPipeline>
  Create(MediaEnvironment env, std::weak_ptr<MediaHooks> hooks,
         std::shared_ptr<FrameTrace> trace = nullptr,
         std::shared_ptr<MenuHintBackdrops> backdrops = nullptr);
  MediaState& State() { return state_; }

  // Where one link hands its frames on its video-ingest lane (the feed is made on the main
  // thread, as the link is made): its frames count only while the media session it was made in
  // lasts; there is no other way in. A link's ingest lane may still be inside a
  // frame as the link is let go, so a lost link's last frames reach the pipeline after the next
  // session has begun; those are dropped here, not admitted as the next session's first.
  std::shared_ptr<VideoFrameSink> FeedForLink();

  // Ends the pipeline for good: later frames are dropped, decodes still queued do nothing, and
  // the call returns once the ingest and decode work already running has finished. Call it
  // before the main executor, the sinks or the transport go (the owner's teardown). Safe from
  // any thread, and from inside the pipeline's own work (which it then does not wait for).
  void Stop();
  bool Stopped() const;

  // The session's link ended (main thread), by a disconnect or by a loss the reconnect brings
  // back: the frames its monitors still had waiting for their decoders go undecoded and
  // unacknowledged (its link is gone), what is decoding as it ends is dropped, and the state
  // starts the next link's monitors empty; each decoder starts its next stream afresh.
  void ResetOnDisconnect();

private:
  // Counts a piece of ingest or decode work for Stop(); false (and nothing counted) once
  // stopped.
  class Work;
  class LinkFeed;

  struct DecodeJob {
    uint8_t monitor = 0;
    bool keyFrame = false;
    uint32_t sequence = 0;
    uint32_t session = 0;
    QuorvaneVideoHeader header;
    std::vector<uint8_t> data;
  };
  VideoPipeline(MediaEnvironment env, std::weak_ptr<MediaHooks> hooks,
                std::shared_ptr<FrameTrace> trace, std::shared_ptr<MenuHintBackdrops> backdrops);

  // Ingest steps. `linkSession`: the media session of the link the frame came through.
  void Ingest(const QuorvaneVideoHeader& header, std::span<const uint8_t> data,
              uint32_t linkSession);
  bool Ended(uint32_t linkSession) const QV_REQUIRES(state_.sequences.lock) {
    return linkSession != state_.sequences.session;
  }
  bool PassGate(const QuorvaneVideoHeader& header, uint8_t monitor, uint32_t linkSession);
  // What an ingest step decided under the sequences' lock, carried out once the lock is let go: the
  // log line, the key-frame request, the acknowledgement of a dropped frame and the decode.
  struct Admission {
    bool decode = false;
    uint32_t sequence = 0;
    uint32_t session = 0;
    bool requestKeyframe = false;
    bool forceKeyframe = false;
    bool ackDropped = false;
    std::string notice; // logged before log
    std::string log;
  };
  Admission Admit(DecodeJob& job, SinkView view, double now, uint32_t linkSession)
      QV_REQUIRES(state_.sequences.lock);
  void NoteWireArrival(uint8_t monitor, size_t bytes, double now);
  void CountDropped(uint8_t monitor, uint64_t frames = 1);
  Admission DiscardUnrendered(const QuorvaneVideoHeader& header, uint8_t monitor)
      QV_REQUIRES(state_.sequences.lock);
  Admission SkipUnseen(uint8_t monitor) QV_REQUIRES(state_.sequences.lock);
  Admission AdmitShown(DecodeJob& job, bool patch, double now) QV_REQUIRES(state_.sequences.lock);
  Admission ResumeOn(const DecodeJob& job, double now) QV_REQUIRES(state_.sequences.lock);
  Admission DropWhileWaiting(uint8_t monitor, double now) QV_REQUIRES(state_.sequences.lock);
  Admission AdmitInOrder(const DecodeJob& job, double now) QV_REQUIRES(state_.sequences.lock);
  Admission StartDecode(uint8_t monitor) QV_REQUIRES(state_.sequences.lock);
  Admission TripBacklog(uint8_t monitor, double now) QV_REQUIRES(state_.sequences.lock);
  Admission NoteGap(uint8_t monitor, uint32_t last, uint32_t id, double now)
      QV_REQUIRES(state_.sequences.lock);
  void CarryOut(Admission admission, DecodeJob job, std::span<const uint8_t> data)
      QV_EXCLUDES(state_.sequences.lock);
  void AckDropped(uint8_t monitor, uint32_t frameId);
  void QueueDecode(DecodeJob job);
  void PostDecode(uint8_t monitor);
  void DecodeNext(uint8_t monitor);
  Platform::BoundedHandoff<DecodeJob>& BacklogFor(uint8_t monitor);

  // Decode lane.
  void DecodeVideoFrame(DecodeJob& job);
  // The monitor's decoder, made for `session` on first use.
  std::shared_ptr<MonitorDecoder> DecoderFor(uint8_t monitor, uint32_t session);
  // `session`: the media session of the frame that failed.
  void HandleDecodeFailure(uint8_t monitor, uint32_t session);
  void HandleDecodedFrame(const Video::VideoFrame& frame, uint32_t frameId, uint32_t decodeUs,
                          uint8_t monitor, const std::weak_ptr<MonitorDecoder>& decoder);
  // The job leaves the backlog count, unless its session has ended (the count began again then).
  void ReleasePendingDecode(const DecodeJob& job);
  // A sink's shown-again call, counted as the pipeline's work (see MediaState::RouteShownAgain).
  void ShownAgain(uint8_t monitor);
  void PostToMain(std::function<void(MediaHooks&)> task);

  MediaState state_;
  std::weak_ptr<MediaHooks> hooks_; // main-thread tasks only: a lane never holds the controller
  const std::shared_ptr<FrameTrace> trace_;
  std::shared_ptr<MenuHintBackdrops> backdrops_;

  // Each monitor's frames waiting for its decode lane. Bounded by the decode backlog limit: the
  // ingest admits a frame that is not a key frame only under the limit, and a key frame drops
  // every frame still waiting before it (they are worthless once it is decoded), so a stalled
  // decoder holds at most the limit in frames whatever the machine sends.
  Platform::Mutex backlogsLock_; // leaf: guards the array, not the queues (each locks itself)
  std::array<std::unique_ptr<Platform::BoundedHandoff<DecodeJob>>, 256>
      backlogs_ QV_GUARDED_BY(backlogsLock_);

  mutable Platform::Mutex workMutex_; // leaf lock
  Platform::CondVar workIdle_;
  int workRunning_ QV_GUARDED_BY(workMutex_) = 0;
  // Of workRunning_, the work waiting in a stop from inside itself.
  int workParked_ QV_GUARDED_BY(workMutex_) = 0;
  bool stopped_ QV_GUARDED_BY(workMutex_) = false;
};

} // namespace Quorvane::Stream
