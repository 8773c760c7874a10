#pragma once
// Large labels in the middle of a screen: a dark rounded square with white text that takes no
// focus and lets clicks through. The display page numbers the screens with them, and a Bluetooth
// pairing shows its passkey on every screen with them.
//
// Threads: main thread only.

#include "platform/screen/ScreenProvider.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// One label on screen; destroying it hides it.
class LabelPanel {
public:
  virtual ~LabelPanel() = default;
};

class LabelPanels {
public:
  virtual ~LabelPanels() = default;
  // Shows `text` in the middle of `screen` at once, in front of every window.
  virtual std::unique_ptr<LabelPanel> Show(const Platform::Screen& screen,
                                           const std::string& text) = 0;
};

} // namespace Quorvane::Kiosk
