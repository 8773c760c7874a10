#pragma once
// The menu tab's pictures: which view's decoded picture lies under which menu tab. Each view with
// a tab has a backdrop that samples the pictures drawn in that view (the tab takes its dark or
// light look from them); the decode lane offers each picture by its view through a tap on the
// view's frame sink.
//
// Threads: any thread (see below).

#include "app/ui/overlay/OverlayScene.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace Quorvane::Stream {
class FrameSink;
class StreamRenderer;
} // namespace Quorvane::Stream
namespace Quorvane::Video {
class VideoFrame;
}

namespace Quorvane::Overlay {

class MenuHintBackdrop;

// Which view's picture lies under which menu tab: the decode lane offers each picture by the view
// it is drawn in, the backdrops' samples read that view's picture rectangle from its renderer.
// Views are keyed by monitor id for a per-monitor window, kMainView for the main window.
// Threads: any thread; mutex_ is a leaf (never held while calling out).
class MenuTabPictures {
public:
  static constexpr int kMainView = 256;
  // Main thread: the backdrop over `view` (none: that view has no tab) and the renderer drawing it.
  void SetBackdrop(int view, std::weak_ptr<MenuHintBackdrop> backdrop);
  void SetRenderer(int view, std::weak_ptr<Stream::StreamRenderer> renderer);
  // Main thread: the view went (its window closed); its tab and renderer are no longer looked up.
  void Forget(int view);
  bool Knows(int view) const;
  // The decode lane: a picture drawn in `view`.
  void Offer(int view, const Video::VideoFrame& frame);
  // The renderer's picture rectangle and drawable size (pixels) in `view`; none before it draws.
  std::optional<std::pair<Rect, std::pair<double, double>>> Geometry(int view) const;

private:
  mutable std::mutex mutex_;
  std::map<int, std::weak_ptr<MenuHintBackdrop>> backdrops_;
  std::map<int, std::weak_ptr<Stream::StreamRenderer>> renderers_;
};

// A sink that hands each picture to `inner` and offers it to the tab over `view`, whose picture
// geometry is read from `renderer` (the renderer drawing that view).
std::shared_ptr<Stream::FrameSink> TapForMenuTab(std::shared_ptr<Stream::FrameSink> inner,
                                                 std::weak_ptr<Stream::StreamRenderer> renderer,
                                                 std::shared_ptr<MenuTabPictures> pictures,
                                                 int view);

} // namespace Quorvane::Overlay
