#pragma once
// The large labels as GTK windows: an override-redirect window (the window manager neither
// decorates, focuses nor restacks it, so it stays above the kiosk's full-screen windows) of half
// the screen's shorter side, centred on the screen, with an empty input shape so that every click
// reaches the window under it. On a composited screen the corners are transparent; without a
// compositor the window is shaped to the rounded square instead.
//
// Threads: main thread (GTK).

#include "app/kiosk/LabelPanels.h"

namespace Quorvane::Kiosk {

// The text size as a part of the square's side: large for one or two characters, smaller for
// longer texts (counted in characters, not bytes).
double LabelFontFactor(const std::string& text);

class GtkLabelPanels final : public LabelPanels {
public:
  static constexpr double kSideOfScreen = 0.5;  // of the screen's shorter side
  static constexpr double kCornerOfSide = 0.08; // corner radius
  static constexpr double kBackgroundAlpha = 0.6;

  std::unique_ptr<LabelPanel> Show(const Platform::Screen& screen,
                                   const std::string& text) override;
};

} // namespace Quorvane::Kiosk
