#pragma once
// The screens a test lists; the first is the main one.

#include "platform/screen/ScreenProvider.h"

#include <optional>
#include <vector>

namespace Quorvane::Platform {

class FakeScreenProvider final : public ScreenProvider {
public:
  std::vector<Screen> screens; // the first is the main one
  std::vector<Screen> All() override { return screens; }
  std::optional<Screen> Current(GtkWidget* = nullptr) override { return Main(); }
  std::optional<Screen> Main() override {
    return screens.empty() ? std::nullopt : std::optional<Screen>(screens.front());
  }
};

} // namespace Quorvane::Platform
