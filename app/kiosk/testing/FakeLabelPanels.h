/*
 * Stands in for on-screen labels with a list in memory: showing a label appends an entry, and
 * destroying the returned panel takes that entry out again.
 */
#pragma once

#include "app/kiosk/LabelPanels.h"
#include "platform/screen/ScreenProvider.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// Records what is shown, for tests.
class FakeLabelPanels final : public LabelPanels {
public:
  struct Shown {
    Platform::Rect screen;
    std::string text;
    // Tells apart two labels with the same screen and text, so ending one leaves the other listed;
    // the first label gets 1.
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
  // Owned jointly with the panels handed out, so one destroyed after this object still has a list
  // to erase from.
  std::shared_ptr<std::vector<Shown>> showing_ = std::make_shared<std::vector<Shown>>();
  uint64_t lastId_ = 0;
};

} // namespace Quorvane::Kiosk
