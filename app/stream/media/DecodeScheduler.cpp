// Decode scheduling and decoded-frame handling (the decode-lane half of VideoPipeline).

#include "app/stream/media/VideoPipeline.h"

#include <string>

namespace Quorvane::Stream {

std::shared_ptr<MonitorDecoder> VideoPipeline::DecoderFor(uint8_t monitor, uint32_t session) {
  {
    Platform::MutexLock lock(state_.lanes.lock);
    auto it = state_.lanes.decoders.find(monitor);
    if (it != state_.lanes.decoders.end())
      return it->second;
  }
  auto decoder = state_.Env().decoders(monitor);
  decoder->decodingSession = session; // a new decoder has no earlier stream to forget
  std::weak_ptr<VideoPipeline> weak = weak_from_this();
  std::weak_ptr<MonitorDecoder> weakDecoder = decoder;
  // Called from inside the decoder's Decode, so the session it reads is the failed frame's.
  decoder->onDecodeFailure = [weak, weakDecoder, monitor] {
    auto failed = weakDecoder.lock();
    if (!failed)
      return;
    ++failed->totalFailed;
    if (auto self = weak.lock())
      self->HandleDecodeFailure(monitor, failed->decodingSession);
  };
  decoder->onFrameDecoded = [weak, weakDecoder, monitor](const Video::VideoFrame& frame,
                                                         uint32_t frameId, uint32_t decodeUs) {
    if (auto counted = weakDecoder.lock()) {
      ++counted->totalDecoded;
      counted->lastDecodeTimeUs = decodeUs;
    }
    if (auto self = weak.lock())
      self->HandleDecodedFrame(frame, frameId, decodeUs, monitor, weakDecoder);
  };
  {
    Platform::MutexLock lock(state_.lanes.lock);
    state_.lanes.decoders[monitor] = decoder;
  }
  state_.Log("[StreamManager] Created VideoDecoder for monitor " + std::to_string(monitor));
  return decoder;
}

void VideoPipeline::DecodeVideoFrame(DecodeJob& job) {
  const uint8_t monitor = job.monitor;
  bool ended = false, waiting = false;
  {
    Platform::MutexLock lock(state_.sequences.lock);
    ended = job.session != state_.sequences.session;
    waiting = !job.keyFrame && state_.sequences.waitingForKeyframe.count(monitor) != 0;
  }
  if (ended)
    return; // its session ended while it waited: its link is gone, and so is its count
  if (waiting) {
    // Queued before its monitor began waiting: not decoded, acknowledged as dropped.
    AckDropped(monitor, job.header.frameId);
    ReleasePendingDecode(job);
    return;
  }
  auto decoder = DecoderFor(monitor, job.session);
  // The first frame since a link ended: a decoder lives as long as the pipeline, but its
  // reference pictures are the ended link's, and a frame of the next that leans on them would
  // come out as a mix of the two streams.
  if (decoder->decodingSession != job.session)
    decoder->ForgetStream();
  decoder->decodingSequence = job.sequence;
  decoder->decodingSession = job.session;
  const bool pictured = decoder->Decode(job.data, job.header.frameId, job.header.flags);
  if (!pictured) {
    bool wasWaiting = false;
    {
      Platform::MutexLock lock(state_.sequences.lock);
      // Its link ended while it decoded: the next link's frames, already queued behind it, do not
      // wait for a key frame on its account.
      if (job.session != state_.sequences.session)
        return;
      wasWaiting = !state_.sequences.waitingForKeyframe.insert(monitor).second;
    }
    if (!wasWaiting)
      state_.Log("[StreamManager] frame " + std::to_string(job.header.frameId) +
                 " produced no picture (mon " + std::to_string(monitor) +
                 ") \u2014 asking for a keyframe, not acking it");
    state_.RequestKeyframeThrottled(monitor, !wasWaiting);
  }
  ReleasePendingDecode(job);
}

void VideoPipeline::ReleasePendingDecode(const DecodeJob& job) {
  Platform::MutexLock lock(state_.sequences.lock);
  if (job.session != state_.sequences.session)
    return;
  auto& pending = state_.sequences.pendingDecodes[job.monitor];
  pending = pending > 0 ? pending - 1 : 0;
}

// A decoder failure: the monitor waits for a key frame, and one is asked for at once.
void VideoPipeline::HandleDecodeFailure(uint8_t monitor, uint32_t session) {
  {
    Platform::MutexLock lock(state_.sequences.lock);
    if (session != state_.sequences.session)
      return; // a failure of the ended link's stream
    state_.sequences.waitingForKeyframe.insert(monitor);
    state_.sequences.gapStartedByMon.try_emplace(monitor, state_.Now());
    state_.sequences.repairPendingByMon.erase(monitor);
  }
  state_.RequestKeyframeThrottled(monitor, true);
}

void VideoPipeline::HandleDecodedFrame(const Video::VideoFrame& frame, uint32_t frameId,
                                       uint32_t decodeUs, uint8_t monitor,
                                       const std::weak_ptr<MonitorDecoder>& decoder) {
  bool first = false;
  uint32_t sequence = 0, session = 0;
  if (auto d = decoder.lock()) {
    sequence = d->decodingSequence;
    session = d->decodingSession;
  }
  {
    Platform::MutexLock lock(state_.sequences.lock);
    // Decoding as its session ended: the next session's windows, first picture and link are not
    // this picture's.
    if (session != state_.sequences.session)
      return;
    first = state_.sequences.decodedMonitors.insert(monitor).second;
    // The repair base: the newest picture of the current sequence, ids compared with wrap.
    if (sequence == state_.sequences.sequenceByMon[monitor]) {
      auto base = state_.sequences.lastDecodedByMon.find(monitor);
      if (base == state_.sequences.lastDecodedByMon.end() ||
          static_cast<int32_t>(frameId - base->second) > 0)
        state_.sequences.lastDecodedByMon[monitor] = frameId;
    }
  }
  std::shared_ptr<FrameSink> sink = state_.SinkFor(monitor);
  if (sink) {
    if (sink->Enqueue(frame))
      state_.Count([monitor](MediaCounters& c) { ++c.supersededByMon[monitor]; });
    if (backdrops_)
      backdrops_->ForMonitor(monitor)->OfferFrame(frame, sink);
  }
  if (first) {
    auto d = decoder.lock();
    const bool hardware = d ? d->IsHardware() : true;
    PostToMain(
        [monitor, hardware](MediaHooks& hooks) { hooks.NoteFirstPicture(monitor, hardware); });
  }
  if (monitor == 0) {
    if (trace_ != nullptr)
      trace_->AckSent(frameId, decodeUs);
    if (auto transport = state_.Transport())
      transport->SendFrameAck(frameId, decodeUs);
  }
}

} // namespace Quorvane::Stream
