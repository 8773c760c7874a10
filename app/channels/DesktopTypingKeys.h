#pragma once
// Type Clipboard's keys on this desktop: the desktop clipboard's text, Shift as the X keyboard
// has it, and each character pressed through the input's key pipeline for the machine's layout
// (none while there is no keyboard module, or without an X keyboard layout: then no character
// has a key).
//
// Threads: main thread only.

#include "app/stream/session/TypingController.h"

#include <functional>

namespace Quorvane::Platform {
class KeyboardState;
class Pasteboard;
} // namespace Quorvane::Platform

namespace Quorvane::Channels {

class KeyboardModule;

class DesktopTypingKeys final : public Stream::TypingKeys {
public:
  // `keyboard`: the main view's keyboard module, none until the view made its input.
  DesktopTypingKeys(Platform::Pasteboard& clipboard, const Platform::KeyboardState& shift,
                    std::function<KeyboardModule*()> keyboard)
      : clipboard_(clipboard), shift_(shift), keyboard_(std::move(keyboard)) {}
  bool TypeCharacter(char32_t scalar, bool shift) override;
  bool ShiftHeld() const override;
  std::optional<std::string> ClipboardText() override;

private:
  Platform::Pasteboard& clipboard_;
  const Platform::KeyboardState& shift_;
  std::function<KeyboardModule*()> keyboard_;
};

} // namespace Quorvane::Channels
