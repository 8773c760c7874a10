#pragma once
// The stream window as the input handler sees it, with the geometry a test sets.

#include "app/channels/InputSeams.h"

#include <string>

namespace Quorvane::Channels {

class FakeInputView final : public InputView {
public:
  WindowId Window() const override { return windowId; }
  double ScaleFactor() const override { return scale; }
  Rect Bounds() const override { return boundsPoints; }
  Rect VideoRect() const override { return video; }
  bool InLiveResize() const override { return liveResize; }
  void SetHostCursor(const std::string& name) override { cursor = name; }
  WindowId windowId = 1;
  double scale = 1;
  Rect boundsPoints{0, 0, 1920, 1080};
  Rect video{0, 0, 1920, 1080};
  bool liveResize = false;
  std::string cursor = "default";
};

} // namespace Quorvane::Channels
