#pragma once
// The stream window's content height, from which the developer panel sizes itself, and the
// brand's light and dark colour pairs.
//
// Threads: main thread only.

#include "platform/core/Required.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace Quorvane::Hud {

class HudViewport {
public:
  struct Environment {
    // The content height (points) of the tagged stream window, else the key window; nullopt
    // without a window.
    Platform::RequiredFn<std::optional<double>()> windowContentHeight;
    Platform::RequiredFn<void(std::string_view)> log;
  };
  explicit HudViewport(Environment env);

  // Once: measures. Later calls do nothing.
  void Start();
  // Takes a new height when it moved by a point or more, and logs it.
  void Measure();
  double ContentH() const { return contentH_; }
  bool Started() const { return started_; }
  // The developer panel's height for a content height.
  static double DeveloperPanelHeight(double contentH);

private:
  Environment env_;
  double contentH_ = 0;
  bool started_ = false;
};

struct BrandColour {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const BrandColour&) const = default;
};
// The first value of a pair for a dark appearance, the second for a light one.
BrandColour AdaptiveColour(bool darkAppearance, uint32_t dark, uint32_t light);

} // namespace Quorvane::Hud
