#pragma once
// What the menu hint of one monitor draws over: the newest decoded picture of that monitor and
// the renderer that shows it. The hint's view samples the picture's brightness under the tab; the
// decode lanes offer every picture they hand to a renderer.
//
// Threads: any; mutex_ guards the picture and the renderer.

#include "app/stream/media/MediaState.h"
#include "platform/core/Mutex.h"
#include "platform/video/VideoFrame.h"

#include <map>
#include <memory>
#include <optional>

namespace Quorvane::Stream {

class MenuHintBackdrop {
public:
  void OfferFrame(const Video::VideoFrame& frame, const std::shared_ptr<FrameSink>& renderer) {
    Platform::MutexLock lock(mutex_);
    newest_ = frame;
    renderer_ = renderer;
  }
  std::optional<Video::VideoFrame> NewestFrame() const {
    Platform::MutexLock lock(mutex_);
    return newest_;
  }
  std::shared_ptr<FrameSink> Renderer() const {
    Platform::MutexLock lock(mutex_);
    return renderer_.lock();
  }

private:
  mutable Platform::Mutex mutex_;
  std::optional<Video::VideoFrame> newest_ QV_GUARDED_BY(mutex_);
  // Weakly: the backdrop outlives renderers.
  std::weak_ptr<FrameSink> renderer_ QV_GUARDED_BY(mutex_);
};

// The backdrops by monitor, one each, made on first use and never removed. Shared by the
// controller and its decode lanes, so that a lane offering a picture never holds the controller.
class MenuHintBackdrops {
public:
  std::shared_ptr<MenuHintBackdrop> ForMonitor(uint8_t monitor) {
    Platform::MutexLock lock(mutex_);
    auto& backdrop = backdrops_[monitor];
    if (!backdrop)
      backdrop = std::make_shared<MenuHintBackdrop>();
    return backdrop;
  }

private:
  Platform::Mutex mutex_;
  std::map<uint8_t, std::shared_ptr<MenuHintBackdrop>> backdrops_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Stream
