/*
 * Routes each view's decoded frames to the backdrop of its menu tab and reports where the view's
 * renderer draws the picture. TapForMenuTab puts a sink in front of the real one; every frame
 * passing through is offered to the view's backdrop and then handed on. The two maps are shared
 * under one mutex and hold weak pointers, so registering a backdrop or renderer does not keep it
 * alive.
 */
#include "app/ui/overlay/MenuTabPictures.h"

#include "app/stream/media/StreamRenderer.h"
#include "app/ui/overlay/MenuHintVideo.h"

namespace Quorvane::Overlay {

namespace {

class MenuTabTap final : public Stream::FrameSink {
public:
  MenuTabTap(std::shared_ptr<Stream::FrameSink> inner, std::shared_ptr<MenuTabPictures> pictures,
             int view)
      : inner_(std::move(inner)), pictures_(std::move(pictures)), view_(view) {}
  bool Enqueue(const Video::VideoFrame& frame) override {
    pictures_->Offer(view_, frame);
    // The inner sink's answer goes back unchanged, so the caller sees no difference from an
    // untapped sink.
    return inner_->Enqueue(frame);
  }
  bool Showing() const override { return inner_->Showing(); }
  void OnShownAgain(std::function<void()> shown) override {
    inner_->OnShownAgain(std::move(shown));
  }

private:
  std::shared_ptr<Stream::FrameSink> inner_;
  std::shared_ptr<MenuTabPictures> pictures_;
  int view_;
};

} // namespace

void MenuTabPictures::SetBackdrop(int view, std::weak_ptr<MenuHintBackdrop> backdrop) {
  std::lock_guard lock(mutex_);
  backdrops_[view] = std::move(backdrop);
}

void MenuTabPictures::SetRenderer(int view, std::weak_ptr<Stream::StreamRenderer> renderer) {
  std::lock_guard lock(mutex_);
  renderers_[view] = std::move(renderer);
}

void MenuTabPictures::Forget(int view) {
  std::lock_guard lock(mutex_);
  backdrops_.erase(view);
  renderers_.erase(view);
}

bool MenuTabPictures::Knows(int view) const {
  std::lock_guard lock(mutex_);
  // An entry counts until Forget removes it, even if its object has already gone.
  return backdrops_.count(view) != 0 || renderers_.count(view) != 0;
}

void MenuTabPictures::Offer(int view, const Video::VideoFrame& frame) {
  // Declared outside the locked block so that wrapping and offering the frame, and perhaps
  // dropping the last reference, happen with the mutex released.
  std::shared_ptr<MenuHintBackdrop> backdrop;
  {
    std::lock_guard lock(mutex_);
    if (auto it = backdrops_.find(view); it != backdrops_.end())
      backdrop = it->second.lock();
  }
  // No tab over this view: the picture is not even looked at.
  if (!backdrop)
    return;
  if (auto luma = LumaFrameOf(frame))
    backdrop->OfferFrame(std::move(*luma));
}

std::optional<std::pair<Rect, std::pair<double, double>>>
MenuTabPictures::Geometry(int view) const {
  std::shared_ptr<Stream::StreamRenderer> renderer;
  {
    std::lock_guard lock(mutex_);
    if (auto it = renderers_.find(view); it != renderers_.end())
      renderer = it->second.lock();
  }
  if (!renderer)
    return std::nullopt;
  const Render::PixelRect rect = renderer->VideoRect();
  const auto [w, h] = renderer->ViewSize();
  // A renderer that has no size or picture rectangle yet counts as no renderer.
  if (rect.width <= 0 || rect.height <= 0 || w <= 0 || h <= 0)
    return std::nullopt;
  return std::pair{Rect{double(rect.x), double(rect.y), double(rect.width), double(rect.height)},
                   std::pair{double(w), double(h)}};
}

std::shared_ptr<Stream::FrameSink> TapForMenuTab(std::shared_ptr<Stream::FrameSink> inner,
                                                 std::weak_ptr<Stream::StreamRenderer> renderer,
                                                 std::shared_ptr<MenuTabPictures> pictures,
                                                 int view) {
  if (!inner || !pictures)
    return inner;
  // This must come before the next line, which moves `pictures` into the tap.
  pictures->SetRenderer(view, std::move(renderer));
  return std::make_shared<MenuTabTap>(std::move(inner), std::move(pictures), view);
}

} // namespace Quorvane::Overlay
