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

// Records what is shown, for tests.
class FakeLabelPanels final : public LabelPanels {
public:
  struct Shown {
    Platform::Rect screen;
    std::string text;
    uint64_t id = 0;
  };
  // The labels on screen now, in the order they were shown.
  const std::vector<Shown>& Showing() const { return *showing_; }
  std::unique_ptr<LabelPanel> Show(const Platform::Screen& screen,
                                   const std::string& text) override {
    showing_->push_back({screen.frame, text, ++lastId_});
    return std::make_unique<Panel>(showing_, lastId_);
  }

private:
  class Panel final : public LabelPanel {
  public:
    Panel(std::shared_ptr<std::vector<Shown>> list, uint64_t id)
        : list_(std::move(list)), id_(id) {}
    ~Panel() override {
      std::erase_if(*list_, [this](const Shown& s) { return s.id == id_; });
    }

  private:
    std::shared_ptr<std::vector<Shown>> list_;
    uint64_t id_;
  };
  std::shared_ptr<std::vector<Shown>> showing_ = std::make_shared<std::vector<Shown>>();
  uint64_t lastId_ = 0;
};

} // namespace Quorvane::Kiosk
