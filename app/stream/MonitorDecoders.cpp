/*
 * Keeps one decoder per monitor number, created on the first decoderFor call and shared with the
 * caller. A decode failure goes from the decoder straight to the requester as an unforced
 * key-frame request for that monitor. The map is touched only under lock_, while a removed decoder
 * is let go after the lock is released.
 */
#include "app/stream/MonitorDecoders.h"

#include "app/logging/CSLog.h"
#include "app/stream/StreamMessages.h"

namespace Quorvane::Stream {

// The decoder reads the stream format from the same Flags word the wire carries.
static_assert(Video::StreamFlags::keyFrame == VideoFlags::keyFrame);
static_assert(Video::StreamFlags::hevc == VideoFlags::hevc);
static_assert(Video::StreamFlags::chroma444 == VideoFlags::chroma444);
static_assert(Video::StreamFlags::tenBit == VideoFlags::tenBit);
static_assert(Video::StreamFlags::hdr10 == VideoFlags::hdr10);

std::shared_ptr<Video::VideoDecoder> MonitorDecoders::decoderFor(uint8_t monitor) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& slot = decoders_[monitor];
  if (!slot) {
    slot = std::make_shared<Video::VideoDecoder>();
    slot->setLogSink([](std::string_view line, bool debug) {
      CSLog::Shared().Write(line, debug ? std::optional<CSLevel>(CSLevel::debug) : std::nullopt);
    });
    // The callback holds the requester itself and not this object, because a caller may keep the
    // decoder after remove. The requester must therefore outlive the handed-out decoders.
    KeyframeRequester* requester = &requester_;
    slot->onDecodeFailure = [requester, monitor] {
      requester->requestKeyframeThrottled(monitor, false);
    };
  }
  return slot;
}

void MonitorDecoders::remove(uint8_t monitor) {
  std::shared_ptr<Video::VideoDecoder> leaving;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = decoders_.find(monitor);
    if (it == decoders_.end())
      return;
    leaving = std::move(it->second);
    decoders_.erase(it);
  }
  // Released outside the lock: the last owner tears the session down.
}

double MonitorDecoders::totalDecodeFPS() const {
  std::lock_guard<std::mutex> guard(lock_);
  double sum = 0;
  for (const auto& [monitor, decoder] : decoders_)
    sum += decoder->decodeFPS();
  return sum;
}

} // namespace Quorvane::Stream
