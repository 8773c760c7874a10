#pragma once

// The session controller's side of decoding, as far as the decoders need it: one decoder per
// monitor, failures turned into throttled key-frame requests, and the summed decode rate for
// the statistics.

#include "platform/video/VideoDecoder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Quorvane::Stream {

// Implemented by the session controller. Callable from any queue; callers hold no lock of ours.
class KeyframeRequester {
public:
  virtual ~KeyframeRequester() = default;
  virtual void requestKeyframeThrottled(uint8_t monitor, bool force) = 0;
};

class MonitorDecoders {
public:
  explicit MonitorDecoders(KeyframeRequester& requester) : requester_(requester) {}

  // The monitor's decoder, made on first use with its failure report wired to a key-frame
  // request for that monitor.
  std::shared_ptr<Video::VideoDecoder> decoderFor(uint8_t monitor);
  // A per-monitor window closed: its decoder goes.
  void remove(uint8_t monitor);
  // Sum of the decoders' rates; read by the statistics on the main thread.
  double totalDecodeFPS() const;

private:
  KeyframeRequester& requester_;
  // Leaf lock: held only to look up or change the map, never while a decoder or the requester
  // runs.
  mutable std::mutex lock_;
  std::map<uint8_t, std::shared_ptr<Video::VideoDecoder>> decoders_; // guarded by lock_
};

} // namespace Quorvane::Stream
