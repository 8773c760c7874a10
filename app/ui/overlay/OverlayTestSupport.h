#pragma once
// A fixed-pitch text measurer for scene tests: every character is half the font size wide.

#include "app/ui/overlay/OverlayScene.h"

#include <cmath>

namespace Quorvane::Overlay {

class FixedPitchMeasure final : public TextMeasure {
public:
  double Width(const std::string& text, const Font& font) override {
    size_t scalars = 0;
    for (unsigned char c : text)
      scalars += (c & 0xC0) != 0x80;
    return static_cast<double>(scalars) * font.size * 0.5;
  }
  double LineHeight(const Font& font) override { return font.size * 1.25; }
  int Lines(const std::string& text, const Font& font, double maxWidth) override {
    if (maxWidth <= 0)
      return 1;
    return std::max(1, static_cast<int>(std::ceil(Width(text, font) / maxWidth)));
  }
};

} // namespace Quorvane::Overlay
