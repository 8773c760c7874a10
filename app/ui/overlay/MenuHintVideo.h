#pragma once
// The menu tab's backdrop on our decoder's pictures: plane 0 of a decoded frame as the sampler
// reads it, and the app's one low-priority queue that samples for every monitor.
//
// Threads: LumaFrameOf on any thread; SamplingQueue() is made on first use and lives for the run.

#include "app/ui/overlay/MenuHint.h"
#include "platform/core/SerialQueue.h"

namespace Quorvane::Video {
class VideoFrame;
}

namespace Quorvane::Overlay {

// 8-bit planar frames by their range (unspecified counts as video range); 10-bit frames are
// 16-bit words with the sample in the low bits. None for a frame without pixels.
std::optional<MenuHintBackdrop::Frame> LumaFrameOf(const Video::VideoFrame& frame);
// "com.quorvane.stream.menuhint", its thread at a lowered scheduling priority.
Platform::SerialQueue& SamplingQueue();

} // namespace Quorvane::Overlay
