/*
 * Wraps plane 0 of a decoded frame for the luma sampler without copying pixels, the result holding
 * a frame reference that keeps them alive, and starts the queue that sampling runs on.
 */
#include "app/ui/overlay/MenuHintVideo.h"

#include "platform/video/VideoFrame.h"

#include <sys/resource.h>
#include <unistd.h>

namespace Quorvane::Overlay {

std::optional<MenuHintBackdrop::Frame> LumaFrameOf(const Video::VideoFrame& frame) {
  if (!frame || frame.Width() <= 0 || frame.Height() <= 0 || !frame.Plane(0) ||
      frame.Stride(0) <= 0)
    return std::nullopt;
  const bool full = frame.Colour().range == Video::ColourRange::full;
  LumaFormat format;
  int bytesPerSample = 1;
  switch (frame.Format()) {
  case Video::PixelFormat::yuv420p8:
  case Video::PixelFormat::yuv444p8:
    format = full ? LumaFormat::y8Full : LumaFormat::y8Video;
    break;
  case Video::PixelFormat::yuv420p10:
    format = full ? LumaFormat::y10Full : LumaFormat::y10Video;
    bytesPerSample = 2;
    break;
  default:
    return std::nullopt;
  }
  const int w = frame.Width(), h = frame.Height(), stride = frame.Stride(0);
  if (stride < w * bytesPerSample)
    return std::nullopt;
  // The last row counts its pixels only, without padding: 64 × 32 in 8 bits at a stride of 96
  // gives 96 × 31 + 64 = 3040 bytes.
  const size_t size = static_cast<size_t>(stride) * static_cast<size_t>(h - 1) +
                      static_cast<size_t>(w) * bytesPerSample;
  // The copy of the frame shares its pixels (a reference, not a copy of the picture).
  auto keep = std::make_shared<const Video::VideoFrame>(frame);
  MenuHintBackdrop::Frame out;
  out.plane = {format, w, h, stride, std::span<const uint8_t>(keep->Plane(0), size)};
  out.storage = std::move(keep);
  return out;
}

Platform::SerialQueue& SamplingQueue() {
  // Built on first use and never deleted, so no destructor at exit stops the thread. The priority
  // is set from posted work because gettid() must name the queue's own thread.
  static auto* queue = [] {
    auto* q = new Platform::ThreadSerialQueue("com.quorvane.stream.menuhint");
    // Background work: it yields to decoding, drawing and the main thread.
    q->Post([] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10); });
    return q;
  }();
  return *queue;
}

} // namespace Quorvane::Overlay
