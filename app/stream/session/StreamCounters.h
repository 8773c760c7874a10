#pragma once
// Each monitor's running counters for the statistics and the HUD, read from the media state, the
// decoders and the renderers once a second, with the frames not shown per second since the last
// reading (which it keeps, per monitor and in sum).
//
// Threads: main thread only; the media state's counts are read through its Snapshot().

#include "app/stream/media/MediaState.h"
#include "app/stream/session/HudFeed.h"

#include <cstdint>
#include <functional>
#include <map>

namespace Quorvane::Stream {

class StreamCounters {
public:
  using Renderers = std::function<std::map<uint8_t, RendererCounters>()>;

  // optionalRenderers: the renderers by monitor; none: nothing drawn.
  StreamCounters(MediaState& media, Renderers optionalRenderers);

  // The counters of every monitor seen on the wire, decoded or drawn. secondsSinceLastFrame is
  // the age given to a monitor that never had a frame.
  std::map<uint8_t, HudStreamCounters> Collect(double now, double secondsSinceLastFrame);
  // The next Collect measures the unshown rate from this time.
  void MarkSampled(double now) { lastSample_ = now; }
  // A new session: no rate until two readings.
  void Reset();
  uint64_t UnshownPerSec() const { return unshownPerSec_; }

private:
  MediaState& media_;
  Renderers renderers_;
  uint64_t unshownPerSec_ = 0;
  double lastSample_ = 0;
  std::map<uint8_t, uint64_t> unshownLastByMon_;
};

} // namespace Quorvane::Stream
